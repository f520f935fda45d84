/*
 * Checks how locale names and the environment become numeric locale identifiers, how text of
 * unknown encoding becomes UTF-8, and what a message box writes when no handler is set. The last
 * part builds on the second: message text goes through the same decoding before it reaches
 * standard error. Environment variables and the message box handler are process-wide, so the tests
 * that change them put them back.
 */
#include <gtest/gtest.h>

#include "platform/locale.h"
#include "platform/msgbox.h"
#include "platform/textcodec.h"
#include "tests/support/testsupport.h"

using testing_support::ScopedEnv;

// An unknown country falls back to its language's default (es_XX gives 0x0C0A, like es_ES), an
// unknown language to 0x0409. What follows "." or "@" does not change the result.
TEST(Locale, NamesMapToLocaleIdentifiers) {
    struct {
        const char* name;
        uint32_t id;
    } cases[] = {
        {"ko_KR.UTF-8", 0x0412},
        {"pt_BR", 0x0416},
        {"pt_PT.ISO-8859-1", 0x0816},
        {"zh_TW.Big5", 0x0404},
        {"zh_HK", 0x0C04},
        {"zh_CN.GB18030", 0x0804},
        {"zh_SG", 0x1004},
        {"es_ES@euro", 0x0C0A},
        {"es_MX.UTF-8", 0x080A},
        {"tr_TR", 0x041F},
        {"pl_PL", 0x0415},
        {"en_US", 0x0409},
        {"es_US", 0x540A},
        {"es_XX", 0x0C0A},
        {"ko", 0x0412},
        {"C", 0x0409},
        {"POSIX", 0x0409},
        {"xx_YY", 0x0409},
        {"", 0x0409},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::LocaleIdFromName(c.name), c.id) << c.name;
}

TEST(Locale, EnvironmentOrder) {
    ScopedEnv all("LC_ALL", nullptr), msgs("LC_MESSAGES", "tr_TR.UTF-8"), lang("LANG", "pl_PL");
    EXPECT_EQ(platform::UserDefaultLocaleId(), 0x041Fu);
    {
        ScopedEnv all2("LC_ALL", "zh_TW.UTF-8");
        EXPECT_EQ(platform::UserDefaultLocaleId(), 0x0404u);
    }
    // The inner LC_ALL ended with its block; were it still set, zh_TW would win here. An empty
    // LC_MESSAGES counts as unset, so LANG's pl_PL decides.
    ScopedEnv msgs2("LC_MESSAGES", "");
    EXPECT_EQ(platform::UserDefaultLocaleId(), 0x0415u);
    ScopedEnv lang2("LANG", nullptr);
    EXPECT_EQ(platform::UserDefaultLocaleId(), 0x0409u);
}

TEST(TextCodec, Utf8StaysAndCodePage949IsDecoded) {
    EXPECT_EQ(platform::ToDisplayUtf8("plain"), "plain");
    EXPECT_EQ(platform::ToDisplayUtf8("한국어"), "한국어");
    // 0xC7 opens a two-byte UTF-8 sequence but 0xD1 cannot continue one, so the text is read as
    // code page 949: C7D1 and B1B9.
    EXPECT_EQ(platform::ToDisplayUtf8("\xC7\xD1\xB1\xB9 ok"), "한국 ok");
    // A byte that is no character in either encoding does not stop the rest.
    EXPECT_EQ(platform::ToDisplayUtf8("a\xFF"
                                      "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(TextCodec, IsValidUtf8RejectsMalformedSequences) {
    EXPECT_TRUE(platform::IsValidUtf8(""));
    EXPECT_TRUE(platform::IsValidUtf8("plain"));
    EXPECT_TRUE(platform::IsValidUtf8("한국어 \xF4\x8F\xBF\xBF"));  // U+10FFFF is the last
    EXPECT_FALSE(platform::IsValidUtf8("\xC7\xD1\xB1\xB9"));        // code page 949
    EXPECT_FALSE(platform::IsValidUtf8("\xC0\x80"));                // overlong NUL
    EXPECT_FALSE(platform::IsValidUtf8("\xED\xA0\x80"));            // surrogate
    // These bytes would decode to 0x110000, one more than the last code point accepted above.
    EXPECT_FALSE(platform::IsValidUtf8("\xF4\x90\x80\x80"));        // past U+10FFFF
    EXPECT_FALSE(platform::IsValidUtf8("ok\xE3\x81"));              // cut short
}

TEST(MessageBox, WithoutAHandlerItIsWrittenToStandardErrorAndAnswersItsFirstButton) {
    const platform::MessageBoxFn previous = platform::SetMessageBoxHandler(nullptr);
    testing::internal::CaptureStderr();
    const int yesNo = platform::MessageBox("\xC7\xD1\xB1\xB9", "Title", platform::kMbYesNo);
    const int ok = platform::MessageBox("text", "ERROR", platform::kMbOk);
    const std::string written = testing::internal::GetCapturedStderr();
    // Restored before the checks, so a failing one cannot leave later tests without their handler.
    platform::SetMessageBoxHandler(previous);
    EXPECT_EQ(yesNo, platform::kIdYes);
    EXPECT_EQ(ok, platform::kIdOk);
    EXPECT_EQ(written, "Title: 한국\nERROR: text\n");
}

TEST(MessageBox, OnATerminalEveryLineIsEscapedButTheLineBreaksStay) {
    const platform::MessageBoxFn previous = platform::SetMessageBoxHandler(nullptr);
    testing::internal::CaptureStderr();
    // "2" cannot be a trail byte, so only 0x9B is replaced and "2J" survives.
    platform::MessageBox(
        "Can't extract file: a.zip(\x1b]0;owned\x07x)\nentry \x9b"
        "2J: bad CRC",
        "ORV Launcher", platform::kMbOk);
    const std::string written = testing::internal::GetCapturedStderr();
    platform::SetMessageBoxHandler(previous);
    // The text is not UTF-8, so it is decoded as code page 949 first (0x9B there is a
    // lead byte without its trail); no control byte reaches the terminal either way.
    EXPECT_EQ(written,
              "ORV Launcher: Can't extract file: a.zip(\\x1b]0;owned\\x07x)\n"
              "entry \xEF\xBF\xBD"
              "2J: bad CRC\n");
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
}
