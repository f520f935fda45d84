/*
 * Checks Ed25519 publisher keys from end to end: the publish side generates, formats, stores and
 * signs with secret keys, and the trust side parses public keys and verifies. TestKey(n) and
 * TestPublicKey(n) serve as the two halves of one pair, so a test signs or writes with one and
 * compares against the other. Refused inputs sit beside accepted ones because the parsers differ
 * in the forms they take. The test that writes files works in a TempDir of its own.
 */
#include "trust/publisherkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "publish/secretkey.h"
#include "tests/trust/trustfixture.h"
#include "trust/sha256.h"

namespace {

using trusttest::TestKey;
using trusttest::TestPublicKey;

std::string KeyHex(uint8_t seed) {
    const trust::PublicKey k = TestPublicKey(seed);
    return trust::BytesToHex(k.data(), k.size());
}

TEST(PublisherKeyTest, SignatureVerifiesOnlyForItsKeyAndMessage) {
    const std::string message = "orv-signed-list 1\nserial 1\n";
    auto sig = publish::Sign(TestKey(1), message);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(trust::Verify(TestPublicKey(1), message, *sig));
    EXPECT_FALSE(trust::Verify(TestPublicKey(2), message, *sig));
    std::string changed = message;
    // Index 20 is the first r of "serial" (17 characters, an LF, then s and e), so this turns it
    // into an s and leaves the length alone.
    changed[20] ^= 1;
    EXPECT_FALSE(trust::Verify(TestPublicKey(1), changed, *sig));
    EXPECT_FALSE(trust::Verify(TestPublicKey(1), message + "x", *sig));
    trust::Signature bent = *sig;
    // Byte 63 is the top byte of the little-endian scalar in the second half of an Ed25519
    // signature; the first half stays whole.
    bent[63] ^= 0x10;
    EXPECT_FALSE(trust::Verify(TestPublicKey(1), message, bent));
}

TEST(PublisherKeyTest, RFC8032TestVector) {
    // RFC 8032 section 7.1, test 2: a one-byte message.
    std::array<uint8_t, 32> seed;
    ASSERT_TRUE(trust::HexToBytes(
        "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", seed.data(), 32));
    const publish::SecretKey key(seed);
    auto pub = publish::PublicKeyOf(key);
    ASSERT_TRUE(pub);
    EXPECT_EQ(trust::BytesToHex(pub->data(), 32),
              "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    auto sig = publish::Sign(key, "\x72");
    ASSERT_TRUE(sig);
    EXPECT_EQ(trust::BytesToHex(sig->data(), 64),
              "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
}

TEST(PublisherKeyTest, KeyLinesReadBackAndRefuseWhatIsNoKey) {
    const publish::SecretKey secret = TestKey(3);
    auto back = publish::ParseSecretKey(publish::FormatSecretKey(secret));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->seed(), secret.seed());

    // The label carries a terminal escape sequence. Its ESC byte is dropped and the printable [2J
    // stays, so the written line no longer holds the sequence.
    const std::string line = trust::FormatPublicKey(TestPublicKey(3), "build server\x1b[2J");
    EXPECT_EQ(line, "ed25519 " + KeyHex(3) + " build server[2J\n");
    auto pub = trust::ParsePublicKeyLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, TestPublicKey(3));

    const std::string hex = KeyHex(3);
    // In order: no key, 63 digits, two spaces, a foreign tag, the secret key's tag, the right
    // length with two characters that are not hex, and digits without a tag. ParseKeyList accepts
    // that last form; this parser does not.
    for (const std::string& bad :
         {std::string("ed25519"), "ed25519 " + hex.substr(1), "ed25519  " + hex,
          "ssh-ed25519 " + hex, "ed25519-secret " + hex, "ed25519 " + hex.substr(2) + "zz", hex})
        EXPECT_FALSE(trust::ParsePublicKeyLine(bad)) << bad;
    for (const std::string& bad : {"ed25519 " + hex + "\n", "ed25519-secret " + hex + "\nmore\n",
                                   "ed25519-secret " + hex.substr(2) + "\n", std::string()})
        EXPECT_FALSE(publish::ParseSecretKey(bad)) << bad;
}

TEST(PublisherKeyTest, PublisherPubSkipsBlanksAndCommentsAndNamesABadLine) {
    // Key 1 stands here twice, first with a CR LF line end and then with another label. Labels do
    // not count, so three key lines give two keys, in the order of first appearance.
    const std::string text = "# keys of the ORV publisher\n\ned25519 " + KeyHex(1) +
                             " main\r\ned25519 " + KeyHex(2) + "\ned25519 " + KeyHex(1) +
                             " again\n";
    auto keys = trust::ParseTrustedKeys(text);
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_EQ(*keys, (std::vector<trust::PublicKey>{TestPublicKey(1), TestPublicKey(2)}));

    auto none = trust::ParseTrustedKeys("# nothing yet\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto bad = trust::ParseTrustedKeys("ed25519 " + KeyHex(1) + "\n ed25519 " + KeyHex(2) + "\n");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("line 2"), std::string::npos) << bad.error().Message();
}

TEST(PublisherKeyTest, BuildTimeKeyList) {
    struct Case {
        std::string list;
        std::vector<uint8_t> seeds;  // empty with ok=false: refused
        bool ok;
    };
    // Spaces, commas and semicolons all separate, and a list of nothing else is valid and empty.
    // The word ed25519 may stand before a key, but not joined to it by a colon. Repeats drop out:
    // keys 1, 2, 1 give 1, 2. One bad word refuses the whole list, good keys included.
    const Case cases[] = {
        {"", {}, true},
        {"  ; , ", {}, true},
        {KeyHex(1), {1}, true},
        {KeyHex(1) + " " + KeyHex(2), {1, 2}, true},
        {KeyHex(1) + "," + KeyHex(2) + ";" + KeyHex(1), {1, 2}, true},
        {"ed25519 " + KeyHex(2) + "; ed25519 " + KeyHex(1), {2, 1}, true},
        {KeyHex(1) + " nonsense", {}, false},
        {KeyHex(1).substr(2), {}, false},
        {"ed25519:" + KeyHex(1), {}, false},
    };
    for (const Case& c : cases) {
        auto keys = trust::ParseKeyList(c.list);
        ASSERT_EQ(keys.has_value(), c.ok) << c.list;
        if (!c.ok)
            continue;
        std::vector<trust::PublicKey> want;
        for (uint8_t s : c.seeds)
            want.push_back(TestPublicKey(s));
        EXPECT_EQ(*keys, want) << c.list;
    }
}

TEST(PublisherKeyTest, KeyPairFilesSecretIsPrivateAndNeverReplaced) {
    trusttest::TempDir dir;
    const std::string sec = dir.File("k.sec"), pub = dir.File("k.pub");
    ASSERT_TRUE(publish::WriteKeyPair(sec, pub, TestKey(4), "ops"));
    struct stat st;
    ASSERT_EQ(stat(sec.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(pub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto readSec = publish::ReadSecretKeyFile(sec);
    ASSERT_TRUE(readSec) << readSec.error().Message();
    EXPECT_EQ(readSec->seed(), TestKey(4).seed());
    auto readPub = trust::ReadTrustedKeysFile(pub);
    ASSERT_TRUE(readPub);
    EXPECT_EQ(*readPub, std::vector<trust::PublicKey>{TestPublicKey(4)});

    // A second pair over either file is refused and changes nothing.
    const std::string secBefore = dir.Read("k.sec");
    // The secret file exists here and the public one in the second attempt below. Both orders
    // matter: whichever file is in the way, its new partner must not be left on disk, or a secret
    // and a public key that do not belong together would lie side by side.
    auto again = publish::WriteKeyPair(sec, dir.File("other.pub"), TestKey(5));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Message().find("already exists"), std::string::npos);
    EXPECT_EQ(dir.Read("k.sec"), secBefore);
    EXPECT_FALSE(dir.Exists("other.pub"));
    ASSERT_FALSE(publish::WriteKeyPair(dir.File("other.sec"), pub, TestKey(5)));
    EXPECT_FALSE(dir.Exists("other.sec"));
    EXPECT_EQ(*trust::ReadTrustedKeysFile(pub), std::vector<trust::PublicKey>{TestPublicKey(4)});

    // A folder that cannot be written leaves no half pair behind.
    ASSERT_FALSE(publish::WriteKeyPair(dir.File("s.sec"), dir.File("no/such/dir.pub"), TestKey(6)));
    EXPECT_FALSE(dir.Exists("s.sec"));

    auto missing = trust::ReadTrustedKeysFile(dir.File("publisher.pub"));
    ASSERT_FALSE(missing);
    // The errno value is kept in the error, so a caller can tell a missing key file from one that
    // is there but cannot be read.
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(PublisherKeyTest, GeneratedKeysDiffer) {
    auto a = publish::GenerateSecretKey(), b = publish::GenerateSecretKey();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->seed(), b->seed());
    auto sig = publish::Sign(*a, "m");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(trust::Verify(*publish::PublicKeyOf(*a), "m", *sig));
}

}  // namespace
