// The settings the launcher shares with the game: Config.bin, Settings.txt and the
// music and sound-effect lists, held in one process-wide state.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

constexpr int kTextSize = 256;
constexpr int kSettingsLineCount = 30;
constexpr int kMaxListEntries = 16;
constexpr int kOfferedLanguageSlots = 10;

// Settings.txt slots with a meaning (line number - 1).
enum SettingsSlot {
    kSlotBaseUrl = 0,
    kSlotVersionCaption = 12,
    kSlotNoSoundSelected = 19,
    kSlotNoMusicSelected = 20,
    kSlotCantSaveConfig = 22,
};

// Exact image of Config.bin: 16 little-endian signed 16-bit fields, nothing else.
struct ConfigBinRecord {
    int16_t field[16];
};
static_assert(sizeof(ConfigBinRecord) == 32);

struct GameConfigState {
    char szInstallDir[kTextSize];
    char szBaseUrl[kTextSize];
    char szManifestUrl[kTextSize];
    char szCaption[kTextSize];

    int nVersion;
    int nServerIndex;
    int nLanguage;

    int nResolution;
    int nEffect;
    int nSoundVolume;
    int nMusicVolume;
    int nBright;
    int nCursor;
    int bDemo;
    int bWindowed;
    int bResolutionFlag;
    int bRotateReverse;
    int bUncompressedTexture;
    int nKeyType;
    int nLevel;

    ConfigBinRecord cfgRecord;

    char szSettingsLines[kSettingsLineCount][kTextSize];

    char szMusicName[kMaxListEntries][kTextSize];
    char szMusicFile[kMaxListEntries][kTextSize];
    int nMusicCount;
    char szSoundName[kMaxListEntries][kTextSize];
    char szSoundFile[kMaxListEntries][kTextSize];
    int nSoundCount;
};

extern GameConfigState GameConfig;

// Languages this build offers, in the order of the language list; ends at the first 0.
extern const int g_aOfferedLanguages[kOfferedLanguageSlots];

// The built-in base URL of the update server (a build setting).
extern const char* const kBuiltInBaseUrl;

// Both show their message box on failure and return 0; the Try forms show none and
// say why instead. Every save takes the installation lock (platform/installlock.h);
// a save that cannot get it fails as a failed write does, leaving the old files.
int LoadGameConfig();
int SaveGameConfig();
platform::Status TryLoadGameConfig();
platform::Status TrySaveGameConfig();
// TryLoadGameConfig for work that writes no settings (the pre-load of the next
// update): a missing Config.bin is an error, never made.
platform::Status TryReadGameConfig();
// Reads Config.bin's record again, and the settings it holds, into GameConfig:
// what another run recorded while this one waited for the installation lock.
platform::Status ReloadConfigRecord();
int LanguageFromLocale();
int GetInstallDir(char buffer[kTextSize]);
void EnterInstallDir();

// Byte-exact Config.bin image helpers (little-endian on disk whatever the host).
void ConfigRecordToBytes(const ConfigBinRecord& rec, unsigned char out[32]);
void ConfigRecordFromBytes(const unsigned char* in, int size, ConfigBinRecord& rec);

// Reads the record of Config.bin (by default; a regular file only) as LoadGameConfig
// does: a shorter file reads as if padded with zero bytes, bytes after the 32nd
// are ignored.
platform::Expected<ConfigBinRecord> ReadConfigRecord(std::string_view name = "Config.bin");

// Writes `rec` to Config.bin, replacing the old file atomically, under the
// installation lock.
platform::Status StoreConfigRecord(const ConfigBinRecord& rec);
int WriteConfigRecord(const ConfigBinRecord& rec);  // 1 on success

// Puts GameConfig back into its process-start state (tests, tools).
void ResetGameConfig();
