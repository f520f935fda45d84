#include "publish/listwriter.h"

#include "trust/listtext.h"
#include "trust/sha256.h"

namespace trust {

namespace {

constexpr std::string_view kSignaturePrefix = "signature ed25519 ";

}  // namespace

std::string WriteSignedListBody(const SignedList& list) {
    std::string out;
    out += kSignedListHeader;
    out += "\nserial " + std::to_string(list.serial) + "\n";
    out += "expires " + FormatUtcTime(list.expires) + "\n";
    out +=
        "manifest " + std::to_string(list.manifestSize) + " " + ToHex(list.manifestSha256) + "\n";
    for (const std::string& url : list.mirrors)
        out += "mirror-url " + url + "\n";
    for (const ListedFile& f : list.files) {
        const std::string name = PercentEncode(f.name);
        out += "file " + name + " " + std::to_string(f.size) + " " + ToHex(f.sha256) + "\n";
        for (const ListedEntry& e : f.entries)
            out += "entry " + name + " " + PercentEncode(e.path) + " " + std::to_string(e.size) +
                   " " + ToHex(e.sha256) + "\n";
    }
    for (const ListedDelta& d : list.deltas)
        out += "delta " + PercentEncode(d.path) + " " + std::to_string(d.baseSize) + " " +
               ToHex(d.baseSha256) + " " + std::to_string(d.targetSize) + " " +
               ToHex(d.targetSha256) + " " + PercentEncode(d.patchName) + " " +
               std::to_string(d.patchSize) + " " + ToHex(d.patchSha256) + "\n";
    for (const std::string& line : list.unknownLines)
        out += line + "\n";
    return out;
}

platform::Expected<std::string> SignList(const SignedList& list, const SecretKey& key) {
    std::string body = WriteSignedListBody(list);
    auto sig = Sign(key, body);
    if (!sig)
        return std::move(sig).error();
    return body + std::string(kSignaturePrefix) + BytesToHex(sig->data(), sig->size()) + "\n";
}

}  // namespace trust
