/*
 * Checks how a failure becomes text and how text reaches the log. An Error turns an errno into a
 * kind, a code and a one-line message, and Expected and Status carry either success or such an
 * Error. Printable escapes bytes that could act on a terminal or break a line, and the log tests
 * look for the same escapes in the file. Those tests point the installation directory at a scratch
 * one before LogBegin and reset it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "tests/support/testsupport.h"

using platform::Error;
using testing_support::ScratchInstallDir;

namespace {

TEST(ErrorTest, ErrnoKindsAndContextReadAsOneLine) {
    struct Row {
        int err;
        Error::Kind kind;
    } rows[] = {{ENOSPC, Error::Kind::kNoSpace},
                {EDQUOT, Error::Kind::kNoSpace},
                {ENOMEM, Error::Kind::kOutOfMemory},
                {EACCES, Error::Kind::kIo}};
    for (const Row& r : rows) {
        // Kinds are coarser than errno values: ENOSPC and EDQUOT both give kNoSpace, so code()
        // must still return the exact number.
        Error e = Error::FromErrno(r.err, "writing x.bmp");
        EXPECT_EQ(e.kind(), r.kind) << r.err;
        EXPECT_EQ(e.code(), r.err);
    }
    // In() puts its context in front, outermost first, and leaves the kind as it was.
    Error e = Error::FromErrno(ENOSPC, "writing x.bmp").In("data/ui/citadel.zip");
    EXPECT_EQ(e.Message(), "data/ui/citadel.zip: writing x.bmp: No space left on device");
    EXPECT_TRUE(e.IsNoSpace());
    EXPECT_EQ(Error(Error::Kind::kHttpStatus, "HTTP status 404", 404).Message(), "HTTP status 404");
}

TEST(ErrorTest, ExpectedCarriesValueOrReason) {
    platform::Expected<int> ok = 7;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    platform::Expected<int> bad = Error(Error::Kind::kBadData, "not a manifest");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().cause(), "not a manifest");
    // A Status made without an Error means success.
    platform::Status fine;
    EXPECT_TRUE(fine);
    platform::Status failed = Error::Cancelled();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().IsCancelled());
}

TEST(ErrorTest, PrintableEscapesEveryControlByteButKeepsText) {
    // The "\x9b" literal is split because a hex escape would swallow the digits of "31m" as well.
    // The NUL row passes its length, 3, since a plain C string would end after "a".
    struct Row {
        std::string in, out;
    } rows[] = {
        {"data/ui/x.bmp", "data/ui/x.bmp"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},            // a terminal's escape sequence
        {"a\nb\rc\x7f", "a\\x0ab\\x0dc\\x7f"},  // line breaks and DEL
        {"\x9b"
         "31m",
         "\\x9b31m"},                              // a raw C1 CSI
        {"\xc2\x9b", "\\xc2\\x9b"},                // the same control in UTF-8
        {"\xed\x95\x9c.txt", "\xed\x95\x9c.txt"},  // Korean UTF-8 stays readable
        {"\xc7\xd1.txt", "\\xc7\\xd1.txt"},        // CP949 bytes are not UTF-8
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},       // overlong
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(platform::Printable(r.in), r.out) << r.out;
}

TEST(LogTest, AppendsEscapedLinesAndRotatesWhenLarge) {
    ScratchInstallDir dir;
    platform::SetInstallDirOverride(dir.path());
    platform::LogBegin("orv-patch");
    platform::Log("manifest %s: %d", "http://x/update1.htm", 200);
    // The arguments carry raw ESC and BEL bytes, so escaping has to cover what is substituted, not
    // just the format.
    platform::Log("entry %s", "evil\x1b]0;owned\x07name");
    platform::LogEnd("ok");
    std::string text = dir.Read(platform::kLogFileName);
    EXPECT_NE(text.find("=== orv-patch ["), std::string::npos) << text;
    EXPECT_NE(text.find("manifest http://x/update1.htm: 200\n"), std::string::npos) << text;
    EXPECT_NE(text.find("entry evil\\x1b]0;owned\\x07name\n"), std::string::npos) << text;
    EXPECT_NE(text.find("=== end after "), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);

    // Past the limit the log moves aside once, and a new one begins.
    dir.Write(platform::kLogFileName, std::string(platform::kLogRotateBytes + 1, 'x'));
    platform::LogBegin("orv-launcher");
    platform::LogEnd("ok");
    // The old file is one byte over the limit and must arrive whole under ".1", with none of the
    // new run's lines added.
    EXPECT_EQ(dir.Read(std::string(platform::kLogFileName) + ".1").size(),
              static_cast<size_t>(platform::kLogRotateBytes + 1));
    EXPECT_LT(dir.Read(platform::kLogFileName).size(), 200u);
    platform::SetInstallDirOverride("");
}

TEST(LogTest, AFifoUnderTheLogsNameDoesNotBlockTheRun) {
    ScratchInstallDir dir;
    platform::SetInstallDirOverride(dir.path());
    ASSERT_EQ(mkfifo(dir.File(platform::kLogFileName).c_str(), 0644), 0);
    platform::LogBegin("orv-patch");  // would hang on an open for writing without a reader
    platform::Log("nothing");
    platform::LogEnd("ok");
    struct stat st;
    ASSERT_EQ(stat(dir.File(platform::kLogFileName).c_str(), &st), 0);
    // Still a FIFO: the log neither replaced it with a regular file nor moved it aside.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    platform::SetInstallDirOverride("");
}

}  // namespace
