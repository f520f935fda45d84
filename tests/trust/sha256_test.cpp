/*
 * Checks SHA-256 hashing from the bare digest up to the check of a download. Known digests pin
 * down HashBytes, which then serves as the reference for piecewise hashing, for files and for
 * ContentCheck. A ContentCheck is given the listed size and digest, takes the bytes in pieces
 * through Add until one is refused, and gives its verdict in Finish.
 */
#include "trust/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/trust/trustfixture.h"
#include "trust/contentcheck.h"

namespace {

// A failure becomes text that can never equal 64 hex digits, so a comparison with a known digest
// fails and prints the reason.
std::string Hex(const platform::Expected<trust::Digest>& d) {
    return d ? trust::ToHex(*d) : "error: " + d.error().Message();
}

TEST(Sha256Test, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The lengths matter. 56 bytes plus the padding byte and the 8-byte length make 65, one more
    // than a 64-byte block holds, so the padding spills into a second block. 1,000,000 bytes are
    // exactly 15,625 blocks, so there the padding fills a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(trust::HashBytes(c.input)), c.hex) << c.input.size() << " bytes";
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
    const std::string data(200000, 'x');
    const std::string whole = Hex(trust::HashBytes(data));
    // Cuts at 0 and at the end make one piece empty; 63 and 64 lie on both sides of a block
    // boundary, where bytes have to be carried over between calls.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65536}, data.size()}) {
        trust::Sha256 h;
        h.Update(data.data(), cut);
        h.Update(nullptr, 0);
        h.Update(data.data() + cut, data.size() - cut);
        EXPECT_EQ(Hex(h.Final()), whole) << "cut at " << cut;
    }
    // Final starts over.
    trust::Sha256 h;
    h.Update("junk");
    (void)h.Final();
    h.Update("abc");
    EXPECT_EQ(Hex(h.Final()), Hex(trust::HashBytes("abc")));
}

TEST(Sha256Test, HashFileGivesSizeAndDigest) {
    trusttest::TempDir dir;
    // Crosses several 64 KB reads and ends inside one.
    std::string data;
    // The pattern repeats every 251 bytes, which does not divide 65536, so each 64 KB read starts
    // at another point of it and a read that is skipped or repeated changes the digest.
    for (size_t i = 0; i < 3 * 65536 + 777; ++i)
        data += static_cast<char>(i * 7 % 251);
    dir.Write("big", data);
    dir.Write("empty", "");
    for (const std::string name : {"big", "empty"}) {
        // The conditional yields a temporary string even for "big"; binding it to a const
        // reference keeps it alive to the end of the loop body.
        const std::string& want = name == "big" ? data : std::string();
        auto h = trust::HashFile(dir.File(name));
        ASSERT_TRUE(h) << h.error().Message();
        EXPECT_EQ(h->size, want.size());
        EXPECT_EQ(trust::ToHex(h->sha256), Hex(trust::HashBytes(want)));
    }
    auto missing = trust::HashFile(dir.File("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_NE(missing.error().Message().find(dir.File("missing")), std::string::npos);
}

TEST(Sha256Test, HexDigestsAreLowercaseAndExact) {
    const std::string good = Hex(trust::HashBytes("abc"));
    auto d = trust::DigestFromHex(good);
    ASSERT_TRUE(d);
    EXPECT_EQ(trust::ToHex(*d), good);
    std::string upper = good;
    // The digest of "abc" starts with b, so this changes the case and not the value.
    upper[0] = 'B';
    for (const std::string& bad :
         {upper, good.substr(1), good + "0", std::string(63, '0') + "g", std::string()})
        EXPECT_FALSE(trust::DigestFromHex(bad)) << bad;
    uint8_t b[2];
    EXPECT_TRUE(trust::HexToBytes("aBcD", b, 2, true));
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[1], 0xCD);
}

// What a download is checked with as its bytes stream in.
TEST(ContentCheckTest, AcceptsOnlyTheListedBytes) {
    // A short text in three-byte pieces, and five megabytes in odd pieces (hashed
    // on a thread of its own past the first megabyte).
    std::string large(5 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 131) ^ (i >> 9));
    // Neither piece size divides its input: 22 bytes in threes end with a single byte, and 16381
    // keeps the pieces off the 16384-byte boundaries.
    const std::pair<std::string, size_t> inputs[] = {{"the published contents", 3}, {large, 16381}};
    for (const auto& [listed, piece] : inputs) {
        const trust::Digest digest = *trust::HashBytes(listed);
        const std::string n = std::to_string(listed.size());
        struct Case {
            const char* name;
            std::string received;
            bool stopsEarly;
            std::string reason;  // empty: accepted
        };
        std::string changedEarly = listed, changedLate = listed;
        changedEarly[4] ^= 1;
        changedLate[listed.size() - 2] ^= 1;
        // Wrong bytes of the right length show up in the digest alone, so Finish has to report
        // them. One byte too many is known sooner: for the short text the last piece holds bytes
        // 21 and 22 of 23, passes the listed 22, and Add refuses it.
        const Case cases[] = {
            {"exact", listed, false, ""},
            {"a byte changed early, same size", changedEarly, false, "SHA-256"},
            {"a byte changed late, same size", changedLate, false, "SHA-256"},
            {"shorter", listed.substr(0, 5), false, "5 bytes instead of the listed " + n},
            {"longer", listed + "!", true, "longer than the listed " + n + " bytes"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + n + " bytes");
            trust::ContentCheck check(listed.size(), digest);
            bool taken = true;
            for (size_t at = 0; at < c.received.size() && taken; at += piece)
                taken = check.Add(c.received.data() + at,
                                  std::min<size_t>(piece, c.received.size() - at));
            EXPECT_EQ(!taken, c.stopsEarly);
            EXPECT_LE(check.received(), listed.size());
            // Finish is called after a refused Add too, and has to give the excess length as the
            // reason rather than a digest mismatch.
            auto s = check.Finish();
            if (c.reason.empty()) {
                EXPECT_TRUE(s) << s.error().Message();
                continue;
            }
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().Message().find("not the published ones"), std::string::npos);
            EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << s.error().Message();
        }
        // Dropped halfway (a cancelled download): nothing is left running.
        trust::ContentCheck dropped(listed.size(), digest);
        // For the large input this is 2,621,440 bytes in one piece. The check then goes out of
        // scope without Finish, so cleaning up is left to its destructor.
        dropped.Add(listed.data(), listed.size() / 2);
    }
}

}  // namespace
