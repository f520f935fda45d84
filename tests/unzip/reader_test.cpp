// The reader's main paths and its state rules, over hand-built archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>

#include "tests/support/testsupport.h"
#include "tests/unzip/unziptest.h"
#include "tests/unzip/zipfixture.h"
#include "unzip/unzipfile.h"

using namespace zipfixture;
using unziptest::CauseOf;
using unziptest::CurrentName;
using unziptest::ReadEntryWhole;

namespace {

// The calendar time as local date and time, every field shown.
std::string LocalTime(int64_t time) {
    // A DOS stamp carries no time zone, so the comparison is made in local time and the expected
    // text does not depend on the zone the test runs in.
    time_t t = static_cast<time_t>(time);
    struct tm lt;
    // localtime_r returns null when the year does not fit. The text returned then equals no
    // expected date, so the test fails with a readable message instead of formatting an unset
    // struct.
    if (!localtime_r(&t, &lt))
        return "not a local time";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// Each test gets a fixture object of its own, and so its own scratch directory. The fixture
// outlives the test body, so readers declared in a test are destroyed before the directory object
// is.
class ReaderTest : public ::testing::Test {
  protected:
    std::string Write(const Archive& a, const std::string& name = "a.zip") {
        dir_.Write(name, Build(a));
        return dir_.File(name);
    }
    testing_support::ScratchInstallDir dir_;
};

TEST_F(ReaderTest, WalksEntriesAndReadsStoredAndDeflatedData) {
    Archive a;
    a.entries = {{.name = "one.txt", .data = "hello"},
                 {.name = "dir/", .data = ""},
                 {.name = "two.bin", .data = Pattern(70000, 2), .method = 8}};
    // The path is a temporary that ends with this statement, so the constructor must not keep the
    // pointer. The same form is used throughout these tests.
    CUnzipFile zip(Write(a).c_str());
    ASSERT_EQ(zip.bOpened, 1);
    EXPECT_EQ(zip.state.nEntries, 3u);
    EXPECT_EQ(zip.state.nBytesBefore, 0u);
    std::vector<std::string> names;
    // The constructor leaves the first entry current, so the body runs before the first
    // GoNextEntry, and a false return after "two.bin" ends the walk.
    do {
        names.push_back(CurrentName(zip));
        std::string data = ReadEntryWhole(zip);
        zip.CloseEntry();
        // The name has already been pushed, so size() - 1 is the index of the entry just read.
        EXPECT_EQ(data, a.entries[names.size() - 1].data) << names.back();
    } while (zip.GoNextEntry());
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "dir/", "two.bin"}));
    zip.CloseArchive();
    EXPECT_TRUE(zip.IsClosed());
    zip.CloseArchive();  // again: nothing
}

TEST_F(ReaderTest, FillsEntryInfoFromCentralHeader) {
    Archive a;
    // The stamps are packed as DOS fields: 13 << 11 is the hour, 45 << 5 the minutes, and 10
    // counts two-second steps, giving 13:45:20. In the date, 44 is years since 1980, so 44, 6 and
    // 15 make 2024-06-15.
    a.entries = {{.name = "x",
                  .data = Pattern(1000),
                  .method = 8,
                  .flags = 8,
                  .extra = "EXTRA",
                  .comment = "note",
                  .dosTime = (13 << 11) | (45 << 5) | 10,
                  .dosDate = (44 << 9) | (6 << 5) | 15}};
    CUnzipFile zip(Write(a).c_str());
    ZipEntryInfo info;
    zip.GetEntryInfo(&info);
    EXPECT_EQ(info.nVersionMadeBy, 0x031Eu);
    EXPECT_EQ(info.nVersionNeeded, 20u);
    EXPECT_EQ(info.nFlags, 8u);
    EXPECT_EQ(info.nMethod, 8u);
    // Flag 8 leaves the CRC and sizes in the local header at 0, so the right values here can only
    // have come from the central header.
    EXPECT_EQ(info.nCrc, Crc32(a.entries[0].data));
    // The expected size is found by deflating the same bytes again, so this holds only while the
    // fixture compresses its entries just as RawDeflate does.
    EXPECT_EQ(info.nCompressedSize, RawDeflate(a.entries[0].data).size());
    EXPECT_EQ(info.nUncompressedSize, 1000u);
    EXPECT_EQ(info.nNameLength, 1u);
    EXPECT_EQ(info.nExtraLength, 5u);
    EXPECT_EQ(info.nCommentLength, 4u);
    // The date fills the high 16 bits and the time the low ones. Widening to uint32_t first keeps
    // a date with its top bit set from being shifted into the sign bit of an int.
    EXPECT_EQ(info.nDosDateTime, (uint32_t{a.entries[0].dosDate} << 16) | a.entries[0].dosTime);
    EXPECT_EQ(LocalTime(info.timeModified), "2024-06-15 13:45:20");
}

TEST_F(ReaderTest, DosZeroIsLastDayOfNovember1979) {
    // A zero date means year 1980, month 0, day 0. Month 0 falls back to December 1979, and day 0
    // of that month is the last day of November.
    EXPECT_EQ(LocalTime(CUnzipFile::DosDateTimeToTime(0, 0)), "1979-11-30 00:00:00");
}

TEST_F(ReaderTest, PiecesOf8192) {
    struct Case {
        size_t size;
        uint16_t method;
        std::vector<int> counts;
    };
    // A count below 8192 ends the reading. 10000 bytes arrive as 8192 and 1808 with no further
    // call, while 3 * 8192 bytes need a fourth call, which returns 0, to find the end. Both
    // methods must give the same counts.
    const Case cases[] = {
        {3 * 8192, 0, {8192, 8192, 8192, 0}},
        {3 * 8192, 8, {8192, 8192, 8192, 0}},
        {10000, 0, {8192, 1808}},
        {10000, 8, {8192, 1808}},
        {8192, 8, {8192, 0}},
        {0, 0, {0}},
        {0, 8, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, method " << c.method);
        Archive a;
        a.entries = {{.name = "e", .data = Pattern(c.size, 7), .method = c.method}};
        CUnzipFile zip(Write(a).c_str());
        std::vector<int> counts;
        // ReadEntryWhole leaves the entry open, which the further reads and the CloseEntry below
        // rely on.
        EXPECT_EQ(ReadEntryWhole(zip, 8192, &counts), a.entries[0].data);
        EXPECT_EQ(counts, c.counts);
        char buf[8192];
        EXPECT_EQ(zip.ReadEntry(buf, sizeof buf), 0);  // exhausted stays exhausted
        EXPECT_EQ(zip.ReadEntry(buf, sizeof buf), 0);
        // CauseOf gives 0 when nothing is thrown, so this also says that the CRC matched.
        EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), 0);
    }
}

TEST_F(ReaderTest, ReadEntryWithZeroSizeOrNullBufferDeliversNothing) {
    Archive a;
    a.entries = {{.name = "e", .data = "abcdef", .method = 8}};
    CUnzipFile zip(Write(a).c_str());
    char buf[4];
    // Without an open entry even these are refused.
    EXPECT_EQ(CauseOf([&] { zip.ReadEntry(buf, 0); }), causeBadCall);
    EXPECT_EQ(CauseOf([&] { zip.ReadEntry(nullptr, 4); }), causeBadCall);
    // With an entry open the same two calls are accepted and return 0, the value that also marks
    // the end of the data. A caller passing a size of 0 therefore cannot take 0 as a sign that the
    // entry is finished.
    zip.OpenEntry();
    EXPECT_EQ(zip.ReadEntry(buf, 0), 0);
    EXPECT_EQ(zip.ReadEntry(nullptr, 4), 0);
    ASSERT_EQ(zip.ReadEntry(buf, 4), 4);  // nothing was consumed by the calls above
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(ReaderTest, DataInFrontIsSkipped) {
    Archive a;
    a.prefix = "#!/bin/sh\necho self-extractor stub\nexit 0\n" + Noise(3000, 4);
    a.entries = {{.name = "a", .data = Pattern(5000), .method = 8},
                 {.name = "b", .data = "stored"}};
    CUnzipFile zip(Write(a).c_str());
    // The archive's recorded offsets do not count the prefix. The reader has to work out its
    // length and add it, or neither entry's header would be found.
    EXPECT_EQ(zip.state.nBytesBefore, a.prefix.size());
    EXPECT_EQ(ReadEntryWhole(zip), a.entries[0].data);
    // The first entry is still open here. Moving on is allowed, and the next OpenEntry closes it.
    ASSERT_TRUE(zip.GoNextEntry());
    EXPECT_EQ(ReadEntryWhole(zip), "stored");
    zip.CloseArchive();
}

TEST_F(ReaderTest, GoNextEntryAtTheLastEntryKeepsItCurrent) {
    Archive a;
    a.entries = {{.name = "only", .data = "1"}};
    CUnzipFile zip(Write(a).c_str());
    EXPECT_FALSE(zip.GoNextEntry());
    EXPECT_FALSE(zip.GoNextEntry());
    EXPECT_EQ(zip.state.nEntryIndex, 0u);
    EXPECT_EQ(CurrentName(zip), "only");
    EXPECT_EQ(ReadEntryWhole(zip), "1");
    // Clearing the flag by hand stands for a reader with no current entry. GoNextEntry answers
    // false, as at the end of the list, and does not throw.
    zip.state.bEntryValid = 0;  // not positioned
    EXPECT_FALSE(zip.GoNextEntry());
}

TEST_F(ReaderTest, GoFirstEntryRestartsTheWalk) {
    Archive a;
    a.entries = {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}};
    CUnzipFile zip(Write(a).c_str());
    ASSERT_TRUE(zip.GoNextEntry());
    EXPECT_EQ(CurrentName(zip), "b");
    zip.GoFirstEntry();
    EXPECT_EQ(CurrentName(zip), "a");
    EXPECT_EQ(ReadEntryWhole(zip), "1");
}

TEST_F(ReaderTest, GetEntryInfoBufferRules) {
    Archive a;
    a.entries = {{.name = std::string(300, 'n'), .data = "x", .extra = "XTRA", .comment = "hi"},
                 {.name = "ten_bytes!", .data = "y"},
                 {.name = "", .data = "z"}};
    CUnzipFile zip(Write(a).c_str());

    char name[256];
    // The '#' fill shows which bytes GetEntryInfo wrote: one left in place was not touched.
    memset(name, '#', sizeof name);
    zip.GetEntryInfo(nullptr, name, 255);
    EXPECT_EQ(std::string(name, 255), std::string(255, 'n'));
    EXPECT_EQ(name[255], '#');  // no terminator when the name fills the buffer

    // A name buffer shorter than the name: the rest is skipped before extra and comment.
    char shortName[8];
    char extra[16] = {};
    char comment[16];
    ZipEntryInfo info;
    zip.GetEntryInfo(&info, shortName, sizeof shortName, extra, sizeof extra, comment,
                     sizeof comment);
    EXPECT_EQ(std::string(shortName, 8), "nnnnnnnn");
    // Only the four stored bytes are compared, because the extra field is binary and no terminator
    // is promised for it. The comment below is read as a C string, which works because it is
    // shorter than its buffer and so gets a terminator.
    EXPECT_EQ(std::string(extra, 4), "XTRA");
    EXPECT_STREQ(comment, "hi");
    // Extra and comment alone, and buffers smaller than the fields.
    char e2[2];
    char c2[1];
    // Null info and name pointers mean "not wanted", but the 300 name bytes must still be skipped
    // in the file to reach the extra field. Likewise the two extra bytes that do not fit are
    // passed over before the comment is read.
    zip.GetEntryInfo(nullptr, nullptr, 0, e2, sizeof e2, c2, sizeof c2);
    EXPECT_EQ(std::string(e2, 2), "XT");
    EXPECT_EQ(c2[0], 'h');

    ASSERT_TRUE(zip.GoNextEntry());
    memset(name, '#', sizeof name);
    zip.GetEntryInfo(nullptr, name, 255);
    // Ten characters and the terminator make 11 bytes. The '#' after them shows that the rest of
    // the buffer is not padded.
    EXPECT_EQ(std::string(name, 11), std::string("ten_bytes!\0", 11));
    EXPECT_EQ(name[11], '#');

    ASSERT_TRUE(zip.GoNextEntry());
    memset(name, '#', sizeof name);
    zip.GetEntryInfo(nullptr, name, 255);
    EXPECT_EQ(name[0], '\0');

    // Repeated calls give the same data and leave the current entry alone.
    ZipEntryInfo first, second;
    zip.GetEntryInfo(&first, name, 255);
    zip.GetEntryInfo(&second, name, 255);
    // memcmp looks at the whole struct, any padding included, so this holds only if both calls
    // fill it identically down to the last byte.
    EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(zip.state.nEntryIndex, 2u);
    EXPECT_EQ(zip.state.info.nCrc, Crc32("z"));
    EXPECT_EQ(ReadEntryWhole(zip), "z");
}

TEST_F(ReaderTest, OtherMethodsAndEncryptedEntriesAreListed) {
    Archive a;
    a.entries = {{.name = "bz", .data = "BZh91AY&SY", .method = 12},
                 {.name = "enc", .data = "secret", .flags = 1}};
    CUnzipFile zip(Write(a).c_str());
    ZipEntryInfo info;
    zip.GetEntryInfo(&info);
    EXPECT_EQ(info.nMethod, 12u);
    // An unsupported method is refused only on opening. GetEntryInfo has just listed the entry,
    // and the failed open does not stop the walk from going on to the next one.
    EXPECT_EQ(CauseOf([&] { zip.OpenEntry(); }), causeBadArchive);
    ASSERT_TRUE(zip.GoNextEntry());
    zip.GetEntryInfo(&info);
    EXPECT_EQ(info.nFlags, 1u);
}

TEST_F(ReaderTest, DataDescriptorLetsCentralSizesDrive) {
    Archive a;
    // Local header CRC and sizes are 0; the data descriptor follows the data.
    a.entries = {{.name = "d", .data = Pattern(20000, 3), .method = 8, .flags = 8},
                 {.name = "s", .data = Pattern(300, 4), .flags = 8}};
    CUnzipFile zip(Write(a).c_str());
    EXPECT_EQ(ReadEntryWhole(zip), a.entries[0].data);
    ASSERT_TRUE(zip.GoNextEntry());
    // Stored data has no end mark of its own, so with zeros in the local header only the central
    // size of 300 can tell the reader where to stop.
    EXPECT_EQ(ReadEntryWhole(zip), a.entries[1].data);
    EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), 0);
}

TEST_F(ReaderTest, CrcMismatchIsRaisedAgainUntilDestruction) {
    Archive a;
    // The same wrong CRC is given for both headers so that they agree with each other and the
    // entry opens. The mismatch then shows only when the delivered bytes have been summed.
    a.entries = {{.name = "bad", .data = "payload", .cdCrc = 0x1234, .lhCrc = 0x1234},
                 {.name = "next", .data = "n"}};
    auto path = Write(a);
    {
        CUnzipFile zip(path.c_str());
        EXPECT_EQ(ReadEntryWhole(zip), "payload");  // every byte is delivered
        EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), causeCrcMismatch);
        // The failed close leaves the entry open, so closing it again repeats the same check and
        // throws again.
        EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), causeCrcMismatch);
        ASSERT_TRUE(zip.GoNextEntry());
        // OpenEntry first closes the entry that is still open. The mismatch of "bad" is raised
        // from there, and "next" cannot be opened on this reader although it can be made current.
        EXPECT_EQ(CauseOf([&] { zip.OpenEntry(); }), causeCrcMismatch);
        EXPECT_EQ(CauseOf([&] { zip.CloseArchive(); }), causeCrcMismatch);
        // CloseArchive closes the open entry first and throws before it reaches the file, so the
        // file stays open until the destructor runs.
        EXPECT_FALSE(zip.IsClosed());
    }
    {
        // The caller who never closes the entry learns it from the next OpenEntry.
        CUnzipFile zip(path.c_str());
        ReadEntryWhole(zip);
        EXPECT_EQ(CauseOf([&] { zip.CloseArchive(); }), causeCrcMismatch);
    }
    {
        // Read only partly: closed without a CRC test.
        CUnzipFile zip(path.c_str());
        zip.OpenEntry();
        char buf[3];
        EXPECT_EQ(zip.ReadEntry(buf, 3), 3);
        // Only 3 of the 7 bytes were read, so there is no complete sum to compare and the wrong
        // CRC goes unreported. A caller who wants the check has to read to the end.
        EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), 0);
        zip.CloseArchive();
        EXPECT_TRUE(zip.IsClosed());
    }
}

TEST_F(ReaderTest, MovingTheCurrentEntryLeavesTheOpenEntryAlone) {
    Archive a;
    a.entries = {{.name = "a", .data = Pattern(30000, 1), .method = 8},
                 {.name = "b", .data = Pattern(100, 2)}};
    CUnzipFile zip(Write(a).c_str());
    zip.OpenEntry();
    std::string got(30000, '\0');
    ASSERT_EQ(zip.ReadEntry(got.data(), 1000), 1000);
    // The open entry keeps its own place in the data. Stepping to "b" and reading its header must
    // not disturb the remaining 29000 bytes of "a", although both come from the same file.
    ASSERT_TRUE(zip.GoNextEntry());
    ZipEntryInfo info;
    zip.GetEntryInfo(&info);
    ASSERT_EQ(zip.ReadEntry(got.data() + 1000, 29000), 29000);
    EXPECT_EQ(got, a.entries[0].data);
    EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), 0);
    // OpenEntry works on the current entry, which has been "b" since the GoNextEntry above, so
    // this reads "b" and not "a" again.
    EXPECT_EQ(ReadEntryWhole(zip), a.entries[1].data);
}

TEST_F(ReaderTest, ZlibBlocksAreTrackedAndReleased) {
    Archive a;
    a.entries = {{.name = "a", .data = Pattern(100000, 1), .method = 8}};
    auto path = Write(a);
    {
        CUnzipFile zip(path.c_str());
        zip.OpenEntry();
        char buf[100];
        zip.ReadEntry(buf, sizeof buf);
        // The decompressor's memory is recorded in this list while a deflated entry is open.
        // CloseEntry must empty it even though only 100 of the 100000 bytes were read.
        EXPECT_GT(zip.lstZlibBlocks.GetCount(), 0u);
        zip.CloseEntry();
        EXPECT_EQ(zip.lstZlibBlocks.GetCount(), 0u);
    }
    {
        // Destroyed with the decompressor running: the sanitizer build's leak check
        // shows whether the base released the blocks.
        CUnzipFile zip(path.c_str());
        zip.OpenEntry();
        char buf[100];
        zip.ReadEntry(buf, sizeof buf);
        EXPECT_GT(zip.lstZlibBlocks.GetCount(), 0u);
    }
}

TEST_F(ReaderTest, ExceptionNamesTheArchiveAndIsAZipException) {
    Archive a;
    a.entries = {{.name = "m", .data = "x", .method = 12}};
    auto path = Write(a);
    CUnzipFile zip(path.c_str());
    try {
        zip.OpenEntry();
        FAIL() << "no exception";
    } catch (CException* e) {
        // The class is checked at run time against its own type, its base and an unrelated
        // sibling. The static_cast below relies on the first of these checks.
        ASSERT_TRUE(e->IsKindOf(&CZipException::classCZipException));
        EXPECT_TRUE(e->IsKindOf(&CException::classCException));
        EXPECT_FALSE(e->IsKindOf(&CFileException::classCFileException));
        EXPECT_STREQ(e->GetRuntimeClass()->m_lpszClassName, "CZipException");
        auto* z = static_cast<CZipException*>(e);
        EXPECT_EQ(z->nCause, causeBadArchive);
        EXPECT_FALSE(z->bSourceFlag);
        // The buffer starts as "x" to show that GetErrorMessage empties it even though it returns
        // false, so a caller who ignores the result does not print stale text.
        char msg[16] = "x";
        EXPECT_FALSE(z->GetErrorMessage(msg, sizeof msg));
        EXPECT_EQ(msg[0], '\0');
        char real[4096];
        // The exception carries the resolved absolute path, so the expected one is resolved as
        // well; otherwise a symbolic link above the scratch directory would make them differ.
        ASSERT_NE(realpath(path.c_str(), real), nullptr);
        EXPECT_EQ(z->strFileName, real);
        // These exceptions are thrown as pointers, so a handler that finishes with one has to call
        // Delete or the object leaks.
        e->Delete();
    }
    zip.CloseArchive();
    // After the archive is closed the name is empty and the call is refused.
    try {
        zip.OpenEntry();
        FAIL() << "no exception";
    } catch (CZipException* e) {
        EXPECT_EQ(e->nCause, causeBadCall);
        EXPECT_EQ(e->strFileName, "");
        e->Delete();
    }
}

TEST_F(ReaderTest, CauseTable) {
    // Codes 1, 2 and -1 to -6 are zlib's results, and those near -100 are the reader's own. A code
    // without a cause, such as 0, 7 or the unused -104 in the middle of the range, falls back to
    // causeGeneric.
    const std::pair<int, int> rows[] = {
        {1, causeStreamEnd},     {2, causeNeedDict},       {-1, causeErrno},
        {-2, causeStreamError},  {-3, causeDataError},     {-4, causeMemError},
        {-5, causeBufError},     {-6, causeVersionError},  {-102, causeBadCall},
        {-103, causeBadArchive}, {-105, causeCrcMismatch}, {0, causeGeneric},
        {-104, causeGeneric},    {7, causeGeneric},
    };
    for (auto [code, cause] : rows)
        EXPECT_EQ(CauseFromCode(code), cause) << code;
    EXPECT_STREQ(ZipCauseName(causeCrcMismatch), "causeCrcMismatch");
    EXPECT_STREQ(ZipCauseName(causeGeneric), "causeGeneric");
    EXPECT_STREQ(ZipCauseName(0), "causeUnknown");
}

TEST_F(ReaderTest, FileThatCannotBeOpenedLeavesReaderUnopened) {
    const std::pair<std::string, int> cases[] = {
        {dir_.File("missing.zip"), ENOENT},
        {dir_.path(), EISDIR},
        {"/dev/null", EINVAL},
    };
    for (const auto& [path, err] : cases) {
        // errno is cleared first so that the value checked below was set by the constructor and is
        // not left over from an earlier call.
        errno = 0;
        CUnzipFile zip(path.c_str());
        EXPECT_EQ(zip.bOpened, 0) << path;
        EXPECT_EQ(errno, err) << path;  // the caller's only way to learn why
        EXPECT_TRUE(zip.IsClosed());
        // Both closing calls must be harmless on a reader that never opened, so callers can clean
        // up without testing bOpened. An exception here would fail the test.
        zip.CloseEntry();
        zip.CloseArchive();
    }
}

TEST_F(ReaderTest, NamedPipeIsRefusedWithoutWaitingForAWriter) {
    std::string fifo = dir_.File("pipe.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // std::launch::async forces a separate thread; a deferred task would not run until get() and
    // could not be timed. errno belongs to the thread, so it is cleared and read inside the
    // lambda, and make_pair copies it before the reader's destructor can change it.
    auto opened = std::async(std::launch::async, [&] {
        errno = 0;
        CUnzipFile zip(fifo.c_str());
        return std::make_pair(zip.bOpened, errno);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Give the reader the writer it waits for, so that the test can end.
        close(open(fifo.c_str(), O_WRONLY));
        // FAIL returns from the test, and the future's destructor then waits for the thread.
        // Without the writer supplied just before, a blocked open would turn this failure into a
        // hang.
        FAIL() << "opening a named pipe waited for a writer";
    }
    auto [bOpened, err] = opened.get();
    EXPECT_EQ(bOpened, 0);
    EXPECT_EQ(err, EINVAL);
}

}  // namespace
