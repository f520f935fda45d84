#include "update/signedfetch.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/atomicfile.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "update/httpclient.h"
#include "update/listcheck.h"
#include "update/listtext.h"
#include "update/sha256.h"

#ifndef ORV_PUBLISHER_KEYS
#define ORV_PUBLISHER_KEYS ""
#endif

namespace trust {
namespace {

using platform::Error;

// The list as served: a 2xx body of at most kMaxSignedListSize bytes.
class ListReceiver : public HttpReceiver {
  public:
    platform::Expected<Next> OnResponse(const HttpResponse& response) override {
        if (response.status() < 200 || response.status() >= 300)
            return HttpStatusError(response.status());
        return Next::kMore;
    }
    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        if (bytes_.size() + size > kMaxSignedListSize)
            return Error(Error::Kind::kBadData, "the signed list is larger than 4 MiB");
        bytes_.append(data, size);
        return Next::kMore;
    }
    std::string& bytes() { return bytes_; }

  private:
    std::string bytes_;
};

std::optional<SignedList> g_runList;

Error Refused(ListRefusal why, ListRefusal* refusal, Error error) {
    if (refusal)
        *refusal = why;
    return error;
}

}  // namespace

const char* ListRefusalText(ListRefusal refusal) {
    switch (refusal) {
        case ListRefusal::kFetch:
            return "Can't get the signed patch list.(update1.sig)";
        case ListRefusal::kForm:
            return "The signed patch list is damaged.(update1.sig)";
        case ListRefusal::kSignature:
            return "The patch list is not signed by the game's publisher.(update1.sig)";
        case ListRefusal::kExpired:
            return "The patch list has expired.(update1.sig)";
        case ListRefusal::kManifest:
            return "The patch list does not match the manifest.(update1.htm)";
        case ListRefusal::kRollback:
            return "The patch list is older than one this installation has used.(update1.sig)";
        case ListRefusal::kStore:
            return "Can't save the patch list.(orv-launcher.sig)";
    }
    return "Invalid patch list.(update1.sig)";
}

platform::Expected<std::vector<PublicKey>> InstallationTrustedKeys() {
    auto keys = ParseKeyList(ORV_PUBLISHER_KEYS);
    if (!keys)
        return std::move(keys).error().In("the keys built into this launcher");
    auto file = ReadTrustedKeysFile(platform::ResolveName(kPublisherKeysFile));
    if (!file) {
        if (file.error().code() == ENOENT)
            return keys;
        return std::move(file).error().In(kPublisherKeysFile);
    }
    for (const PublicKey& key : *file) {
        if (std::find(keys->begin(), keys->end(), key) == keys->end())
            keys->push_back(key);
    }
    return keys;
}

std::optional<std::string> AcceptedListBytes() {
    FILE* f = platform::OpenFile(kAcceptedListFile, "rb");
    if (!f)
        return std::nullopt;
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= kMaxSignedListSize)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

platform::Expected<SignedList> CheckListBytes(std::string_view bytes, std::string_view manifest,
                                              const std::vector<PublicKey>& keys, int64_t now,
                                              ListRefusal* refusal) {
    // The signature first: nothing of a list is believed, not even its form, before
    // it is known to come from the publisher.
    if (auto signedOk = VerifyListSignature(bytes, keys); !signedOk)
        return Refused(ListRefusal::kSignature, refusal, std::move(signedOk).error());
    auto list = ParseSignedList(bytes);
    if (!list)
        return Refused(ListRefusal::kForm, refusal, std::move(list).error());
    if (auto fresh = CheckListExpiry(*list, now); !fresh)
        return Refused(ListRefusal::kExpired, refusal, std::move(fresh).error());
    if (auto bound = CheckListManifest(*list, manifest); !bound)
        return Refused(ListRefusal::kManifest, refusal, std::move(bound).error());

    // The kept list was checked when it was accepted; one that no longer reads
    // (damaged on disk) cannot stop every later update.
    std::optional<AcceptedList> last;
    if (auto kept = AcceptedListBytes()) {
        if (auto keptList = ParseSignedList(*kept); keptList) {
            if (auto hash = HashBytes(*kept))
                last = AcceptedList{keptList->serial, *hash};
        } else {
            platform::Log("kept list %s unreadable, ignored: %s", kAcceptedListFile,
                          keptList.error().Message().c_str());
        }
    }
    auto hash = HashBytes(bytes);
    if (!hash)
        return Refused(ListRefusal::kForm, refusal, std::move(hash).error());
    if (auto order = CheckListRollback(last, list->serial, *hash); !order)
        return Refused(ListRefusal::kRollback, refusal, std::move(order).error());
    return list;
}

platform::Expected<SignedList> FetchTrustedList(const std::string& listUrl,
                                                std::string_view manifest,
                                                const std::vector<PublicKey>& keys, int64_t now,
                                                ListRefusal* refusal) {
    HttpClient client(platform::ProgramBaseName(),
                      {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"});
    ListReceiver receiver;
    if (auto got = client.Get(listUrl, receiver, GetHttpLimits().manifestSeconds); !got) {
        platform::Log("signed list %s: %s", listUrl.c_str(), got.error().Message().c_str());
        return Refused(ListRefusal::kFetch, refusal, std::move(got).error().In(kSignedListName));
    }
    const std::string& bytes = receiver.bytes();
    auto list = CheckListBytes(bytes, manifest, keys, now, refusal);
    if (!list) {
        platform::Log("signed list %s refused: %s", listUrl.c_str(),
                      list.error().Message().c_str());
        return list;
    }
    // Kept before anything is fetched: a run that ends halfway still knows it saw
    // this serial.
    if (AcceptedListBytes() != bytes) {
        platform::AtomicFile kept;
        if (!kept.Open(kAcceptedListFile) || !kept.Write(bytes) || !kept.Commit(true))
            return Refused(ListRefusal::kStore, refusal, kept.error());
    }
    platform::Log("signed list %s: serial %llu, expires %s, %zu files", listUrl.c_str(),
                  static_cast<unsigned long long>(list->serial),
                  FormatUtcTime(list->expires).c_str(), list->files.size());
    return list;
}

const SignedList* RunSignedList() {
    return g_runList ? &*g_runList : nullptr;
}

void SetRunSignedList(std::optional<SignedList> list) {
    g_runList = std::move(list);
}

}  // namespace trust
