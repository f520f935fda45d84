/*
 * Checks how a locale becomes a language number, how a number becomes a display name, and how the
 * picker's rows map back to numbers. The list leaves out language 1, so a row index is the
 * language number minus 2. The list tests work on GameConfig and on Config.bin in a scratch
 * folder, with GameConfig reset before and after each.
 */
#include "config/language.h"

#include <gtest/gtest.h>

#include "config/gameconfig.h"
#include "tests/support/testsupport.h"

using testing_support::ScopedEnv;
using testing_support::ScratchInstallDir;

TEST(LanguageFromLocale, Table) {
    struct {
        const char* locale;
        int language;
    } cases[] = {
        {"en_US", 2}, {"ko_KR", 2},  // Korean is not offered
        {"pt_BR", 3}, {"pt_PT", 3}, {"zh_TW", 4}, {"zh_HK", 4}, {"zh_MO", 4}, {"zh_CN", 5},
        {"zh_SG", 5}, {"es_ES", 6}, {"es_MX", 6}, {"es_PR", 6},  // 0x500A, sublanguage 20
        {"es_US", 2},                                            // 0x540A, sublanguage 21
        {"tr_TR", 7}, {"pl_PL", 8}, {"de_DE", 2}, {"C", 2},
    };
    for (const auto& c : cases) {
        ScopedEnv env("LC_ALL", c.locale);
        EXPECT_EQ(LanguageFromLocale(), c.language) << c.locale;
    }
}

TEST(LanguageName, NamesAndOutOfRange) {
    EXPECT_STREQ(LanguageName(1), "한국어");
    EXPECT_STREQ(LanguageName(4), "中文 (繁體)");
    EXPECT_STREQ(LanguageName(8), "polski");
    EXPECT_STREQ(LanguageName(0), "SYSTEM");
    EXPECT_STREQ(LanguageName(9), "SYSTEM");
}

class LanguageListTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetGameConfig(); }
    void TearDown() override { ResetGameConfig(); }
    ScratchInstallDir dir_;
};

TEST_F(LanguageListTest, OrderSelectionAndSave) {
    GameConfig.nLanguage = 6;
    LanguageList list = BuildLanguageList();
    EXPECT_EQ(list.items, (std::vector<std::string>{"English", "Português", "中文 (繁體)",
                                                    "中文 (简体)", "Español", "Türkçe", "polski"}));
    // Language 6 is at row 6 - 2 = 4.
    EXPECT_EQ(list.selected, 4);

    ASSERT_EQ(SelectLanguageByIndex(1), 1);
    EXPECT_EQ(GameConfig.nLanguage, 3);
    // The language is the last two-byte field, at byte 30, low byte first. Comparing through to
    // the end also pins the file length at 32 bytes.
    EXPECT_EQ(dir_.Read("Config.bin").substr(30), std::string("\x03\x00", 2));
}

TEST_F(LanguageListTest, UnofferedLanguageShowsFirstItemAndStaysUntilPicked) {
    // Thirty zero bytes stand for the fields before the language.
    dir_.Write("Config.bin", std::string(30, '\0') + std::string("\x01\x00", 2));
    ASSERT_EQ(LoadGameConfig(), 1);
    EXPECT_EQ(GameConfig.nLanguage, 1);
    // Row 0 is display only: nLanguage is still 1 afterwards.
    EXPECT_EQ(BuildLanguageList().selected, 0);

    // No selection: saved unchanged.
    ASSERT_EQ(SelectLanguageByIndex(-1), 1);
    EXPECT_EQ(GameConfig.nLanguage, 1);
    EXPECT_EQ(dir_.Read("Config.bin").substr(30), std::string("\x01\x00", 2));

    // A slot past the end of the table names no language.
    ASSERT_EQ(SelectLanguageByIndex(8), 1);
    EXPECT_EQ(GameConfig.nLanguage, 1);

    // Row 6 is the last one and gives 6 + 2 = 8.
    ASSERT_EQ(SelectLanguageByIndex(6), 1);
    EXPECT_EQ(GameConfig.nLanguage, 8);
}
