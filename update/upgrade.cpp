#include "update/upgrade.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/gameconfig.h"
#include "platform/fs.h"
#include "platform/msgbox.h"
#include "update/gethttp.h"
#include "update/httpcommon.h"
#include "update/launcherstate.h"
#include "update/noticelayout.h"
#include "update/patchwindow.h"

namespace {

// "The version is too old; download the game anew from the home page." (code page 949)
constexpr char kTooOldText[] =
    "\xB9\xF6\xC0\xFC\xC0\xCC \xB3\xCA\xB9\xAB \xBF\xC0\xB7\xA1\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF"
    "\xB4\xD9. \xC8\xA8\xC6\xE4\xC0\xCC\xC1\xF6\xBF\xA1\xBC\xAD \xBB\xF5\xB7\xCE \xB4\xD9\xBF\xEE"
    "\xB7\xCE\xB5\xE5 \xB9\xDE\xC0\xB8\xBD\xC3\xB1\xE2 \xB9\xD9\xB6\xF8\xB4\xCF\xB4\xD9.";

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The word starting at or after `p` as "%s" reads it: [begin, end).
const char* SkipSpace(const char* p) {
    while (*p && IsSpace(*p))
        ++p;
    return p;
}

const char* WordEnd(const char* p) {
    while (*p && !IsSpace(*p))
        ++p;
    return p;
}

// Decimal value of the leading digits; 0 without any. Saturates instead of
// overflowing on absurdly long numbers.
int LeadingValue(const std::string& w) {
    long long v = 0;
    for (char c : w) {
        if (!IsDigit(c))
            break;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(v);
}

void ApplyNoticeLayout(const char* line, INoticeLayout* window) {
    g_bHasNotice = 1;
    // The two numbers only gate the URL; the layout's size is fixed.
    std::sscanf(line, "%*s %d %d %1023s", &g_nNoticeWidth, &g_nNoticeHeight, g_szNoticeUrl);
    g_nNoticeWidth = 602;
    g_nNoticeHeight = 373;
    const int w = g_nSkinWidth, h = g_nSkinHeight;
    if (window)
        window->SetWindowPos(kIdStart, 15, h - 69, g_nStartBtnWidth, g_nStartBtnHeight,
                             kSwpNoZOrder);
    g_nStatusY = h - 62;
    g_nStatusX = 125;
    if (!window)
        return;
    window->SetWindowPos(kIdProgTotal, 125, h - 38, w - 300, 8, kSwpShowWindow);
    window->SetWindowPos(kIdProgFile, 125, h - 23, w - 300, 8, kSwpShowWindow);
    window->SetWindowPos(kIdLanguageCombo, w - 161, h - 69, g_nConfigBtnWidth + 79, 1000,
                         kSwpNoZOrder);
    window->SetWindowPos(kIdConfig, w - 161, h - 39, g_nConfigBtnWidth, g_nConfigBtnHeight,
                         kSwpNoZOrder);
    window->SetWindowPos(kIdClose, w - 161 + 79, h - 39, g_nCloseBtnWidth, g_nCloseBtnHeight,
                         kSwpNoZOrder);
    window->RemoveBrowserBorder();
    window->MoveBrowser((w - 602) / 2, 15, 602, 373);
    window->SetWindowPos(kIdDialog, 0, 0, w, h, kSwpNoMove | kSwpShowWindow);
}

struct FetchState {
    char* buffer;
    size_t capacity;
    size_t used = 0;
    bool full = false;
};

size_t OnManifestBody(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<FetchState*>(user);
    size_t n = size * count;
    size_t take = std::min(n, s->capacity - s->used);
    std::memcpy(s->buffer + s->used, data, take);
    s->used += take;
    if (s->used == s->capacity)
        s->full = true;
    // Bytes past the capacity are never used: returning less stops the transfer.
    return take;
}

// Once the buffer is full nothing more is wanted: do not wait for a server that
// holds the rest back.
int OnManifestProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<FetchState*>(user)->full ? 1 : 0;
}

void RemoveIfPresent(const char* name) {
    std::string path = platform::ResolveName(name);
    unlink(path.c_str());
}

}  // namespace

void CUpgrade::Reset() {
    std::memset(szFileNames, 0, sizeof szFileNames);
    std::memset(nFileVersions, 0, sizeof nFileVersions);
    nTargetVersion = 0;
    nFileCount = 0;
    bOverflow = 0;
}

int CUpgrade::AddFile(const char* name, int version) {
    if (nFileCount >= kMaxUpgradeFiles || std::strlen(name) >= kUpgradeNameSize) {
        bOverflow = 1;
        return 1;
    }
    std::memset(szFileNames[nFileCount], 0, kUpgradeNameSize);
    std::memcpy(szFileNames[nFileCount], name, std::strlen(name));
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

    if (notFirstLine == 0 && installedVersion < value) {
        platform::MessageBox(kTooOldText, "Error", platform::kMbOk);
        return 0;
    }

    if (!w1.empty() && IsDigit(w1[0])) {
        int v = value < 1000 ? value * 10 : value;
        if (installedVersion >= v)
            return 1;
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

    if (strcasecmp(w1.c_str(), "NOTIC") == 0)
        ApplyNoticeLayout(line, window);
    return 1;
}

size_t ManifestTextLength(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0' && text[n] != '\x1A')
        ++n;
    return n;
}

int FetchUrlToBuffer(const char* url, char* buffer, size_t capacity) {
    EnsureCurlGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl)
        return 0;
    // The caller's buffer stays untouched unless the URL opens.
    std::string body(capacity, '\0');
    FetchState state{body.data(), capacity};
    SetTransferUrl(curl, url);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "MS");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnManifestBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnManifestProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    ApplyCommonHttpOptions(curl);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // An error page, a redirect that led nowhere, or a body that broke off is no
    // manifest: parsing it would record the installed version and offer Start as if
    // the update had run. Only our own stop at the capacity ends a transfer early
    // without failing it.
    if (status < 200 || status >= 300 || (rc != CURLE_OK && !state.full))
        return 0;
    std::memcpy(buffer, body.data(), state.used);
    buffer[state.used] = '\0';
    return 1;
}

int CheckForUpdates(CUpgrade& upgrade, INoticeLayout* layout, IPatchWindow* window) {
    char text[kManifestSize + 1] = {};
    if (!FetchUrlToBuffer(GameConfig.szManifestUrl, text, kManifestSize)) {
        platform::MessageBox("Can't connect to download server.", GameConfig.szCaption,
                             platform::kMbSystemModal);
        return 0;
    }

    ConfigBinRecord rec = GameConfig.cfgRecord;
    rec.field[0] = static_cast<int16_t>(static_cast<uint16_t>(GameConfig.nVersion));
    if (!WriteConfigRecord(rec)) {
        sleep(1);
        if (!WriteConfigRecord(rec)) {
            platform::MessageBox("Can't save patch information.(Config.bin)", GameConfig.szCaption,
                                 platform::kMbSystemModal);
            return 0;
        }
    }

    // A manifest saved by an editor that marks UTF-8 would otherwise lose its first
    // line: the mark hides the version number at its start.
    const char* body = text;
    if (std::strncmp(body, "\xEF\xBB\xBF", 3) == 0)
        body += 3;
    upgrade.nFileCount = 0;
    bool goOn = ForEachManifestLine(body, std::strlen(body), [&](const char* line, int notFirst) {
        return upgrade.ParseLine(line, GameConfig.nVersion, notFirst, layout) != 0;
    });
    if (!goOn) {
        if (window)
            window->EndDialog(0);
        return 0;
    }
    RemoveIfPresent("TEMP.txt");
    RemoveIfPresent("config.txt");
    RemoveIfPresent("update.dat");

    if (upgrade.bOverflow) {
        platform::MessageBox("Invalid patch list.(update1.htm)", GameConfig.szCaption,
                             platform::kMbSystemModal);
        return 0;
    }
    return 1;
}
