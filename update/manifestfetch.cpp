#include "update/manifestfetch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/log.h"
#include "transfer/failurewords.h"
#include "transfer/httpclient.h"
#include "transfer/keptcopy.h"
#include "transfer/startwait.h"

namespace {

// The agent name the launcher has always announced for its manifest; servers may
// tell manifest requests from file requests by it.
constexpr char kManifestAgent[] = "MS";

class ManifestReceiver : public transfer::HttpReceiver {
  public:
    ManifestReceiver(size_t capacity, bool conditional, transfer::StartWait& wait)
        : capacity_(capacity), conditional_(conditional), wait_(wait) {}

    // While nothing has answered, the seconds waited so far.
    void OnTick() override {
        if (status_ == 0)
            wait_.Tick();
    }

    platform::Expected<Next> OnResponse(const transfer::HttpResponse& response) override {
        // An error page, or a redirect that led nowhere, is no manifest: parsing it
        // would record the installed version and offer Start as if the update had run.
        status_ = response.status();
        const long status = status_;
        if (status == 304 && conditional_)
            return Next::kEnough;
        validators_ = transfer::Validators::FromResponse(response);
        if (status < 200 || status >= 300)
            return transfer::HttpStatusError(status);
        return capacity_ == 0 ? Next::kEnough : Next::kMore;
    }

    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        // Once the text is full nothing more is wanted: the rest is neither fetched
        // nor waited for, and a break after that point is no failure.
        const size_t take = std::min(size, capacity_ - text_.size());
        text_.append(data, take);
        return text_.size() == capacity_ ? Next::kEnough : Next::kMore;
    }

    std::string& text() { return text_; }
    long status() const { return status_; }
    bool notModified() const { return status_ == 304 && conditional_; }
    const transfer::Validators& validators() const { return validators_; }

  private:
    long status_ = 0;
    size_t capacity_;
    bool conditional_;
    transfer::StartWait& wait_;
    std::string text_;
    transfer::Validators validators_;
};

// A captive portal or a misconfigured server answers 200 with a web page. Its
// first non-blank byte is '<', which no manifest line starts with.
bool LooksLikeHtml(const std::string& text) {
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < text.size() && platform::IsAsciiSpace(text[i]))
        ++i;
    return i < text.size() && text[i] == '<';
}

// One attempt, bounded by `limit` in all.
platform::Expected<update::FetchedManifest> FetchManifestOnce(const std::string& url,
                                                              size_t capacity,
                                                              transfer::StartWait& wait) {
    std::optional<transfer::KeptCopy> kept =
        transfer::LoadKeptCopy(transfer::kKeptManifestFile, url);
    // A copy cut short is enough only for a read no longer than it.
    if (kept && !kept->whole && kept->bytes.size() < capacity)
        kept.reset();
    const std::vector<std::string> conditions =
        kept ? kept->validators.RequestHeaders() : std::vector<std::string>{};
    transfer::HttpClient client(kManifestAgent);
    ManifestReceiver receiver(capacity, !conditions.empty(), wait);
    platform::Status got = client.Get(url, receiver, wait.attemptLimit(), conditions);
    if (got && receiver.notModified()) {
        platform::Log("manifest %s: HTTP 304, the kept copy of %zu bytes used", url.c_str(),
                      std::min(capacity, kept->bytes.size()));
        return update::FetchedManifest{kept->bytes.substr(0, capacity), std::nullopt};
    }
    if (got && LooksLikeHtml(receiver.text()))
        got = platform::Error(platform::Error::Kind::kBadData,
                              "the server sent an HTML page, not the manifest")
                  .Say("the server answered with a web page (a login page, or a wrong address)");
    if (!got) {
        platform::Log("manifest %s: %s", url.c_str(), got.error().Message().c_str());
        return std::move(got).error();
    }
    platform::Log("manifest %s: HTTP %ld, %zu bytes used", url.c_str(), receiver.status(),
                  receiver.text().size());
    update::FetchedManifest fetched{std::move(receiver.text()), std::nullopt};
    if (!receiver.validators().empty())
        fetched.fresh = transfer::KeptCopy{url, receiver.validators(),
                                           fetched.text.size() < capacity, fetched.text};
    return fetched;
}

}  // namespace

platform::Expected<update::FetchedManifest> FetchManifest(const std::string& url, size_t capacity,
                                                          const transfer::StatusLine& status) {
    transfer::StartWait wait(url, status);
    return transfer::WithRetries(wait.retrier(), url,
                                 [&] { return FetchManifestOnce(url, capacity, wait); });
}

platform::Status KeepFetchedManifest(const update::FetchedManifest& fetched,
                                     std::string_view accepted) {
    if (!fetched.fresh || fetched.fresh->bytes != accepted)
        return {};
    platform::Status stored = transfer::StoreKeptCopy(transfer::kKeptManifestFile, *fetched.fresh);
    if (!stored)
        platform::Log("manifest copy not kept: %s", stored.error().Message().c_str());
    return stored;
}

void ForgetKeptManifest() {
    transfer::ForgetKeptCopy(transfer::kKeptManifestFile);
}

int FetchUrlToBuffer(const char* url, char* buffer, size_t capacity) {
    platform::Expected<update::FetchedManifest> fetched = FetchManifest(url, capacity);
    if (!fetched)
        return 0;
    const std::string& text = fetched->text;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return 1;
}
