#include "update/upgrade.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "config/gameconfig.h"
#include "platform/ascii.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/msgbox.h"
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

using platform::IsAsciiDigit;
using platform::IsAsciiSpace;

// Words are cut as "%s" cuts them, but by the ASCII white-space rule: the C
// library's follows the user's locale, and a manifest's bytes are no text of it.
const char* SkipSpace(const char* p) {
    while (*p && IsAsciiSpace(*p))
        ++p;
    return p;
}

const char* WordEnd(const char* p) {
    while (*p && !IsAsciiSpace(*p))
        ++p;
    return p;
}

// Reads "%d" at `p` as sscanf would (white space, a sign, digits) into `out`;
// the position after it, or nullptr when there is no number.
const char* ReadInt(const char* p, int& out) {
    p = SkipSpace(p);
    const char* q = p;
    if (*q == '+' || *q == '-')
        ++q;
    if (!IsAsciiDigit(*q))
        return nullptr;
    long long v = 0;
    while (IsAsciiDigit(*q)) {
        v = std::min<long long>(v * 10 + (*q - '0'), INT_MAX + 1LL);
        ++q;
    }
    if (*p == '-')
        v = -v;
    out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    return q;
}

// Decimal value of the leading digits; 0 without any. Saturates instead of
// overflowing on absurdly long numbers.
int LeadingValue(const std::string& w) {
    long long v = 0;
    for (char c : w) {
        if (!IsAsciiDigit(c))
            break;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(v);
}

void ApplyNoticeLayout(const char* line, INoticeLayout* window) {
    g_bHasNotice = 1;
    // "%s %d %d %s": the two numbers only gate the URL; the layout's size is fixed.
    const char* p = WordEnd(SkipSpace(line));
    if ((p = ReadInt(p, g_nNoticeWidth)) && (p = ReadInt(p, g_nNoticeHeight))) {
        const char* url = SkipSpace(p);
        const size_t n = std::min<size_t>(WordEnd(url) - url, kNoticeUrlSize - 1);
        if (n > 0) {
            std::memcpy(g_szNoticeUrl, url, n);
            g_szNoticeUrl[n] = '\0';
        }
    }
    LayOutForNotice(window);
}

void RemoveIfPresent(const char* name) {
    std::string path = platform::ResolveName(name);
    platform::UnlinkBeneath(path.c_str());
}

}  // namespace

void CUpgrade::Reset() {
    std::memset(szFileNames, 0, sizeof szFileNames);
    std::memset(nFileVersions, 0, sizeof nFileVersions);
    nTargetVersion = 0;
    nFileCount = 0;
    bOverflow = 0;
    bBadVersion = 0;
    invalidReason.clear();
}

void CUpgrade::MarkInvalid(int& flag, std::string reason) {
    flag = 1;
    if (invalidReason.empty())
        invalidReason = std::move(reason);
}

int CUpgrade::AddFile(const char* name, int version) {
    const size_t len = std::strlen(name);
    if (nFileCount >= kMaxUpgradeFiles) {
        MarkInvalid(bOverflow, "more than " + std::to_string(kMaxUpgradeFiles) + " files listed");
        return 1;
    }
    if (len >= kUpgradeNameSize) {
        MarkInvalid(bOverflow, "a file name longer than " + std::to_string(kUpgradeNameSize - 1) +
                                   " characters: " + std::string(name, 40) + "...");
        return 1;
    }
    std::memset(szFileNames[nFileCount], 0, kUpgradeNameSize);
    std::memcpy(szFileNames[nFileCount], name, len);
    nFileVersions[nFileCount] = version;
    ++nFileCount;
    return 1;
}

int CUpgrade::ParseLine(const char* line, int installedVersion, int notFirstLine,
                        INoticeLayout* window) {
    if (std::strlen(line) <= 4)
        return 1;
    const char* w1Begin = SkipSpace(line);
    const char* w1End = WordEnd(w1Begin);
    std::string w1(w1Begin, std::min<size_t>(w1End - w1Begin, 255));
    const int value = LeadingValue(w1);

    // The minimum is compared in full and records nothing: one no installation can
    // meet sends every player to the home page, which an operator may mean.
    if (notFirstLine == 0 && installedVersion < value) {
        platform::MessageBox(kTooOldText, "Error", platform::kMbOk);
        return 0;
    }

    if (!w1.empty() && IsAsciiDigit(w1[0])) {
        int v = value < 1000 ? value * 10 : value;
        if (installedVersion >= v)
            return 1;
        if (v < kMinListedVersion || v > kMaxListedVersion) {
            const std::string digits = w1.substr(0, w1.find_first_not_of("0123456789"));
            MarkInvalid(bBadVersion, "version " + digits.substr(0, 20) + " is outside " +
                                         std::to_string(kMinListedVersion) + ".." +
                                         std::to_string(kMaxListedVersion));
            return 1;
        }
        if (nTargetVersion < v)
            nTargetVersion = v;
        const char* space = std::strchr(line, ' ');
        if (!space)
            return 1;
        const char* nameBegin = SkipSpace(space);
        const char* nameEnd = WordEnd(nameBegin);
        if (nameBegin == nameEnd)
            return 1;
        std::string name(nameBegin, nameEnd);
        return AddFile(name.c_str(), value);
    }

    if (platform::EqualsNoCase(w1, "NOTIC"))
        ApplyNoticeLayout(line, window);
    return 1;
}

size_t ManifestTextLength(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0' && text[n] != '\x1A')
        ++n;
    return n;
}

platform::Status CheckManifestText(std::string_view text) {
    using Kind = platform::Error::Kind;
    if (text.size() > kManifestSize)
        return platform::Error(
            Kind::kBadData, "update1.htm is more than " + std::to_string(kManifestSize) + " bytes");
    const size_t len = ManifestTextLength(text.data(), text.size());
    int line = 1;
    bool afterCr = false;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n') {
            ++line;
            afterCr = false;
        } else if (text[i] == '\r') {
            afterCr = true;
        } else if (afterCr && !IsAsciiSpace(text[i])) {
            return platform::Error(Kind::kBadData,
                                   "a CR without an LF ends a line there; lines must end in LF "
                                   "or CR LF")
                .In("update1.htm line " + std::to_string(line));
        }
    }
    return {};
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
    if (GameConfig.nVersion < 1000)
        GameConfig.nVersion *= 10;
    if (GameConfig.nVersion != before)
        platform::Log("installed version is %d now (another run recorded it)", GameConfig.nVersion);
}

int CheckForUpdates(CUpgrade& upgrade, INoticeLayout* layout, IPatchWindow* window,
                    platform::Error* reason, VersionWrite write) {
    // With a publisher key the set must be signed; without one it is taken as it
    // comes, as it always was. A key file that cannot be read stops here: it must
    // not turn into "no key".
    auto keys = trust::InstallationTrustedKeys();
    if (!keys) {
        Fail(reason, keys.error());
        ShowFailure("Can't read the publisher's keys.(publisher.pub)", keys.error());
        return 0;
    }
    trust::SetRunSignedList(std::nullopt);
    const bool signedSet = !keys->empty();

    // One byte more than a manifest may hold shows one that is longer; the rest of
    // the body is never fetched.
    platform::Expected<std::string> fetched =
        FetchManifest(GameConfig.szManifestUrl, kManifestSize + 1);
    while (!fetched) {
        Fail(reason, fetched.error());
        if (!OfferRetry(window, "Can't connect to download server.", fetched.error()))
            return 0;
        fetched = FetchManifest(GameConfig.szManifestUrl, kManifestSize + 1);
    }
    const std::string& text = *fetched;
    if (platform::Status form = CheckManifestText(text); !form) {
        Fail(reason, form.error());
        ShowFailure("Invalid patch list.(update1.htm)", form.error());
        return 0;
    }

    if (signedSet) {
        std::string listUrl = GameConfig.szBaseUrl;
        listUrl += trust::kSignedListName;
        for (;;) {
            trust::ListRefusal refusal = trust::ListRefusal::kForm;
            auto list = trust::FetchTrustedList(listUrl, text, *keys, std::time(nullptr), &refusal);
            if (list) {
                trust::SetRunSignedList(std::move(*list));
                break;
            }
            Fail(reason, list.error());
            const char* refused = trust::ListRefusalText(refusal);
            // Only a list that did not arrive may arrive on a second try.
            if (refusal != trust::ListRefusal::kFetch) {
                ShowFailure(refused, list.error());
                return 0;
            }
            if (!OfferRetry(window, refused, list.error()))
                return 0;
        }
    } else {
        platform::Log("no publisher key is trusted: the patch set is not verified");
    }

    ConfigBinRecord rec = GameConfig.cfgRecord;
    rec.field[0] = static_cast<int16_t>(static_cast<uint16_t>(GameConfig.nVersion));
    if (write == VersionWrite::kStore && !StoreConfigRecord(rec)) {
        sleep(1);
        // Kept parts of a download that filled the disk give way to the record.
        if (platform::Status stored =
                repair::StoreMakingRoom([&rec] { return StoreConfigRecord(rec); });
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
    bool goOn = ForEachManifestLine(
        text.data() + skip, text.size() - skip, [&](const char* line, int notFirst) {
            const std::string before = upgrade.invalidReason;
            const int result = upgrade.ParseLine(line, GameConfig.nVersion, notFirst, layout);
            if (upgrade.invalidReason != before)
                upgrade.invalidReason =
                    "line " + std::to_string(lineNo) + ": " + upgrade.invalidReason;
            if (std::strlen(line) < kManifestLinePiece)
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
    platform::Log("manifest lists %d files; target version %d", upgrade.nFileCount,
                  upgrade.nTargetVersion);
    // A signed set's copy is kept once its list accepted it; an unsigned one's once
    // it parsed, so that the next start may get a 304 instead of the bytes again.
    if (!signedSet)
        if (platform::Status kept = KeepFetchedManifest(text); !kept)
            platform::Log("manifest copy not kept: %s", kept.error().Message().c_str());
    return 1;
}
