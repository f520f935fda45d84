// Every failure the reader reports, as a table: fixture, operation, expected cause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/support/testsupport.h"
#include "tests/unzip/unziptest.h"
#include "tests/unzip/zipfixture.h"
#include "unzip/unzipfile.h"

using namespace zipfixture;
using unziptest::CauseOf;

namespace {

enum Op {
    kOpen,       // the constructor
    kWalk,       // GoNextEntry to the end
    kOpenEntry,  // OpenEntry on the first entry
    kRead,       // OpenEntry, ReadEntry in 8192-byte pieces until short
    kReadClose,  // kRead, then CloseEntry
    kReadAll,    // kReadClose for every entry
};

struct Row {
    const char* name;
    std::function<std::string()> fixture;
    Op op;
    int cause;  // 0: no failure
    // What the exception's detail says, in part ("" for no detail at all); the reason
    // a person reads. Unchecked when null.
    const char* detail = nullptr;
};

Archive One(Entry e) {
    Archive a;
    a.entries.push_back(std::move(e));
    return a;
}

std::string Bytes(Archive a) {
    return Build(a);
}

Entry Stored(std::string data = "stored data") {
    return {.name = "s.txt", .data = std::move(data)};
}

Entry Deflated(size_t size = 40000) {
    return {.name = "d.bin", .data = Pattern(size, 9), .method = 8};
}

// End record at the very start of the file: nothing in front, no entries.
std::string EndRecordOnly() {
    return Build(Archive{});
}

// An archive whose end record signature straddles two search windows, with a
// second, decoy signature further back that must not be chosen.
std::string Straddling() {
    Archive a = One(Stored());
    std::string body = Build(a);
    // Signature at file position size - 22 - c; windows start at size - 4 - 1024k.
    // Choosing c so that the signature begins 2 bytes before a window start puts
    // it across the boundary: size - 22 - c = size - 4 - 1024 - 2.
    a.comment = std::string(1024 + 2 + 4 - 22, 'c');
    return Build(a);
}

// A nonsense end record (it claims 3 disks) in the comment of a good archive: the
// record nearer the end of the file is the one used.
std::string TwoEndRecordsBadLast() {
    Archive a = One(Stored());
    a.comment = "xx" + std::string("PK\x05\x06\x03\x00\x03\x00\x01\x00\x01\x00", 12) +
                std::string(10, '\0');
    return Build(a);
}

// The same nonsense record in front of a good archive: the good one is nearer.
std::string TwoEndRecordsGoodLast() {
    Archive bad;
    bad.thisDisk = 3;
    Archive a = One(Stored("outer"));
    a.prefix = Build(bad);
    return Build(a);
}

// The directory is said to be the last 4 bytes before the end record, which are
// a central header signature (the end of an entry comment); the header read from
// there runs off the end of the file.
std::string CentralHeaderCutShort() {
    Entry e = Stored();
    e.comment = std::string("PK\x01\x02", 4);
    Archive a = One(e);
    std::string good = Build(a);
    uint32_t cdEnd = static_cast<uint32_t>(good.size() - 22);
    a.cdSize = 4;
    a.cdOffset = cdEnd - 4;
    return Build(a);
}

std::string Truncated(std::string s, size_t cut) {
    s.resize(s.size() - cut);
    return s;
}

std::string CorruptDeflate() {
    Entry e = Deflated(5000);
    std::string raw = RawDeflate(e.data);
    // Block type 3 is reserved: invalid at once.
    raw[0] = static_cast<char>(0x07);
    e.rawData = raw;
    return Bytes(One(e));
}

std::string TruncatedDeflate() {
    Entry e = Deflated(200000);
    std::string raw = RawDeflate(Noise(1000, 1) + e.data);
    e.data = Noise(1000, 1) + e.data;
    raw.resize(raw.size() / 2);
    e.rawData = raw;
    return Bytes(One(e));
}

std::string DeflateEndsEarly() {
    Entry e = Deflated(5000);
    e.rawData = RawDeflate(e.data);
    e.cdUncompressed = 6000;
    e.lhUncompressed = 6000;
    return Bytes(One(e));
}

std::string DeflateDeliversMoreThanDeclared() {
    // The deflate data holds 5000 bytes; the directory declares 4000 and the CRC of
    // those 4000. Only 4000 are delivered and they pass the CRC test.
    Entry e = Deflated(5000);
    e.rawData = RawDeflate(e.data);
    std::string declared = e.data.substr(0, 4000);
    e.cdUncompressed = e.lhUncompressed = 4000;
    e.cdCrc = e.lhCrc = Crc32(declared);
    return Bytes(One(e));
}

std::string StoredShorterThanDeclared() {
    Entry e = Stored("0123456789");
    e.cdUncompressed = e.lhUncompressed = 20;
    return Bytes(One(e));
}

std::string DataRunsIntoDirectory() {
    Entry e = Stored("0123456789");
    e.cdCompressed = e.lhCompressed = 60;
    return Bytes(One(e));
}

std::string SharedData() {
    // Two central headers point at the same local header: both read correctly.
    Archive a = One(Stored("shared"));
    Entry second = Stored("shared");
    second.cdLocalOffset = 0;
    a.entries.push_back(second);
    std::string s = Build(a);
    return s;
}

const Row kRows[] = {
    // Opening: the end record and the directory.
    {"empty file", [] { return std::string(); }, kOpen, causeBadArchive,
     "a file of 0 bytes is too short to be a ZIP archive"},
    {"four bytes", [] { return std::string("PK\x05\x06", 4); }, kOpen, causeBadArchive,
     "a file of 4 bytes is too short to be a ZIP archive"},
    {"no end record", [] { return Noise(5000, 3); }, kOpen, causeBadArchive,
     "no end of central directory record in the last 5000 bytes"},
    {"end record at position 0", EndRecordOnly, kOpen, causeBadArchive,
     "no end of central directory record in the last 22 bytes"},
    {"no entries behind a stub",
     [] {
         Archive a;
         a.prefix = "stub";
         return Build(a);
     },
     kOpen, causeBadArchive, "the end record counts no entries"},
    {"end record cut short", [] { return Truncated(Bytes(One(Stored())), 5); }, kOpen,
     causeBadArchive, "the file ends inside a header or entry data"},
    {"comment 65513 bytes",
     [] {
         Archive a = One(Stored());
         a.comment = std::string(65513, 'c');
         return Build(a);
     },
     kOpen, 0},
    {"comment 65514 bytes",
     [] {
         Archive a = One(Stored());
         a.comment = std::string(65514, 'c');
         return Build(a);
     },
     kOpen, causeBadArchive, "no end of central directory record in the last 65535 bytes"},
    {"signature straddles two windows", Straddling, kReadAll, 0},
    {"nearest end record wins (bad one last)", TwoEndRecordsBadLast, kOpen, causeBadArchive,
     "the archive spans disks (this disk 3, central directory on disk 3)"},
    {"nearest end record wins (good one last)", TwoEndRecordsGoodLast, kReadAll, 0},
    {"this disk 1",
     [] {
         Archive a = One(Stored());
         a.thisDisk = 1;
         return Build(a);
     },
     kOpen, causeBadArchive, "the archive spans disks (this disk 1, central directory on disk 0)"},
    {"directory on disk 1",
     [] {
         Archive a = One(Stored());
         a.cdDisk = 1;
         return Build(a);
     },
     kOpen, causeBadArchive, "the archive spans disks (this disk 0, central directory on disk 1)"},
    {"entry counts differ",
     [] {
         Archive a = One(Stored());
         a.totalEntries = 2;
         return Build(a);
     },
     kOpen, causeBadArchive, "the end record counts 1 entries on this disk but 2 in all"},
    {"end record before end of directory",
     [] {
         Archive a = One(Stored());
         a.cdSize = 5000;
         return Build(a);
     },
     kOpen, causeBadArchive, "the central directory (offset "},
    {"directory offset and size wrap 32 bits",
     [] {
         Archive a = One(Stored());
         a.cdOffset = 0xFFFFFF00u;
         a.cdSize = 0x200;
         return Build(a);
     },
     kOpen, causeBadArchive, "runs past the end record at byte "},
    {"first central signature wrong",
     [] {
         Entry e = Stored();
         e.cdSignature = 0x02014b51;
         return Bytes(One(e));
     },
     kOpen, causeBadArchive, "no central directory header signature at byte "},
    {"second central signature wrong",
     [] {
         Archive a = One(Stored());
         Entry e = Stored();
         e.cdSignature = 0x12345678;
         a.entries.push_back(e);
         return Build(a);
     },
     kWalk, causeBadArchive, "no central directory header signature at byte "},
    {"more entries counted than present",
     [] {
         Archive a = One(Stored());
         a.entriesThisDisk = a.totalEntries = 2;
         return Build(a);
     },
     kWalk, causeBadArchive,
     "the end record counts 2 entries, more than its central directory of 51 bytes can hold"},
    // A 16-bit count that wrapped (70,000 entries written as 4,464) reads in part
    // unless the walk is checked against the directory's size.
    {"directory holds more entries than counted",
     [] {
         Archive a;
         for (int i = 0; i < 3; ++i)
             a.entries.push_back(Stored(std::to_string(i)));
         a.entriesThisDisk = a.totalEntries = 2;
         return Build(a);
     },
     kWalk, causeBadArchive,
     "the central directory holds more than the 2 entries its end record counts (they end at "
     "byte 102 of its 153)"},
    {"central header cut by the end of file", CentralHeaderCutShort, kOpen, causeBadArchive,
     "the end record counts 1 entries, more than its central directory of 4 bytes can hold"},
    // Opening an entry: the local header.
    {"local signature wrong",
     [] {
         Entry e = Stored();
         e.lhSignature = 0x04034b51;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive, "no local header signature at byte 0"},
    {"local method differs",
     [] {
         Entry e = Stored();
         e.lhMethod = 8;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive,
     "local header's compression method 8 differs from the central directory's 0"},
    {"method 12", [] { return Bytes(One({.name = "b", .data = "BZh9", .method = 12})); },
     kOpenEntry, causeBadArchive, "compression method 12 is neither stored (0) nor deflated (8)"},
    {"method 12 in both headers, walk lists it",
     [] { return Bytes(One({.name = "b", .data = "BZh9", .method = 12})); }, kWalk, 0},
    {"local CRC differs",
     [] {
         Entry e = Stored();
         e.lhCrc = 1;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive,
     "local header's CRC-32 0x00000001 differs from the central directory's 0x"},
    {"local compressed size differs",
     [] {
         Entry e = Deflated();
         e.lhCompressed = 1;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive,
     "local header's compressed size 1 differs from the central directory's "},
    {"local uncompressed size differs",
     [] {
         Entry e = Deflated();
         e.lhUncompressed = 1;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive,
     "local header's uncompressed size 1 differs from the central directory's 40000"},
    {"bit 3 waives CRC and sizes",
     [] {
         Entry e = Deflated();
         e.flags = 8;
         e.lhCrc = 7;
         e.lhCompressed = 8;
         e.lhUncompressed = 9;
         return Bytes(One(e));
     },
     kReadAll, 0},
    {"local name length differs",
     [] {
         Entry e = Stored();
         e.lhNameLength = 4;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive,
     "local header's name length 4 differs from the central directory's 5"},
    {"local name length differs with bit 3",
     [] {
         Entry e = Stored();
         e.flags = 8;
         e.lhNameLength = 4;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive,
     "local header's name length 4 differs from the central directory's 5"},
    {"local header beyond end of file",
     [] {
         Entry e = Stored();
         e.cdLocalOffset = 1000000;
         return Bytes(One(e));
     },
     kOpenEntry, causeBadArchive, "the file ends inside a header or entry data"},
    {"local header offset plus stub wraps 32 bits",
     [] {
         Archive a = One(Stored());
         a.prefix = "12345678";
         a.entries[0].cdLocalOffset = 0xFFFFFFFCu;
         return Build(a);
     },
     kOpenEntry, causeBadArchive, "the file ends inside a header or entry data"},
    {"data runs into the central directory", DataRunsIntoDirectory, kOpenEntry, causeBadArchive,
     "the entry's data (60 bytes from byte 35) runs into the central directory at byte 45"},
    // The reader reads them; unpacking refuses such an archive (see the planner).
    {"two entries share their data", SharedData, kReadAll, 0},
    // Reading.
    {"corrupt deflate data", CorruptDeflate, kRead, causeDataError,
     "the deflate data is corrupt (zlib: invalid block type)"},
    {"deflate data cut short", TruncatedDeflate, kRead, causeBufError,
     "the deflate data runs out "},
    {"deflate data ends before declared size", DeflateEndsEarly, kRead, causeBadArchive,
     "the deflate data ends 1000 bytes short of its uncompressed size"},
    {"deflate data longer than declared", DeflateDeliversMoreThanDeclared, kReadAll, 0},
    {"stored data shorter than declared", StoredShorterThanDeclared, kRead, causeBadArchive,
     "the stored data ends 10 bytes short of its uncompressed size"},
    {"stored data longer than declared",
     [] {
         Entry e = Stored("0123456789");
         e.cdCompressed = e.lhCompressed = 5;
         e.rawData = "0123456789";
         e.cdUncompressed = e.lhUncompressed = 5;
         e.cdCrc = e.lhCrc = Crc32("01234");
         return Bytes(One(e));
     },
     kReadAll, 0},
    {"stored CRC wrong in both headers",
     [] {
         Entry e = Stored();
         e.cdCrc = e.lhCrc = 0xDEADBEEF;
         return Bytes(One(e));
     },
     kReadClose, causeCrcMismatch, "the central directory's 0xdeadbeef"},
    {"deflated CRC wrong in both headers",
     [] {
         Entry e = Deflated();
         e.cdCrc = e.lhCrc = 0xDEADBEEF;
         return Bytes(One(e));
     },
     kReadClose, causeCrcMismatch, "the central directory's 0xdeadbeef"},
    {"encrypted stored entry fails its CRC",
     [] {
         Entry e = Stored("plain text");
         e.flags = 1;
         e.rawData = Noise(10, 5);
         return Bytes(One(e));
     },
     kReadClose, causeCrcMismatch, "the data's CRC-32 is 0x"},
    {"encrypted deflated entry fails to inflate",
     [] {
         Entry e = Deflated(3000);
         e.flags = 1;
         e.rawData = std::string(12, '\xff') + Noise(2000, 6);
         return Bytes(One(e));
     },
     kRead, causeDataError, "the deflate data is corrupt"},
};

std::string RowName(const char* name) {
    std::string s;
    for (const char* p = name; *p; ++p)
        s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

// Named in failure messages instead of its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class FailureTable : public ::testing::TestWithParam<Row> {};

void RunOp(CUnzipFile& zip, Op op) {
    switch (op) {
        case kOpen:
            return;
        case kWalk:
            while (zip.GoNextEntry()) {
            }
            return;
        case kOpenEntry:
            zip.OpenEntry();
            return;
        case kRead:
            unziptest::ReadEntryWhole(zip);
            return;
        case kReadClose:
            unziptest::ReadEntryWhole(zip);
            zip.CloseEntry();
            return;
        case kReadAll:
            do {
                unziptest::ReadEntryWhole(zip);
                zip.CloseEntry();
            } while (zip.GoNextEntry());
            return;
    }
}

TEST_P(FailureTable, RaisesExpectedCause) {
    const Row& row = GetParam();
    testing_support::ScratchInstallDir dir;
    std::string bytes = row.fixture();
    dir.Write("f.zip", bytes);
    std::string path = dir.File("f.zip");
    // The fixtures seed the fuzzer's corpus: ORV_UNZIP_DUMP_FIXTURES=DIR writes them out.
    if (const char* out = getenv("ORV_UNZIP_DUMP_FIXTURES"))
        std::ofstream(std::string(out) + "/" + RowName(row.name), std::ios::binary) << bytes;
    int cause = 0;
    std::string detail;
    try {
        CUnzipFile zip(path.c_str());
        ASSERT_EQ(zip.bOpened, 1);
        RunOp(zip, row.op);
        zip.CloseArchive();
    } catch (CZipException* e) {
        cause = e->nCause;
        detail = e->strDetail;
        e->Delete();
    }
    EXPECT_EQ(cause, row.cause) << ZipCauseName(cause) << ": " << detail;
    if (row.detail) {
        EXPECT_NE(detail.find(row.detail), std::string::npos) << detail;
    }
}

std::string ParamName(const testing::TestParamInfo<Row>& info) {
    return RowName(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Reader, FailureTable, testing::ValuesIn(kRows), ParamName);

// After a ReadEntry failure other than a CRC mismatch the entry closes normally
// and the decompressor is released.
TEST(FailureState, ReadFailureThenCloseSucceeds) {
    testing_support::ScratchInstallDir dir;
    dir.Write("f.zip", CorruptDeflate());
    CUnzipFile zip(dir.File("f.zip").c_str());
    EXPECT_EQ(CauseOf([&] { unziptest::ReadEntryWhole(zip); }), causeDataError);
    EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), 0);
    EXPECT_EQ(zip.lstZlibBlocks.GetCount(), 0u);
    EXPECT_EQ(CauseOf([&] { zip.OpenEntry(); }), 0);  // a fresh read state
    EXPECT_EQ(CauseOf([&] { zip.CloseArchive(); }), 0);
}

// A local header failure leaves no entry open.
TEST(FailureState, LocalHeaderFailureLeavesNoEntryOpen) {
    testing_support::ScratchInstallDir dir;
    Entry e = Stored();
    e.lhSignature = 0;
    dir.Write("f.zip", Bytes(One(e)));
    CUnzipFile zip(dir.File("f.zip").c_str());
    EXPECT_EQ(CauseOf([&] { zip.OpenEntry(); }), causeBadArchive);
    EXPECT_EQ(zip.state.pReadState, nullptr);
    char buf[4];
    EXPECT_EQ(CauseOf([&] { zip.ReadEntry(buf, 4); }), causeBadCall);
}

TEST(FailureState, OpenEntryWhenNotPositioned) {
    testing_support::ScratchInstallDir dir;
    dir.Write("f.zip", Bytes(One(Stored())));
    CUnzipFile zip(dir.File("f.zip").c_str());
    zip.state.bEntryValid = 0;
    EXPECT_EQ(CauseOf([&] { zip.OpenEntry(); }), causeBadCall);
}

}  // namespace
