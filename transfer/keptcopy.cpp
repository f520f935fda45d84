/*
 * Turns a response's validators and body into a file on the disk and back, so that a later request
 * can be conditional. FromResponse picks the validators, StoreKeptCopy writes them in front of the
 * bytes, and LoadKeptCopy hands them back for RequestHeaders to send. Nothing stays in memory
 * between these calls. The formatter and the parser must agree on the order of the header lines,
 * because the parser expects each key at its place.
 */
#include "transfer/keptcopy.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/atomicfile.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/wholefile.h"
#include "transfer/httpclient.h"
#include "trust/listtext.h"
#include "trust/sha256.h"

namespace transfer {

// Spaces inside are allowed, as dates have them, but not at the ends: header parsing strips those,
// so the value would not arrive as it was. The casts matter where char is signed, since bytes from
// 0x80 up would otherwise compare as negative.
bool Validators::Sendable(std::string_view value) {
    if (value.empty() || value.size() > 256 || value.front() == ' ' || value.back() == ' ')
        return false;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    }
    return true;
}

Validators Validators::FromResponse(const HttpResponse& response) {
    Validators v;
    const std::vector<std::string> etag = response.Header("ETag");
    const std::vector<std::string> modified = response.Header("Last-Modified");
    const std::vector<std::string> date = response.Header("Date");
    if (etag.size() == 1 && Sendable(etag[0]))
        v.etag = etag[0];
    if (modified.size() == 1 && Sendable(modified[0]))
        v.lastModified = modified[0];
    // This test drops the ETag as well as the date. Modified at 10:00:05 with a Date of 10:00:05
    // gives a difference of 0 and no validators; a Date of 10:00:06 gives 1 and keeps both. A
    // missing or unreadable Date counts as failing, while an ETag without Last-Modified skips the
    // test.
    if (!v.lastModified.empty()) {
        const time_t changed = curl_getdate(v.lastModified.c_str(), nullptr);
        const time_t now = date.size() == 1 ? curl_getdate(date[0].c_str(), nullptr) : -1;
        if (changed < 0 || now < 0 || now - changed < 1)
            return {};
    }
    return v;
}

std::vector<std::string> Validators::RequestHeaders() const {
    std::vector<std::string> out;
    if (!etag.empty())
        out.push_back("If-None-Match: " + etag);
    if (!lastModified.empty())
        out.push_back("If-Modified-Since: " + lastModified);
    return out;
}

std::string FormatKeptCopy(const KeptCopy& copy) {
    auto field = [](const std::string& v) { return v.empty() ? "-" : trust::PercentEncode(v); };
    auto hash = trust::HashBytes(copy.bytes);
    std::string out = "orv-kept-copy 1\nurl " + trust::PercentEncode(copy.url) + "\netag " +
                      field(copy.validators.etag) + "\nlast-modified " +
                      field(copy.validators.lastModified) + "\nwhole " + (copy.whole ? "1" : "0") +
                      "\nsize " + std::to_string(copy.bytes.size()) + "\nsha256 " +
                      (hash ? trust::ToHex(*hash) : std::string("-")) + "\n";
    return out + copy.bytes;
}

platform::Expected<KeptCopy> ParseKeptCopy(std::string_view text) {
    const auto bad = [](const std::string& what) {
        return platform::Error(platform::Error::Kind::kBadData, what);
    };
    static const char* const kKeys[] = {"orv-kept-copy", "url",  "etag",  "last-modified",
                                        "whole",         "size", "sha256"};
    std::string values[7];
    // Each turn takes one line off the front of `text`, so after the seventh only the body is
    // left. The body is not searched for line ends and may hold any bytes.
    for (size_t i = 0; i < 7; ++i) {
        const size_t lf = text.find('\n');
        if (lf == std::string_view::npos)
            return bad("ends in its header");
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || line.substr(0, space) != kKeys[i])
            return bad(std::string("expected a \"") + kKeys[i] + "\" line");
        values[i] = line.substr(space + 1);
    }
    if (values[0] != "1")
        return bad("not a kept copy of version 1");
    KeptCopy copy;
    auto field = [](const std::string& v) -> std::optional<std::string> {
        if (v == "-")
            return std::string();
        return trust::PercentDecode(v);
    };
    auto url = trust::PercentDecode(values[1]);
    auto etag = field(values[2]);
    auto modified = field(values[3]);
    if (!url || url->empty() || !etag || !modified)
        return bad("a field is not percent-encoded");
    if ((!etag->empty() && !Validators::Sendable(*etag)) ||
        (!modified->empty() && !Validators::Sendable(*modified)))
        return bad("a validator that cannot be sent");
    if (values[4] != "1" && values[4] != "0")
        return bad("\"whole\" is neither 1 nor 0");
    const auto size = trust::ParseListNumber(values[5]);
    const auto digest = trust::DigestFromHex(values[6]);
    if (!size || !digest)
        return bad("the size or the SHA-256 is not in its form");
    // The body must fill the rest exactly, so a file cut short and one with bytes added are both
    // refused before the hash is computed.
    if (text.size() != *size)
        return bad("holds " + std::to_string(text.size()) + " bytes, not " + std::to_string(*size));
    auto hash = trust::HashBytes(text);
    if (!hash)
        return std::move(hash).error();
    if (*hash != *digest)
        return bad("the bytes do not match their SHA-256");
    copy.url = std::move(*url);
    copy.validators = {std::move(*etag), std::move(*modified)};
    copy.whole = values[4] == "1";
    copy.bytes = text;
    return copy;
}

std::optional<KeptCopy> LoadKeptCopy(const char* file, const std::string& url) {
    const std::optional<std::string> text = platform::ReadSmallFile(file, kMaxKeptFile);
    if (!text)
        return std::nullopt;
    auto copy = ParseKeptCopy(*text);
    if (!copy) {
        platform::Log("kept copy %s unreadable, fetching whole: %s", file,
                      copy.error().Message().c_str());
        return std::nullopt;
    }
    // A copy without validators is of no use here, since no conditional request could be made from
    // it. The URL must match to the letter.
    if (copy->url != url || copy->validators.empty())
        return std::nullopt;
    return std::move(*copy);
}

platform::Status StoreKeptCopy(const char* file, const KeptCopy& copy) {
    const std::string text = FormatKeptCopy(copy);
    // An unchanged copy is not written again, which spares the disk a replacement at a start where
    // nothing changed.
    if (platform::HoldsAlready(file, text))
        return {};
    platform::AtomicFile out;
    if (!out.Open(file) || !out.Write(text) || !out.Commit(true))
        return out.error();
    return {};
}

void ForgetKeptCopy(const char* file) {
    if (platform::UnlinkBeneath(platform::ResolveName(file).c_str()) == 0)
        platform::Log("kept copy %s dropped", file);
}

}  // namespace transfer
