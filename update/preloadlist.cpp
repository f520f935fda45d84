/*
 * Downloads the signed list of files announced ahead of a release, checks it and keeps the
 * accepted bytes in the installation. FetchPreloadList takes the bytes from FetchBytes through
 * CheckPreloadBytes to Keep, and reports a list as accepted only when all three succeed. The kept
 * file is the shared state: its serial is what the next list is ordered against, and
 * KeptPreloadList reads it back later. That reading repeats the full check, because the keys or
 * the clock may have moved on since the list was stored.
 */
#include "update/preloadlist.h"

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "platform/atomicfile.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "transfer/httpclient.h"
#include "transfer/retry.h"
#include "trust/listcheck.h"
#include "trust/listtext.h"
#include "trust/sha256.h"
#include "update/signedfetch.h"

namespace update {
namespace {

using platform::Error;

// A 2xx body of at most trust::kMaxSignedListSize bytes.
class PreloadReceiver : public transfer::HttpReceiver {
  public:
    explicit PreloadReceiver(const transfer::StopToken& stop) : stop_(stop) {}
    platform::Expected<Next> OnResponse(const transfer::HttpResponse& response) override {
        if (response.status() < 200 || response.status() >= 300)
            return transfer::HttpStatusError(response.status());
        return Next::kMore;
    }
    // The size is tested before the append, so the buffer never grows past the limit; a body of
    // exactly the limit still passes.
    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        if (bytes_.size() + size > trust::kMaxSignedListSize)
            return Error(Error::Kind::kBadData, "the pre-load list is larger than 4 MiB");
        bytes_.append(data, size);
        return Next::kMore;
    }
    bool Cancelled() const override { return stop_.Stopped(); }
    std::string& bytes() { return bytes_; }

  private:
    // Held by reference: the token must outlive the receiver.
    const transfer::StopToken& stop_;
    std::string bytes_;
};

platform::Expected<std::string> FetchBytes(const std::string& url,
                                           const transfer::StopToken& stop) {
    transfer::Retrier retrier(transfer::GetHttpLimits().retryWaitMs, {}, stop);
    return transfer::WithRetries(retrier, url, [&]() -> platform::Expected<std::string> {
        // The list changes under its name: every cache on the way asks the origin.
        transfer::HttpClient client(platform::ProgramBaseName(),
                                    {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"});
        // Made inside the lambda, so each attempt starts with an empty buffer and the partial body
        // of a failed one cannot end up in front of the next.
        PreloadReceiver receiver(stop);
        if (auto got = client.Get(url, receiver, 0); !got)
            return std::move(got).error();
        return std::move(receiver.bytes());
    });
}

// The lambda supplies the serial when the kept text parses as a whole list, and nullopt when it
// does not.
std::optional<trust::AcceptedList> KeptPreloadRecord() {
    return AcceptedRecordOf(kAcceptedPreloadFile, [](std::string_view kept) {
        auto list = trust::ParsePreloadList(kept);
        return list ? std::optional<uint64_t>(list->list.serial) : std::nullopt;
    });
}

// Fetching the list already kept writes nothing. Otherwise the chain stops at the first step that
// fails, and kept.error() tells why.
platform::Status Keep(const std::string& bytes) {
    if (platform::ReadSmallFile(kAcceptedPreloadFile, trust::kMaxSignedListSize) == bytes)
        return {};
    platform::AtomicFile kept;
    if (!kept.Open(kAcceptedPreloadFile) || !kept.Write(bytes) || !kept.Commit(true))
        return kept.error();
    return {};
}

}  // namespace

platform::Expected<trust::PreloadList> CheckPreloadBytes(std::string_view bytes,
                                                         const std::vector<trust::PublicKey>& keys,
                                                         int64_t now) {
    // The signer comes first, so the list is parsed, and its expiry and serial are believed, only
    // once the signature has held.
    auto signer = CheckListSigner(bytes, keys, now, nullptr);
    if (!signer)
        return std::move(signer).error();
    auto preload = trust::ParsePreloadList(bytes);
    if (!preload)
        return std::move(preload).error();
    if (auto fresh = trust::CheckListExpiry(preload->list, now); !fresh)
        return std::move(fresh).error();
    // The kept record is read from disk on each call. KeptPreloadList passes in the kept bytes
    // themselves, so this step must let a list through against its own record.
    if (auto order = CheckListOrder(bytes, preload->list.serial, KeptPreloadRecord(), nullptr);
        !order)
        return std::move(order).error();
    return preload;
}

FetchedPreloadList FetchPreloadList(const std::string& baseUrl,
                                    const std::vector<trust::PublicKey>& keys, int64_t now,
                                    const transfer::StopToken& stop) {
    FetchedPreloadList out;
    const std::string url = baseUrl + trust::kPreloadListName;
    auto bytes = FetchBytes(url, stop);
    if (!bytes) {
        const Error& why = bytes.error();
        out.reason = why.Message();
        // Only these two codes mean withdrawn. A 503 or a lost connection gives kUnreached and
        // leaves the kept list as it was.
        if (why.kind() == Error::Kind::kHttpStatus && (why.code() == 404 || why.code() == 410)) {
            out.answer = PreloadListAnswer::kWithdrawn;
            // What the kept list named is not coming; its serial still is the floor.
            if (auto record = KeptPreloadRecord()) {
                // A failed rewrite is only logged; the answer stays kWithdrawn.
                platform::AtomicFile kept;
                if (!kept.Open(kAcceptedPreloadFile) ||
                    !kept.Write(trust::FormatAcceptedList(*record)) || !kept.Commit(true))
                    platform::Log("pre-load: %s not rewritten: %s", kAcceptedPreloadFile,
                                  kept.error().Message().c_str());
            }
        } else {
            out.answer = PreloadListAnswer::kUnreached;
        }
        platform::Log("pre-load list %s: %s", url.c_str(), out.reason.c_str());
        return out;
    }
    auto list = CheckPreloadBytes(*bytes, keys, now);
    if (!list) {
        out.answer = PreloadListAnswer::kRefused;
        out.reason = list.error().Message();
        platform::Log("pre-load list %s refused: %s", url.c_str(), out.reason.c_str());
        return out;
    }
    // A list that cannot be stored is not used either: its serial would be missing as the floor
    // for later lists.
    if (platform::Status kept = Keep(*bytes); !kept) {
        out.answer = PreloadListAnswer::kRefused;
        out.reason = kept.error().Message();
        platform::Log("pre-load list %s not kept: %s", url.c_str(), out.reason.c_str());
        return out;
    }
    platform::Log("pre-load list %s: serial %llu, version %d, expires %s, %zu files", url.c_str(),
                  static_cast<unsigned long long>(list->list.serial), list->version,
                  trust::FormatUtcTime(list->list.expires).c_str(), list->list.files.size());
    out.answer = PreloadListAnswer::kAccepted;
    // Moved out last, since the log call above still reads from it.
    out.list = std::move(*list);
    return out;
}

std::optional<trust::PreloadList> KeptPreloadList() {
    auto bytes = platform::ReadSmallFile(kAcceptedPreloadFile, trust::kMaxSignedListSize);
    // Text without the list header ends here quietly, before the keys are read, and is not logged
    // as a list that stopped holding.
    if (!bytes || !bytes->starts_with(trust::kPreloadListHeader))
        return std::nullopt;
    auto keys = InstallationTrustedKeys();
    if (!keys || keys->empty())
        return std::nullopt;
    auto list = CheckPreloadBytes(*bytes, *keys, static_cast<int64_t>(std::time(nullptr)));
    if (!list) {
        platform::Log("kept pre-load list no longer holds: %s", list.error().Message().c_str());
        return std::nullopt;
    }
    return std::move(*list);
}

// Empty when no valid list is kept. The names are appended directly, so baseUrl must bring its own
// trailing slash.
std::vector<std::string> KeptPreloadUrls(const std::string& baseUrl) {
    std::vector<std::string> urls;
    if (auto kept = KeptPreloadList()) {
        for (const trust::ListedFile& f : kept->list.files)
            urls.push_back(baseUrl + f.name);
    }
    return urls;
}

}  // namespace update
