#include "config/gameconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/installlock.h"
#include "platform/locale.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "platform/wholefile.h"

#include <unistd.h>

const char* const kBuiltInBaseUrl = ORV_BASE_URL;

const int g_aOfferedLanguages[kOfferedLanguageSlots] = {2, 3, 4, 5, 6, 7, 8, 0, 0, 0};

namespace {

constexpr char kConfigBin[] = "Config.bin";
constexpr int kLineBuffer = 255;  // one read takes at most 254 characters

// Field values of a newly created Config.bin.
constexpr ConfigBinRecord kNewFileRecord = {
    {10094, 7, 2, 100, 100, -1, 57, 2, 1, 0, 1, 0, 0, 0, 1, 0}};

void CopyText(char (&dst)[kTextSize], const char* src) {
    std::snprintf(dst, kTextSize, "%s", src);
}

GameConfigState MakeInitialState() {
    GameConfigState s;
    std::memset(&s, 0, sizeof s);
    CopyText(s.szBaseUrl, kBuiltInBaseUrl);
    std::snprintf(s.szManifestUrl, kTextSize, "%supdate1.htm", s.szBaseUrl);
    CopyText(s.szCaption, "ORV Launcher");
    return s;
}

// First white-space-delimited word of `line` (empty if none).
std::string FirstWord(const char* line) {
    const char* p = line;
    while (*p && platform::IsAsciiSpace(*p))
        ++p;
    const char* q = p;
    while (*q && !platform::IsAsciiSpace(*q))
        ++q;
    return std::string(p, q);
}

void StripFinalLf(char* line) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
}

// True when the read stopped in the middle of a physical line (it had no room for
// the rest). The rest of that line is consumed.
bool SkipRestOfLongLine(const char* line, FILE* f) {
    size_t n = std::strlen(line);
    if (n < kLineBuffer - 1 || line[n - 1] == '\n')
        return false;
    int c = getc(f);
    if (c == EOF)
        return false;
    ungetc(c, f);
    char rest[kLineBuffer];
    while (platform::TextGets(rest, sizeof rest, f)) {
        size_t m = std::strlen(rest);
        if (m > 0 && rest[m - 1] == '\n')
            break;
    }
    return true;
}

void ReadSettings() {
    FILE* f = platform::OpenFile("Settings.txt", "rt");
    if (!f)
        return;
    char line[kLineBuffer];
    // Lines after the last slot have no use and are not read.
    for (int slot = 0; slot < kSettingsLineCount; ++slot) {
        if (!platform::TextGets(line, sizeof line, f) || line[0] == '\0')
            break;
        StripFinalLf(line);
        CopyText(GameConfig.szSettingsLines[slot], line);
    }
    std::fclose(f);
}

void ApplyBaseUrl() {
    std::string word = FirstWord(GameConfig.szSettingsLines[kSlotBaseUrl]);
    // A base URL names a folder, as a mirror's does: file names are appended to
    // it, so a folder written without its last '/' gets one. One with a query
    // names its files by an argument and is taken as written.
    if (word.find("://") != std::string::npos && word.back() != '/' &&
        word.find('?') == std::string::npos)
        word += '/';
    if (!word.empty()) {
        if (word.size() + std::strlen("update1.htm") < kTextSize) {
            CopyText(GameConfig.szBaseUrl, word.c_str());
        } else {
            // A cut URL would point at some other server; leave no URL so that the
            // manifest fetch fails visibly instead.
            GameConfig.szBaseUrl[0] = '\0';
            GameConfig.szManifestUrl[0] = '\0';
            return;
        }
    }
    std::snprintf(GameConfig.szManifestUrl, kTextSize, "%supdate1.htm", GameConfig.szBaseUrl);
}

// Reads one list file; returns false if it could not be opened.
bool ReadList(const char* name, char (*names)[kTextSize], char (*files)[kTextSize], int& count) {
    FILE* f = platform::OpenFile(name, "rt");
    if (!f)
        return false;
    count = 0;
    char line[kLineBuffer];
    while (count < kMaxListEntries) {
        if (!platform::TextGets(line, sizeof line, f) || line[0] == '\0')
            break;
        // A line too long for an entry is dropped whole rather than split into two
        // entries that the next save would write back as garbage.
        if (SkipRestOfLongLine(line, f))
            continue;
        StripFinalLf(line);
        CopyText(names[count], FirstWord(line).c_str());
        CopyText(files[count], std::strlen(line) > 17 ? line + 17 : "");
        ++count;
    }
    std::fclose(f);
    return true;
}

// Writes one list file; why not, if it could not be written (the old file stays).
platform::Status WriteList(const char* name, const char (*names)[kTextSize],
                           const char (*files)[kTextSize], int count) {
    // Text mode: every line ends in CR LF.
    std::string text;
    for (int i = 0; i < count && i < kMaxListEntries; ++i) {
        char line[2 * kTextSize + 24];
        std::snprintf(line, sizeof line, "%-16s %s\r\n", names[i], files[i]);
        text += line;
    }
    if (platform::HoldsAlready(name, text))
        return {};
    platform::AtomicFile out;
    if (!out.Open(name) || !out.Write(text) || !out.Commit())
        return out.error();
    return {};
}

// Fills `rec` from the first 32 bytes of `f`; a read error leaves what was read.
platform::Status ReadRecordFrom(FILE* f, ConfigBinRecord& rec) {
    unsigned char bytes[32];
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    const int err = errno;
    ConfigRecordFromBytes(bytes, static_cast<int>(got), rec);
    if (std::ferror(f))
        return platform::Error::FromErrno(err, std::string("reading ") + kConfigBin);
    return {};
}

// The reason goes to the run log; the boxes keep their texts.
void LogFailure(const char* what, const platform::Error& e) {
    platform::Log("%s: %s", what, e.Message().c_str());
}

void SetInstallDirText() {
    char dir[kTextSize];
    GetInstallDir(dir);
    std::snprintf(GameConfig.szInstallDir, kTextSize, "%s/", dir);
}

int ShowError(const char* text) {
    platform::MessageBox(text, "ERROR", platform::kMbOk);
    return 0;
}

}  // namespace

GameConfigState GameConfig = MakeInitialState();

void ResetGameConfig() {
    GameConfig = MakeInitialState();
}

void ConfigRecordToBytes(const ConfigBinRecord& rec, unsigned char out[32]) {
    for (int i = 0; i < 16; ++i) {
        uint16_t v = static_cast<uint16_t>(rec.field[i]);
        out[2 * i] = static_cast<unsigned char>(v & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

void ConfigRecordFromBytes(const unsigned char* in, int size, ConfigBinRecord& rec) {
    std::memset(&rec, 0, sizeof rec);
    for (int i = 0; i < 16; ++i) {
        unsigned lo = 2 * i < size ? in[2 * i] : 0;
        unsigned hi = 2 * i + 1 < size ? in[2 * i + 1] : 0;
        rec.field[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
}

platform::Expected<ConfigBinRecord> ReadConfigRecord(std::string_view name) {
    platform::Expected<FILE*> f = platform::OpenRegularFile(name, "rb");
    if (!f)
        return std::move(f).error();
    ConfigBinRecord rec;
    platform::Status read = ReadRecordFrom(*f, rec);
    std::fclose(*f);
    if (!read)
        return std::move(read).error();
    return rec;
}

platform::Status StoreConfigRecord(const ConfigBinRecord& rec) {
    auto lock = platform::InstallLock::Acquire(platform::ProgramBaseName());
    if (!lock)
        return std::move(lock).error().In(std::string("writing ") + kConfigBin);
    unsigned char bytes[32];
    ConfigRecordToBytes(rec, bytes);
    const std::string_view record(reinterpret_cast<const char*>(bytes), sizeof bytes);
    if (platform::HoldsAlready(kConfigBin, record))
        return {};
    platform::AtomicFile out;
    if (!out.Open(kConfigBin) || !out.Write(record) || !out.Commit())
        return out.error();
    return {};
}

int WriteConfigRecord(const ConfigBinRecord& rec) {
    platform::Status stored = StoreConfigRecord(rec);
    if (!stored)
        LogFailure("Config.bin not written", stored.error());
    return stored ? 1 : 0;
}

int GetInstallDir(char buffer[kTextSize]) {
    std::string dir = platform::InstallDirectory();
    // A directory that does not fit is named relative to itself: every file is
    // opened relative to the current directory, which EnterInstallDir sets from the
    // full path, so "." keeps the launcher working where a cut path would not.
    std::snprintf(buffer, kTextSize, "%s", dir.size() < kTextSize - 1 ? dir.c_str() : ".");
    return 1;
}

void EnterInstallDir() {
    if (chdir(platform::InstallDirectory().c_str()) != 0) {
        // Nothing to report here; the following file operations fail and say so.
    }
}

int LanguageFromLocale() {
    const int fallback = g_aOfferedLanguages[0];
    const unsigned lcid = platform::UserDefaultLocaleId();
    int mapped = fallback;
    switch (lcid) {
        case 0x0412:
        case 0x0812:
            mapped = 1;
            break;
        case 0x0416:
        case 0x0816:
            mapped = 3;
            break;
        case 0x0404:
        case 0x0C04:
        case 0x1404:
            mapped = 4;
            break;
        case 0x0804:
        case 0x1004:
            mapped = 5;
            break;
        case 0x041F:
            mapped = 7;
            break;
        case 0x0415:
            mapped = 8;
            break;
        default:
            // Spanish: primary language 0x0A with sublanguages 1 to 20.
            if ((lcid & 0x3FF) == 0x0A && (lcid >> 10) >= 1 && (lcid >> 10) <= 20 && lcid <= 0xFFFF)
                mapped = 6;
            break;
    }
    for (int i = 0; i < kOfferedLanguageSlots && g_aOfferedLanguages[i] != 0; ++i) {
        if (g_aOfferedLanguages[i] == mapped)
            return mapped;
    }
    return fallback;
}

namespace {

// The settings held in the record; a record without a language gets the
// locale's (and keeps it, for the next save).
void ApplyConfigRecord(ConfigBinRecord& rec) {
    auto& c = GameConfig;
    const int16_t* v = rec.field;
    c.nVersion = v[0];
    c.nResolution = v[1] == 0 ? 2 : v[1];
    c.nEffect = v[2] == 0 ? 2 : v[2];
    c.nSoundVolume = v[3] < 0 ? 0 : v[3];
    c.nMusicVolume = v[4] < 0 ? 0 : v[4];
    c.nServerIndex = v[5] < 0 ? 0 : v[5];
    c.nBright = (v[6] < 0 || v[6] == 50) ? 57 : v[6];
    c.nCursor = v[7] <= 0 ? 2 : v[7];
    c.bDemo = v[8] > 0 ? 1 : 0;
    c.bWindowed = v[9] > 0 ? 1 : 0;
    c.bResolutionFlag = v[10] == 1 ? 1 : 0;
    if (c.nResolution == 1 || c.nResolution == 6)
        c.bResolutionFlag = 1;
    c.bRotateReverse = v[11] > 0 ? 1 : 0;
    c.bUncompressedTexture = v[12] > 0 ? 1 : 0;
    c.nKeyType = v[13] == 1 ? 1 : 0;
    c.nLevel = v[14] < 0 ? 0 : (v[14] > 9 ? 9 : v[14]);
    if (v[15] == 0) {
        c.nLanguage = LanguageFromLocale();
        rec.field[15] = static_cast<int16_t>(c.nLanguage);
    } else {
        c.nLanguage = v[15];
    }
}

}  // namespace

platform::Status ReloadConfigRecord() {
    ConfigBinRecord rec;
    auto f = platform::OpenRegularFile(kConfigBin, "rb");
    if (!f)
        return std::move(f).error();
    platform::Status read = ReadRecordFrom(*f, rec);
    std::fclose(*f);
    if (!read)
        return read;
    GameConfig.cfgRecord = rec;
    ApplyConfigRecord(GameConfig.cfgRecord);
    return {};
}

namespace {

// `mayCreate`: a missing Config.bin is made with the new file's settings.
platform::Status LoadConfig(bool mayCreate) {
    SetInstallDirText();
    EnterInstallDir();

    ReadSettings();
    ApplyBaseUrl();

    ConfigBinRecord& rec = GameConfig.cfgRecord;
    platform::Expected<FILE*> f = platform::OpenRegularFile(kConfigBin, "rb");
    if (!f && !mayCreate)
        return std::move(f).error();
    if (!f) {
        rec = kNewFileRecord;
        // A failure shows up as the read below failing; its reason is the better one.
        platform::Status created = StoreConfigRecord(rec);
        f = platform::OpenRegularFile(kConfigBin, "rb");
        if (!f)
            return created ? std::move(f).error() : std::move(created).error();
    }
    // The game reads what it can of the file too: a read error is no failure here.
    platform::Status read = ReadRecordFrom(*f, rec);
    std::fclose(*f);
    if (!read)
        LogFailure("Config.bin", read.error());
    ApplyConfigRecord(rec);

    auto& c = GameConfig;
    if (!ReadList("Music.txt", c.szMusicName, c.szMusicFile, c.nMusicCount))
        return {};
    ReadList("Sound.txt", c.szSoundName, c.szSoundFile, c.nSoundCount);
    return {};
}

}  // namespace

platform::Status TryLoadGameConfig() {
    return LoadConfig(true);
}

platform::Status TryReadGameConfig() {
    return LoadConfig(false);
}

int LoadGameConfig() {
    platform::Status loaded = TryLoadGameConfig();
    if (!loaded) {
        LogFailure("Config.bin not read", loaded.error());
        return ShowError("Can't read Config.bin");
    }
    return 1;
}

platform::Status TrySaveGameConfig() {
    SetInstallDirText();
    EnterInstallDir();

    // One lock for the record and both lists: another run sees all of a save or none.
    auto lock = platform::InstallLock::Acquire(platform::ProgramBaseName());
    if (!lock)
        return std::move(lock).error().In(std::string("writing ") + kConfigBin);

    auto& c = GameConfig;
    const int bright = c.nBright == 50 ? 51 : c.nBright;
    const int values[16] = {c.nVersion,
                            c.nResolution,
                            c.nEffect,
                            c.nSoundVolume,
                            c.nMusicVolume,
                            c.nServerIndex,
                            bright,
                            c.nCursor,
                            c.bDemo,
                            c.bWindowed,
                            c.bResolutionFlag,
                            c.bRotateReverse,
                            c.bUncompressedTexture,
                            c.nKeyType,
                            c.nLevel,
                            c.nLanguage};
    ConfigBinRecord rec;
    for (int i = 0; i < 16; ++i)
        rec.field[i] = static_cast<int16_t>(static_cast<uint16_t>(values[i]));
    // A write that did not reach the disk is a failed save: the old file stays.
    if (platform::Status stored = StoreConfigRecord(rec); !stored)
        return stored;
    c.nBright = bright;
    c.cfgRecord = rec;

    // The lists are written as far as they can be; their failures are no failed save.
    platform::Status listed = WriteList("Music.txt", c.szMusicName, c.szMusicFile, c.nMusicCount);
    if (listed)
        listed = WriteList("sound.txt", c.szSoundName, c.szSoundFile, c.nSoundCount);
    if (!listed)
        LogFailure("list not written", listed.error());
    return {};
}

int SaveGameConfig() {
    platform::Status saved = TrySaveGameConfig();
    if (!saved) {
        LogFailure("Config.bin not written", saved.error());
        return ShowError("Can't generate Config.bin file");
    }
    return 1;
}
