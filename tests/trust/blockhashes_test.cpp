// Block hashes: each block hashed whatever pieces the bytes come in, and a block
// file taken only when it is the listed one.
#include "trust/blockhashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Bytes(size_t n) {
    std::string out(n, '\0');
    // The low byte of i * 7 repeats every 256 bytes, so on its own it would make all 4096-byte
    // blocks equal. The i / 251 term shifts the pattern, and blocks hashed in the wrong order or
    // twice then show.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(i * 7 + i / 251);
    return out;
}

trust::Digest Sha(const std::string& bytes) {
    auto d = trust::HashBytes(bytes);
    EXPECT_TRUE(d.has_value());
    return d ? *d : trust::Digest{};
}

TEST(BlockHashesTest, EachBlockWhateverThePieces) {
    // 12388 bytes: three full blocks and a short one of 100.
    const std::string data = Bytes(3 * 4096 + 100);
    const std::vector<trust::Digest> want = {Sha(data.substr(0, 4096)),
                                             Sha(data.substr(4096, 4096)),
                                             Sha(data.substr(8192, 4096)), Sha(data.substr(12288))};
    // Pieces of 100 do not divide 4096 (40 of them end at 4000), so the 41st crosses a block's
    // end. 5000 is more than a block, and the last size gives all blocks in one call.
    for (size_t piece : {size_t{1}, size_t{100}, size_t{4096}, size_t{5000}, data.size()}) {
        trust::BlockHasher hasher(4096);
        for (size_t at = 0; at < data.size(); at += piece)
            hasher.Add(data.data() + at, std::min(piece, data.size() - at));
        auto got = hasher.Finish();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want) << "pieces of " << piece;
    }
    // A whole number of blocks has no short block after it; no bytes, no block.
    trust::BlockHasher exact(4096);
    exact.Add(data.data(), 8192);
    EXPECT_EQ(exact.Finish()->size(), 2u);
    EXPECT_TRUE(trust::BlockHasher(4096).Finish()->empty());

    // ceil(12388 / 4096) is 4 blocks, hence 4 * 32 = 128 bytes of block file. Index 4 is past the
    // end and has length 0.
    trust::ListedBlocks line{data.size(), Sha(data), 4096, "x.blocks", 128, {}};
    EXPECT_EQ(line.Count(), 4u);
    EXPECT_EQ(line.Start(3), 12288u);
    EXPECT_EQ(line.Length(2), 4096u);
    EXPECT_EQ(line.Length(3), 100u);
    EXPECT_EQ(line.Length(4), 0u);
}

TEST(BlockHashesTest, BlockFileOnlyAsListed) {
    const std::vector<trust::Digest> hashes = {Sha("a"), Sha("b")};
    const std::string file = trust::BlockFileBytes(hashes);
    ASSERT_EQ(file.size(), 64u);
    // 5000 bytes in blocks of 4096 need two digests, which agrees with the 64 bytes.
    const trust::ListedBlocks line{5000, Sha("x"), 4096, "x.blocks", 64, Sha(file)};
    auto read = trust::ReadBlockFile(file, line);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, hashes);

    std::string other = file;
    // Byte 40 lies in the second digest. The size stays 64, so only the block file's own hash can
    // tell.
    other[40] ^= 1;
    auto changed = trust::ReadBlockFile(other, line);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), platform::Error::Kind::kNotPublished);
    // The cut falls between two digests, so what is left is well formed and only the listed size
    // refuses it.
    auto cut = trust::ReadBlockFile(file.substr(0, 32), line);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().Message().find("32 bytes instead of the listed 64"), std::string::npos)
        << cut.error().Message();
}

}  // namespace
