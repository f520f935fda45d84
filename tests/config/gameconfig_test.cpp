/*
 * Checks how the configuration store loads and saves its files, mostly by putting chosen bytes
 * into a scratch installation, calling LoadGameConfig and comparing the global GameConfig with
 * what is expected. Save tests go the other way: they load first, change GameConfig, call
 * SaveGameConfig and read the files back byte for byte. Because GameConfig is shared by the whole
 * process, the fixture resets it around a test, and loops over cases reset it again for each row.
 * The last tests make writing fail and check the error boxes, the return values and what stays on
 * disk and in memory.
 */
#include "config/gameconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/testhooks.h"
#include "tests/config/configtest.h"
#include "tests/support/configbin.h"
#include "tests/support/testsupport.h"

using testing_support::ConfigBytes;
using testing_support::MessageBoxRecorder;

// With no Config.bin present, loading writes one and then applies the load rules to it, so disk
// and memory differ on purpose. The server is stored as -1 but loaded as 0, and the language is
// stored as 0 but loaded as 3, taken from the fixture's pt_BR locale.
TEST_F(ConfigTest, NewConfigBinHasTheDefaultBytesAndLanguageFromLocale) {
    MessageBoxRecorder boxes;
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(dir_.Read("Config.bin"),
              ConfigBytes({10094, 7, 2, 100, 100, -1, 57, 2, 1, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(GameConfig.nVersion, 10094);
    EXPECT_EQ(GameConfig.nServerIndex, 0);
    EXPECT_EQ(GameConfig.bResolutionFlag, 1);
    EXPECT_EQ(GameConfig.nLevel, 1);
    EXPECT_EQ(GameConfig.nLanguage, 3);
    // The record kept in memory holds the language after the locale was applied, while field 15 in
    // the new file is still 0.
    EXPECT_EQ(GameConfig.cfgRecord.field[15], 3);
    EXPECT_EQ(std::string(GameConfig.szInstallDir), dir_.path() + "/");
    EXPECT_EQ(std::string(GameConfig.szCaption), "ORV Launcher");
    EXPECT_EQ(std::string(GameConfig.szBaseUrl), kBuiltInBaseUrl);
    EXPECT_EQ(std::string(GameConfig.szManifestUrl), std::string(kBuiltInBaseUrl) + "update1.htm");
    EXPECT_EQ(GameConfig.nMusicCount, 0);
}

// Each row overrides one or two fields of a plain record and names the one member to check.
// Together the rows show that similar fields follow different rules: demo 2 loads as 1, but
// resolution flag 2 and key type 2 load as 0. Level is held within 0 to 9, while sound volume has
// its negative values raised to 0 and 150 kept.
TEST_F(ConfigTest, LoadRulesOfEveryField) {
    struct Case {
        const char* what;
        // The array behind an initializer_list lives as long as `cases` here, because the rows are
        // brace-initialised in place. Building a Case elsewhere and copying it in would leave the
        // list dangling.
        std::initializer_list<std::pair<int, int>> fields;
        // A pointer to member lets one loop check different fields; it works only for members of
        // type int.
        int GameConfigState::*member;
        int expected;
    } cases[] = {
        {"version as stored", {{0, 10094}}, &GameConfigState::nVersion, 10094},
        {"version sign-extended", {{0, 0xFFFE}}, &GameConfigState::nVersion, -2},
        {"version 0x8000", {{0, 0x8000}}, &GameConfigState::nVersion, -32768},
        {"resolution 0", {{1, 0}}, &GameConfigState::nResolution, 2},
        {"resolution 11", {{1, 11}}, &GameConfigState::nResolution, 11},
        {"resolution -1", {{1, -1}}, &GameConfigState::nResolution, -1},
        {"effect 0", {{2, 0}}, &GameConfigState::nEffect, 2},
        {"effect 1", {{2, 1}}, &GameConfigState::nEffect, 1},
        {"sound volume -5", {{3, -5}}, &GameConfigState::nSoundVolume, 0},
        {"sound volume 150", {{3, 150}}, &GameConfigState::nSoundVolume, 150},
        {"music volume -1", {{4, -1}}, &GameConfigState::nMusicVolume, 0},
        {"server -1", {{5, -1}}, &GameConfigState::nServerIndex, 0},
        {"server 4", {{5, 4}}, &GameConfigState::nServerIndex, 4},
        {"bright 50", {{6, 50}}, &GameConfigState::nBright, 57},
        {"bright -1", {{6, -1}}, &GameConfigState::nBright, 57},
        {"bright 49", {{6, 49}}, &GameConfigState::nBright, 49},
        {"bright 51", {{6, 51}}, &GameConfigState::nBright, 51},
        {"bright 0", {{6, 0}}, &GameConfigState::nBright, 0},
        {"cursor 0", {{7, 0}}, &GameConfigState::nCursor, 2},
        {"cursor -3", {{7, -3}}, &GameConfigState::nCursor, 2},
        {"cursor 1", {{7, 1}}, &GameConfigState::nCursor, 1},
        {"demo 2", {{8, 2}}, &GameConfigState::bDemo, 1},
        {"demo -1", {{8, -1}}, &GameConfigState::bDemo, 0},
        {"windowed 2", {{9, 2}}, &GameConfigState::bWindowed, 1},
        {"resolution flag 1", {{10, 1}}, &GameConfigState::bResolutionFlag, 1},
        {"resolution flag 2", {{10, 2}}, &GameConfigState::bResolutionFlag, 0},
        {"flag forced by resolution 1", {{1, 1}, {10, 0}}, &GameConfigState::bResolutionFlag, 1},
        {"flag forced by resolution 6", {{1, 6}, {10, 2}}, &GameConfigState::bResolutionFlag, 1},
        {"flag not forced by 0->2", {{1, 0}, {10, 0}}, &GameConfigState::bResolutionFlag, 0},
        {"rotate 2", {{11, 2}}, &GameConfigState::bRotateReverse, 1},
        {"texture 2", {{12, 2}}, &GameConfigState::bUncompressedTexture, 1},
        {"texture 0", {{12, 0}}, &GameConfigState::bUncompressedTexture, 0},
        {"key type 1", {{13, 1}}, &GameConfigState::nKeyType, 1},
        {"key type 2", {{13, 2}}, &GameConfigState::nKeyType, 0},
        {"level -3", {{14, -3}}, &GameConfigState::nLevel, 0},
        {"level 12", {{14, 12}}, &GameConfigState::nLevel, 9},
        {"level 9", {{14, 9}}, &GameConfigState::nLevel, 9},
        {"language 1 kept", {{15, 1}}, &GameConfigState::nLanguage, 1},
        {"language 0 from locale", {{15, 0}}, &GameConfigState::nLanguage, 3},
        {"language 99 kept", {{15, 99}}, &GameConfigState::nLanguage, 99},
    };
    for (const auto& c : cases) {
        // Starts every row from the same state, so that a value left by the row before cannot make
        // this one pass.
        ResetGameConfig();
        dir_.Write("Config.bin", Record(c.fields));
        ASSERT_EQ(LoadGameConfig(), 1) << c.what;
        EXPECT_EQ(GameConfig.*c.member, c.expected) << c.what;
    }
}

// Three bytes are one whole field and the low half of the next: 0x2710 is 10000, and 05 with a
// missing high byte is 5. The other fields read as 0 and then go through the usual rules, so
// effect and cursor become 2, the language comes from the locale, and brightness stays 0 because 0
// is a valid value there.
TEST_F(ConfigTest, ShortConfigBinReadsMissingBytesAsZero) {
    dir_.Write("Config.bin", std::string("\x10\x27\x05", 3));  // 10000, then half a field
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_EQ(GameConfig.nVersion, 10000);
    EXPECT_EQ(GameConfig.nResolution, 5);
    EXPECT_EQ(GameConfig.nEffect, 2);
    EXPECT_EQ(GameConfig.nBright, 0);
    EXPECT_EQ(GameConfig.nCursor, 2);
    EXPECT_EQ(GameConfig.nLanguage, 3);
    // The file itself is left as it was until something saves.
    EXPECT_EQ(dir_.Read("Config.bin").size(), 3u);
}

TEST_F(ConfigTest, BytesAfterTheRecordAreIgnored) {
    dir_.Write("Config.bin", Record({{0, 12345}}) + "trailing");
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_EQ(GameConfig.nVersion, 12345);
}

// Brightness 50 is replaced in both directions, but by different values: loading turns it into 57,
// saving into 51. As 51 is kept on load, a saved 50 comes back as 51 and not as 57.
TEST_F(ConfigTest, BrightnessFiftyBothWays) {
    dir_.Write("Config.bin", Record({{6, 50}}));
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_EQ(GameConfig.nBright, 57);

    // 49 and 51 are the neighbours that must pass through unchanged, which shows that 50 alone is
    // singled out.
    for (int bright : {50, 49, 51}) {
        GameConfig.nBright = bright;
        ASSERT_EQ(SaveGameConfig(), 1);
        const int expected = bright == 50 ? 51 : bright;
        // Saving also changes the value in memory, so GameConfig and the file agree afterwards.
        EXPECT_EQ(GameConfig.nBright, expected);
        EXPECT_EQ(testing_support::ConfigRecord(dir_).field[6], expected);
    }
}

TEST_F(ConfigTest, SaveWritesEveryFieldCutTo16Bits) {
    ASSERT_EQ(LoadGameConfig(), 1);
    auto& c = GameConfig;
    c.nVersion = 70000;  // 70000 & 0xFFFF = 4464
    c.nResolution = 3;
    c.nEffect = 1;
    c.nSoundVolume = 10;
    c.nMusicVolume = 20;
    // Loading turns a negative server into 0, but saving does not: -1 reaches the file as it is.
    c.nServerIndex = -1;
    c.nBright = 30;
    c.nCursor = 1;
    c.bDemo = 0;
    c.bWindowed = 1;
    c.bResolutionFlag = 0;
    c.bRotateReverse = 1;
    c.bUncompressedTexture = 1;
    c.nKeyType = 1;
    c.nLevel = 5;
    c.nLanguage = 8;
    ASSERT_EQ(SaveGameConfig(), 1);
    EXPECT_EQ(dir_.Read("Config.bin"),
              ConfigBytes({4464, 3, 1, 10, 20, -1, 30, 1, 0, 1, 0, 1, 1, 1, 5, 8}));
    EXPECT_EQ(GameConfig.cfgRecord.field[0], 4464);
    EXPECT_EQ(GameConfig.cfgRecord.field[5], -1);
}

// Writes a record without going through GameConfig, so none of the load or save rules touch it.
// The zeros in resolution, effect and cursor, which loading would replace by 2, must arrive on
// disk as zeros.
TEST_F(ConfigTest, WriteConfigRecordIsExact) {
    ConfigBinRecord rec{};
    rec.field[0] = -2;
    rec.field[15] = 0x1234;
    ASSERT_EQ(WriteConfigRecord(rec), 1);
    EXPECT_EQ(dir_.Read("Config.bin"),
              ConfigBytes({-2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1234}));
}

// Settings.txt: line 1's first word is the base URL; every line fills the next slot.
TEST_F(ConfigTest, SettingsBaseUrlAndSlots) {
    const std::string builtIn = kBuiltInBaseUrl;
    std::string thirtyPlus;
    // Ten lines more than there are slots, so the row that uses them shows that reading stops
    // after slot 29 without running past the end.
    for (int i = 1; i <= 40; ++i)
        thirtyPlus += "l" + std::to_string(i) + "\n";
    // The first line has leading blanks and a second word. Only its first word becomes the URL,
    // yet slot 0 keeps the whole line, blanks included, without its CR LF.
    std::string twentyThree = "  http://w.example/update_regular6/ second word\r\n";
    for (int line = 2; line <= 23; ++line)
        twentyThree += "line " + std::to_string(line) + "\r\n";
    // The limit applies to the URL with "update1.htm" (11 characters) added. 244 + 11 = 255 fits
    // and 246 + 11 = 257 does not. The last row sits right on the edge: 244 characters without a
    // final '/' become 245 with it, and 245 + 11 = 256 is already too long.
    const std::string longUrl = "http://h/" + std::string(236, 'a') + "/";  // 246 characters
    const std::string fitUrl = "http://h/" + std::string(234, 'a') + "/";   // 244: just fits
    struct Case {
        const char* what;
        // A std::string and not a C string, because one row has a NUL in the middle and gives its
        // length of 24 explicitly.
        std::string bytes;
        std::string baseUrl;
        std::string manifestUrl;
        // Pairs of slot and expected text. Slots count from 0, so line n lands in slot n - 1 as
        // long as no earlier line is too long. A line of 300 characters takes two slots, 254
        // characters and then 46, and moves every later line down by one.
        std::vector<std::pair<int, std::string>> slots;
    } cases[] = {
        {"first word, slots by line",
         twentyThree,
         "http://w.example/update_regular6/",
         "http://w.example/update_regular6/update1.htm",
         {{0, "  http://w.example/update_regular6/ second word"},
          {kSlotVersionCaption, "line 13"},
          {kSlotCantSaveConfig, "line 23"},
          {23, ""}}},
        {"ASCII white space of every kind around the word",
         "\t\v\fhttp://t/update_regular6/\tx\n",
         "http://t/update_regular6/",
         "http://t/update_regular6/update1.htm",
         {}},
        // Bytes of a code page are no white space, whatever the locale says.
        {"code-page bytes belong to the word",
         "http://k/update_regular6/\xA0\x85x y\n",
         "http://k/update_regular6/\xA0\x85x/",
         "http://k/update_regular6/\xA0\x85x/update1.htm",
         {}},
        {"blank first line keeps the built-in URL; blank lines do not stop",
         "   \nsecond\n\nfourth\n",
         builtIn,
         builtIn + "update1.htm",
         {{1, "second"}, {2, ""}, {3, "fourth"}}},
        {"long line continues in the next slot",
         "url\n" + std::string(300, 'x') + "\nafter\n",
         "url",
         "urlupdate1.htm",
         {{1, std::string(254, 'x')}, {2, std::string(46, 'x')}, {3, "after"}}},
        {"an empty read stops",
         std::string("url\nsecond\n\0hidden\nmore\n", 24),
         "url",
         "urlupdate1.htm",
         {{1, "second"}, {2, ""}, {3, ""}}},
        {"thirty slots at most", thirtyPlus, "l1", "l1update1.htm", {{29, "l30"}}},
        {"a URL too long for the manifest's name leaves none", longUrl + "\n", "", "", {}},
        {"a URL that just fits", fitUrl + "\n", fitUrl, fitUrl + "update1.htm", {}},
        // A folder is named with or without its last '/', as a mirror's may be.
        {"a folder without its last '/' gets one",
         "http://w.example/update_regular6 regular\n",
         "http://w.example/update_regular6/",
         "http://w.example/update_regular6/update1.htm",
         {}},
        {"a server's root without its '/' gets one",
         "https://w.example:8080\n",
         "https://w.example:8080/",
         "https://w.example:8080/update1.htm",
         {}},
        {"a query is taken as written",
         "http://w.example/get.php?f=\n",
         "http://w.example/get.php?f=",
         "http://w.example/get.php?f=update1.htm",
         {}},
        {"the added '/' counts towards the length",
         fitUrl.substr(0, fitUrl.size() - 1) + "a\n",
         "",
         "",
         {}},
    };
    for (const auto& c : cases) {
        ResetGameConfig();
        // The odd capitals are deliberate: the file must be found whatever the case of its name.
        dir_.Write("settings.TXT", c.bytes);
        ASSERT_EQ(LoadGameConfig(), 1) << c.what;
        EXPECT_EQ(std::string(GameConfig.szBaseUrl), c.baseUrl) << c.what;
        EXPECT_EQ(std::string(GameConfig.szManifestUrl), c.manifestUrl) << c.what;
        for (const auto& [slot, text] : c.slots)
            EXPECT_EQ(std::string(GameConfig.szSettingsLines[slot]), text) << c.what << " " << slot;
    }
}

// The file starts at a fixed column, after 17 characters, while the name is the line's first word
// and may run past that column. A 20-letter name therefore overlaps: the name is kept whole, and
// the file begins with its last three letters, "rst". A blank line still counts as an entry, with
// both parts empty, and a line of exactly 17 characters has no file.
TEST_F(ConfigTest, ListFilesFixedColumns) {
    dir_.Write("Music.txt",
               "abc\r\n"
               "town             /music/town.mp3\r\n"
               "\r\n"
               "abcdefghijklmnopqrst /x/y.mp3\n"
               "exactly17chars..x\n");
    dir_.Write("Sound.txt", "hit              C:\\wav\\hit.wav\n");
    ASSERT_EQ(LoadGameConfig(), 1);
    ASSERT_EQ(GameConfig.nMusicCount, 5);
    EXPECT_STREQ(GameConfig.szMusicName[0], "abc");
    EXPECT_STREQ(GameConfig.szMusicFile[0], "");
    EXPECT_STREQ(GameConfig.szMusicName[1], "town");
    EXPECT_STREQ(GameConfig.szMusicFile[1], "/music/town.mp3");
    EXPECT_STREQ(GameConfig.szMusicName[2], "");
    EXPECT_STREQ(GameConfig.szMusicFile[2], "");
    EXPECT_STREQ(GameConfig.szMusicName[3], "abcdefghijklmnopqrst");
    EXPECT_STREQ(GameConfig.szMusicFile[3], "rst /x/y.mp3");
    EXPECT_STREQ(GameConfig.szMusicFile[4], "");
    ASSERT_EQ(GameConfig.nSoundCount, 1);
    EXPECT_STREQ(GameConfig.szSoundFile[0], "C:\\wav\\hit.wav");
}

TEST_F(ConfigTest, ListFilesHoldSixteenEntriesAndDropLinesTooLongToHold) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        // The overlong line goes in just before m2, so that keeping it, or any part of it as an
        // entry, would shift the entries checked below.
        if (i == 2)
            text += "long             /" + std::string(300, 'p') + "\n";
        // Pads each name to 16 characters and adds one space, so that the path starts at the fixed
        // column: "m7" gets 14 blanks, "m12" gets 13.
        text += "m" + std::to_string(i) + std::string(16 - 1 - std::to_string(i).size(), ' ') +
                " /f" + std::to_string(i) + "\n";
    }
    dir_.Write("Music.txt", text);
    ASSERT_EQ(LoadGameConfig(), 1);
    ASSERT_EQ(GameConfig.nMusicCount, 16);
    // Unlike a long line in Settings.txt, which continues in the next slot, a long list line is
    // dropped whole and takes no entry. So m2 is still entry 2, and m15 is the sixteenth and last.
    EXPECT_STREQ(GameConfig.szMusicName[2], "m2");
    EXPECT_STREQ(GameConfig.szMusicFile[15], "/f15");
}

// A sound list alone is ignored. Tests that want sounds loaded must write a Music.txt too, even if
// it is empty.
TEST_F(ConfigTest, SoundListIsNotReadWithoutMusicList) {
    dir_.Write("Sound.txt", "hit              /hit.wav\n");
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_EQ(GameConfig.nSoundCount, 0);
}

TEST_F(ConfigTest, ListsRoundTripWithCrLfOnDisk) {
    ASSERT_EQ(LoadGameConfig(), 1);
    // Sixteen characters is the longest name that still leaves a blank before the file's column.
    // The file's path has blanks of its own, which must survive because the file is the rest of
    // the line.
    std::snprintf(GameConfig.szMusicName[0], kTextSize, "sixteen_chars_16");
    std::snprintf(GameConfig.szMusicFile[0], kTextSize, "/home/p/My Music/a b.mp3");
    std::snprintf(GameConfig.szMusicName[1], kTextSize, "x");
    std::snprintf(GameConfig.szMusicFile[1], kTextSize, "/m.mp3");
    GameConfig.nMusicCount = 2;
    std::snprintf(GameConfig.szSoundName[0], kTextSize, "hit");
    std::snprintf(GameConfig.szSoundFile[0], kTextSize, "/s/hit.wav");
    GameConfig.nSoundCount = 1;
    ASSERT_EQ(SaveGameConfig(), 1);
    EXPECT_EQ(dir_.Read("Music.txt"),
              "sixteen_chars_16 /home/p/My Music/a b.mp3\r\n"
              "x                /m.mp3\r\n");
    EXPECT_EQ(dir_.Read("sound.txt"), "hit              /s/hit.wav\r\n");

    // Clears memory, so that the values checked next can only have come from the files just
    // written.
    ResetGameConfig();
    ASSERT_EQ(LoadGameConfig(), 1);
    ASSERT_EQ(GameConfig.nMusicCount, 2);
    EXPECT_STREQ(GameConfig.szMusicName[0], "sixteen_chars_16");
    EXPECT_STREQ(GameConfig.szMusicFile[0], "/home/p/My Music/a b.mp3");
    EXPECT_STREQ(GameConfig.szMusicName[1], "x");
    EXPECT_STREQ(GameConfig.szMusicFile[1], "/m.mp3");
    ASSERT_EQ(GameConfig.nSoundCount, 1);
    EXPECT_STREQ(GameConfig.szSoundFile[0], "/s/hit.wav");
}

TEST_F(ConfigTest, NamesInTheInstallDirectoryIgnoreCase) {
    // A lower-case config.bin is the game's Config.bin: read, then rewritten in place.
    dir_.Write("config.bin", Record({{0, 11000}}));
    // An empty music list is enough for Sound.txt to be read.
    dir_.Write("Music.txt", "");
    dir_.Write("Sound.txt", "old              /old.wav\n");
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_EQ(GameConfig.nVersion, 11000);
    EXPECT_EQ(GameConfig.nSoundCount, 1);
    GameConfig.nVersion = 11001;
    ASSERT_EQ(SaveGameConfig(), 1);
    // The save kept the names already on disk. A second Config.bin or sound.txt beside them would
    // show up in this list.
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"Music.txt", "Sound.txt", "config.bin"}));
    EXPECT_EQ(testing_support::ConfigVersion(dir_), 11001);
    // The entry is unchanged, but the line end became CR LF: saving writes the list anew from
    // memory.
    EXPECT_EQ(dir_.Read("Sound.txt"), "old              /old.wav\r\n");
}

// Uses no fixture, since it needs an installation directory that cannot be written and not a
// scratch one. Loading fails here because the missing Config.bin cannot be created.
TEST(ConfigUnwritable, BothErrorBoxesAndTheirResults) {
    // Nobody, root included, can create files here.
    ResetGameConfig();
    platform::SetInstallDirOverride("/proc/self");
    {
        MessageBoxRecorder boxes;
        EXPECT_EQ(LoadGameConfig(), 0);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text, "Can't read Config.bin");
        EXPECT_EQ(boxes.boxes()[0].title, "ERROR");
        EXPECT_EQ(boxes.boxes()[0].flags, platform::kMbOk);
    }
    {
        MessageBoxRecorder boxes;
        GameConfig.nBright = 50;
        EXPECT_EQ(SaveGameConfig(), 0);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text, "Can't generate Config.bin file");
        EXPECT_EQ(boxes.boxes()[0].title, "ERROR");
        EXPECT_EQ(boxes.boxes()[0].flags, platform::kMbOk);
        // A failed save must not apply its change from 50 to 51 in memory: the value is adjusted
        // only when the record was written.
        EXPECT_EQ(GameConfig.nBright, 50);
    }
    platform::SetInstallDirOverride("");
    ResetGameConfig();
}

TEST_F(ConfigTest, AFailedSaveLeavesTheOldConfigBinAndNoListWritten) {
    dir_.Write("Config.bin", Record({{0, 10500}}));
    dir_.Write("Music.txt", "keep             /keep.mp3\n");
    ASSERT_EQ(LoadGameConfig(), 1);
    const std::string before = dir_.Read("Config.bin");
    GameConfig.nVersion = 10600;
    // With no entries, a save that reached the lists would empty Music.txt, so finding its old
    // line afterwards shows that the record's failure ended the save first.
    GameConfig.nMusicCount = 0;
    MessageBoxRecorder boxes;
    platform::SetAtomicWriteFailureAfter(16);  // the disk fills halfway through the record
    EXPECT_EQ(SaveGameConfig(), 0);
    // Lifted before the first ASSERT, which could leave the test early and let the failure spill
    // into later tests.
    platform::SetAtomicWriteFailureAfter(-1);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Can't generate Config.bin file");
    EXPECT_EQ(dir_.Read("Config.bin"), before);
    EXPECT_EQ(dir_.Read("Music.txt"), "keep             /keep.mp3\n");
    // The exact list also shows that neither a half-written temporary file nor a new sound.txt was
    // left behind.
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"Config.bin", "Music.txt"}));
}
