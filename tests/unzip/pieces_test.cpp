// An archive read through a file that holds only some of its ranges: what is held
// reads as the archive itself, and a read of anything else throws and says where,
// without taking stale or zero bytes for the archive's.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/testsupport.h"
#include "tests/unzip/unziptest.h"
#include "tests/unzip/zipfixture.h"
#include "unzip/catalog.h"
#include "unzip/unzipfile.h"

namespace {

using zipfixture::Archive;

// The pieces of `archive` that [first, end) and the tail from `tail` are, stored
// one after the other in a file at `path`.
FilePieces Hold(const testing_support::ScratchInstallDir& dir, const std::string& archive,
                const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    FilePieces pieces;
    pieces.length = archive.size();
    std::string stored;
    for (const auto& [first, end] : ranges) {
        pieces.pieces.push_back({first, stored.size(), end - first});
        stored += archive.substr(first, end - first);
    }
    dir.Write("held", stored);
    return pieces;
}

TEST(PiecesTest, HeldBytesReadAsTheArchiveAndOthersAreAskedFor) {
    testing_support::ScratchInstallDir dir;
    Archive a;
    a.entries.push_back({.name = "one.bin", .data = zipfixture::Noise(30000, 1), .method = 8});
    a.entries.push_back({.name = "two.bin", .data = zipfixture::Noise(20000, 2)});
    a.entries.push_back({.name = "three.bin", .data = "three", .method = 8});
    // A directory longer than the end record's search window.
    for (int i = 0; i < 30; ++i)
        a.entries.push_back({.name = "long/" + std::string(90, 'n') + std::to_string(i)});
    const std::string archive = zipfixture::Build(a);
    // Where the entries lie, from the whole archive.
    dir.Write("whole.zip", archive);
    CUnzipFile whole("whole.zip");
    auto catalog = unzip::ReadCatalog(whole, true);
    ASSERT_TRUE(catalog);
    const uint64_t twoStart = (*catalog)[1].headerOffset;
    const uint64_t twoEnd = (*catalog)[1].dataOffset + (*catalog)[1].info.nCompressedSize;
    const uint64_t directory = catalog->back().dataOffset + catalog->back().info.nCompressedSize;
    ASSERT_GT(archive.size() - directory, 2000u);

    // Only the tail the end record's search reads: the directory is asked for.
    FilePieces tail = Hold(dir, archive, {{archive.size() - 1100, archive.size()}});
    EXPECT_EQ(unziptest::CauseOf([&] { CUnzipFile zip("held", &tail); }), -1);
    EXPECT_EQ(tail.missingAt, directory);

    // The directory and the second entry: the walk and that entry read as from the
    // whole archive; the first entry's bytes are asked for where they begin.
    FilePieces some = Hold(dir, archive, {{twoStart, twoEnd}, {directory, archive.size()}});
    CUnzipFile zip("held", &some);
    ASSERT_EQ(zip.bOpened, 1);
    auto held = unzip::ReadCatalog(zip, false);
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_EQ(held->size(), 33u);
    EXPECT_EQ((*held)[2].name, "three.bin");
    zip.GoFirstEntry();
    ASSERT_TRUE(zip.GoNextEntry());
    EXPECT_EQ(unziptest::ReadEntryWhole(zip), zipfixture::Noise(20000, 2));
    zip.CloseEntry();
    zip.GoFirstEntry();
    EXPECT_EQ(unziptest::CauseOf([&] { zip.OpenEntry(); }), -1);
    EXPECT_EQ(some.missingAt, (*catalog)[0].headerOffset);

    // A piece that ends inside an entry's data: the read asks for the rest.
    FilePieces cut = Hold(dir, archive, {{twoStart, twoEnd - 100}, {directory, archive.size()}});
    CUnzipFile part("held", &cut);
    part.GoFirstEntry();
    ASSERT_TRUE(part.GoNextEntry());
    EXPECT_EQ(unziptest::CauseOf([&] { unziptest::ReadEntryWhole(part); }), -1);
    EXPECT_EQ(cut.missingAt, twoEnd - 100);
}

}  // namespace
