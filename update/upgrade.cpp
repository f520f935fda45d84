#include "update/upgrade.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <variant>

#include "config/gameconfig.h"
#include "manifest/manifestline.h"
#include "manifest/manifesttext.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "update/keptlist.h"
#include "update/launcherstate.h"
#include "update/manifestfetch.h"
#include "update/noticelayout.h"
#include "update/patchwindow.h"
#include "update/recordroom.h"
#include "update/signedfetch.h"

namespace {

// "The version is too old; download the game anew from the home page." (code page 949)
constexpr char kTooOldText[] =
    "\xB9\xF6\xC0\xFC\xC0\xCC \xB3\xCA\xB9\xAB \xBF\xC0\xB7\xA1\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF"
    "\xB4\xD9. \xC8\xA8\xC6\xE4\xC0\xCC\xC1\xF6\xBF\xA1\xBC\xAD \xBB\xF5\xB7\xCE \xB4\xD9\xBF\xEE"
    "\xB7\xCE\xB5\xE5 \xB9\xDE\xC0\xB8\xBD\xC3\xB1\xE2 \xB9\xD9\xB6\xF8\xB4\xCF\xB4\xD9.";

// A version as the window's caption shows it: 10094 is 10.094.
std::string VersionText(int version) {
    char text[32];
    if (version >= 0)
        std::snprintf(text, sizeof text, "%d.%03d", version / 1000, version % 1000);
    else
        std::snprintf(text, sizeof text, "%d", version);
    return text;
}

// The design's text speaks Korean only; most players need the numbers and the way
// out in words they read.
std::string TooOldBoxText(int installed, int minimum) {
    return std::string(kTooOldText) + "\nThis installation is version " + VersionText(installed) +
           "; the update server patches version " + VersionText(minimum) +
           " and later. Download the game again from its home page and install it anew.";
}

// The two numbers only gate the URL; the layout's size is fixed.
void ApplyNoticeLayout(const manifest::NoticeLine& notice, INoticeLayout* window) {
    g_bHasNotice = 1;
    if (notice.width)
        g_nNoticeWidth = *notice.width;
    if (notice.height)
        g_nNoticeHeight = *notice.height;
    const size_t n = std::min<size_t>(notice.url.size(), kNoticeUrlSize - 1);
    if (n > 0) {
        std::memcpy(g_szNoticeUrl, notice.url.data(), n);
        g_szNoticeUrl[n] = '\0';
    }
    LayOutForNotice(window);
}

void RemoveIfPresent(const char* name) {
    std::string path = platform::ResolveName(name);
    platform::UnlinkBeneath(path.c_str());
}

}  // namespace

int CUpgrade::ParseLine(const char* line, int installedVersion, int notFirstLine,
                        INoticeLayout* window) {
    const manifest::Line read = manifest::ReadLine(line, installedVersion, notFirstLine == 0);
    if (const auto* old = std::get_if<manifest::TooOldLine>(&read)) {
        platform::Log("installation too old: version %d, the manifest patches %d and later",
                      installedVersion, old->minimum);
        platform::MessageBox(TooOldBoxText(installedVersion, old->minimum), "Error",
                             platform::kMbOk);
        return 0;
    }
    if (const auto* version = std::get_if<manifest::VersionLine>(&read))
        Take(*version);
    else if (const auto* notice = std::get_if<manifest::NoticeLine>(&read))
        ApplyNoticeLayout(*notice, window);
    return 1;
}

namespace {

void Fail(platform::Error* out, platform::Error why) {
    platform::Log("update check failed: %s", why.Message().c_str());
    if (out)
        *out = std::move(why);
}

// A failure the player may want to try again (the server could not be reached):
// the box offers Retry where a window can. True to try again.
bool OfferRetry(IPatchWindow* window, const char* text, const platform::Error& why) {
    if (window)
        return window->OfferRetry(text, why);
    platform::MessageBox(std::string(text) + "\n" + ReasonLine(why), GameConfig.szCaption,
                         platform::kMbSystemModal);
    return false;
}

// A start's wait shown in the status line ("Connecting to HOST... 5 s", the pause
// before a retry); the line is as before once the object goes.
class WaitShown {
  public:
    explicit WaitShown(IPatchWindow* window) : window_(window) {
        GetStatusText(before_, sizeof before_);
    }
    ~WaitShown() {
        if (!shown_)
            return;
        SetStatusText(before_);
        if (window_)
            window_->StatusTextChanged();
    }
    WaitShown(const WaitShown&) = delete;
    WaitShown& operator=(const WaitShown&) = delete;

    transfer::StatusLine Line() {
        return [this](const std::string& line) {
            shown_ = true;
            SetStatusText(line.c_str());
            if (window_)
                window_->StatusTextChanged();
        };
    }

  private:
    IPatchWindow* window_;
    char before_[kStatusTextSize];
    bool shown_ = false;
};

platform::Expected<update::FetchedManifest> FetchManifestShowingWait(IPatchWindow* window) {
    WaitShown shown(window);
    // One byte more than a manifest may hold shows one that is longer; the rest of
    // the body is never fetched.
    return FetchManifest(GameConfig.szManifestUrl, manifest::kManifestSize + 1, shown.Line());
}

void ShowFailure(const char* text, const platform::Error& why) {
    platform::MessageBox(std::string(text) + "\n" + ReasonLine(why), GameConfig.szCaption,
                         platform::kMbSystemModal);
}

}  // namespace

void ReadInstalledVersionUnderLock() {
    const int before = GameConfig.nVersion;
    if (platform::Status read = ReloadConfigRecord(); !read) {
        // The save below fails on the same file and says so.
        platform::Log("Config.bin not read again: %s", read.error().Message().c_str());
        return;
    }
    GameConfig.nVersion = manifest::ScaledVersion(GameConfig.nVersion);
    if (GameConfig.nVersion != before)
        platform::Log("installed version is %d now (another run recorded it)", GameConfig.nVersion);
}

int CheckForUpdates(CUpgrade& upgrade, INoticeLayout* layout, IPatchWindow* window,
                    platform::Error* reason, VersionWrite write, update::RunSet* set) {
    // With a publisher key the set must be signed; without one it is taken as it
    // comes, as it always was. A key file that cannot be read stops here: it must
    // not turn into "no key".
    auto keys = update::InstallationTrustedKeys();
    if (!keys) {
        Fail(reason, keys.error());
        ShowFailure("Can't read the publisher's keys.(publisher.pub)", keys.error());
        return 0;
    }
    std::optional<trust::SignedList> accepted;
    const bool signedSet = !keys->empty();
    // Why the served list was refused for its age alone, when the installation may
    // play on as it is (expiredplay.h).
    std::optional<platform::Error> expired;

    // With a key the list comes first: one that carries the manifest's bytes (as
    // orv-publish writes them) is all a start needs, and no manifest served beside
    // it can disagree. A list without them is bound to update1.htm as served.
    std::string listUrl = GameConfig.szBaseUrl;
    listUrl += trust::kSignedListName;
    std::optional<update::CandidateList> candidate;
    update::ListRefusal expiredRefusal = update::ListRefusal::kExpired;
    while (signedSet && !candidate) {
        update::ListRefusal refusal = update::ListRefusal::kForm;
        auto list = [&] {
            WaitShown shown(window);
            return update::FetchCandidateList(listUrl, *keys, std::time(nullptr), &refusal,
                                              shown.Line());
        }();
        if (list) {
            candidate = std::move(*list);
            break;
        }
        // Only its age (or its certificate's) is wrong: whether the installation may
        // play on as it is is decided once the manifest is at hand (keptlist.h).
        if (refusal == update::ListRefusal::kExpired ||
            refusal == update::ListRefusal::kCertificateExpired) {
            expired = list.error();
            expiredRefusal = refusal;
            break;
        }
        Fail(reason, list.error());
        // The first request of a start: a server out of reach is told as before.
        const bool unreachable = refusal == update::ListRefusal::kFetch &&
                                 list.error().kind() == platform::Error::Kind::kNetwork;
        const char* refused =
            unreachable ? "Can't connect to download server." : update::ListRefusalText(refusal);
        // Only a list that did not arrive may arrive on a second try.
        if (refusal != update::ListRefusal::kFetch) {
            ShowFailure(refused, list.error());
            return 0;
        }
        if (!OfferRetry(window, refused, list.error()))
            return 0;
    }

    std::optional<update::FetchedManifest> fetched;
    std::string text;
    if (candidate && candidate->list.manifestBytes) {
        text = *candidate->list.manifestBytes;
        platform::Log("manifest taken from the signed list: %zu bytes", text.size());
    } else {
        auto got = FetchManifestShowingWait(window);
        while (!got) {
            Fail(reason, got.error());
            if (!OfferRetry(window, "Can't connect to download server.", got.error()))
                return 0;
            got = FetchManifestShowingWait(window);
        }
        fetched = std::move(*got);
        text = fetched->text;
    }
    if (platform::Status form = manifest::CheckManifestText(text); !form) {
        Fail(reason, form.error());
        ShowFailure("Invalid patch list.(update1.htm)", form.error());
        return 0;
    }

    if (expired) {
        auto kept = update::KeptListForManifest(text, *keys);
        if (!kept) {
            platform::Log("the installed version cannot play on: %s",
                          kept.error().Message().c_str());
            Fail(reason, *expired);
            ShowFailure(update::ListRefusalText(expiredRefusal), *expired);
            return 0;
        }
        platform::Log("%s; the manifest is the one the list accepted before was made for",
                      expired->Message().c_str());
        accepted = std::move(*kept);
    } else if (candidate) {
        update::ListRefusal refusal = update::ListRefusal::kForm;
        auto list = update::AcceptCandidateList(std::move(*candidate), text, &refusal);
        if (!list) {
            Fail(reason, list.error());
            ShowFailure(update::ListRefusalText(refusal), list.error());
            return 0;
        }
        accepted = std::move(*list);
        // Kept only now that the list has accepted its bytes.
        if (fetched)
            (void)KeepFetchedManifest(*fetched, text);
    } else {
        platform::Log("no publisher key is trusted: the patch set is not verified");
    }

    ConfigBinRecord rec = GameConfig.cfgRecord;
    rec.field[0] = static_cast<int16_t>(static_cast<uint16_t>(GameConfig.nVersion));
    if (write == VersionWrite::kStore && !expired && !StoreConfigRecord(rec)) {
        sleep(1);
        // Kept parts of a download that filled the disk give way to the record.
        if (platform::Status stored =
                update::StoreMakingRoom([&rec] { return StoreConfigRecord(rec); });
            !stored) {
            Fail(reason, stored.error());
            if (stored.error().IsNoSpace())
                platform::MessageBox(stored.error().cause(), GameConfig.szCaption,
                                     platform::kMbSystemModal);
            else
                ShowFailure("Can't save patch information.(Config.bin)", stored.error());
            return 0;
        }
    }

    // A manifest saved by an editor that marks UTF-8 would otherwise lose its first
    // line: the mark hides the version number at its start.
    size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    upgrade.nFileCount = 0;
    // Lines are counted so that a refusal can say which one. A line longer than a
    // piece comes in several pieces, each parsed as a line, as a text-mode read
    // gives them; they share the line's number.
    int lineNo = 1;
    bool goOn = manifest::ForEachManifestLine(
        text.data() + skip, text.size() - skip, [&](const char* line, int notFirst) {
            const std::string before = upgrade.invalidReason;
            const int result = upgrade.ParseLine(line, GameConfig.nVersion, notFirst, layout);
            if (upgrade.invalidReason != before)
                upgrade.invalidReason =
                    "line " + std::to_string(lineNo) + ": " + upgrade.invalidReason;
            if (std::strlen(line) < manifest::kManifestLinePiece)
                ++lineNo;
            return result != 0;
        });
    if (!goOn) {
        Fail(reason,
             platform::Error(platform::Error::Kind::kBadData,
                             "the installation (version " + std::to_string(GameConfig.nVersion) +
                                 ") is older than the manifest's minimum"));
        if (window)
            window->EndDialog(0);
        return 0;
    }
    RemoveIfPresent("TEMP.txt");
    RemoveIfPresent("config.txt");
    RemoveIfPresent("update.dat");

    if (upgrade.bOverflow || upgrade.bBadVersion) {
        const platform::Error why(platform::Error::Kind::kBadData, upgrade.invalidReason);
        Fail(reason, why);
        ShowFailure("Invalid patch list.(update1.htm)", why);
        return 0;
    }
    // An expired list installs nothing: with versions still to come it stops.
    if (expired && (upgrade.nFileCount > 0 || upgrade.nTargetVersion != GameConfig.nVersion)) {
        platform::Error why = *expired;
        why.In("version " + std::to_string(upgrade.nTargetVersion) + " is not installed");
        Fail(reason, why);
        ShowFailure(update::ListRefusalText(expiredRefusal), *expired);
        return 0;
    }
    platform::Log("manifest lists %d files; target version %d", upgrade.nFileCount,
                  upgrade.nTargetVersion);
    // A signed set's copy is kept once its list accepted it; an unsigned one's once
    // it parsed, so that the next start may get a 304 instead of the bytes again.
    if (!signedSet && fetched)
        if (platform::Status kept = KeepFetchedManifest(*fetched, text); !kept)
            platform::Log("manifest copy not kept: %s", kept.error().Message().c_str());
    if (set) {
        set->list = std::move(accepted);
        set->listExpired = expired.has_value();
    }
    return 1;
}
