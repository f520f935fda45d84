// Release key certificates: their two written forms, the record of serials an
// installation keeps, the list's lines that carry a certificate and the manifest,
// and who signed a list.
#include "trust/certificate.h"
#include "trust/listcheck.h"

#include <gtest/gtest.h>

#include "publish/certify.h"
#include "publish/listwriter.h"
#include "tests/trust/trustfixture.h"
#include "trust/listtext.h"
#include "trust/signedlist.h"

namespace {

using trusttest::TestKey;
using trusttest::TestPublicKey;

// The tests pass this fixed time in themselves, so expiry does not depend on the machine's clock.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kYear = 365 * 86400;

// Keys are named by small numbers: the root's private key signs, while of the release key only the
// public half goes in.
trust::Certificate Cert(uint8_t root, uint8_t key, uint64_t serial = 1,
                        int64_t expires = kNow + kYear) {
    return *publish::MakeCertificate(TestKey(root), TestPublicKey(key), serial, expires);
}

// A list for a small manifest, its bytes carried, signed by `signer` with `cert`.
std::string List(uint8_t signer, const std::optional<trust::Certificate>& cert) {
    // The size, hash and carried bytes all come from this one string, so the list agrees with
    // itself. A test that wants a mismatch has to edit the finished text.
    const std::string manifest = "10050\n10095 a.txt\n";
    trust::SignedList list;
    list.serial = 3;
    // A day past kNow, so a refusal in the signer test comes from the key or its certificate and
    // not from the list's own expiry.
    list.expires = kNow + 86400;
    list.manifestSize = manifest.size();
    list.manifestSha256 = *trust::HashBytes(manifest);
    list.manifestBytes = manifest;
    list.certificate = cert;
    return *publish::SignList(list, TestKey(signer));
}

TEST(CertificateTest, TheFingerprintIsTheFirstHalfOfTheKeysSha256) {
    // SHA-256 of 32 zero bytes is 66687aad f862bd77 6c8fc18b 8e9f8e20 0897...
    EXPECT_EQ(trust::KeyFingerprint(trust::PublicKey{}), "66687aadf862bd776c8fc18b8e9f8e20");
}

TEST(CertificateTest, BothFormsReadBackAndOnlyTheirOneSpelling) {
    const trust::Certificate cert = Cert(1, 2, 7);
    const std::string file = trust::FormatCertificateFile(cert);
    // rfind with position 0 looks only at the start, so this is a prefix test.
    EXPECT_EQ(file.rfind("orv-release-certificate 1\nserial 7\nroot ", 0), 0u) << file;
    auto back = trust::ParseCertificateFile(file);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->serial, 7u);
    EXPECT_EQ(back->root, TestPublicKey(1));
    EXPECT_EQ(back->key, TestPublicKey(2));
    EXPECT_TRUE(trust::VerifyCertificateByItsRoot(*back));
    auto line = trust::ParseCertificateLine(trust::FormatCertificateLine(cert));
    ASSERT_TRUE(line) << line.error().Message();
    // Writing the certificate read from the line out as a file compares all that the file form
    // holds in one step, the signature included.
    EXPECT_EQ(trust::FormatCertificateFile(*line), file);

    // Works on a copy and changes the first match. If the text to replace is missing, find gives
    // npos and replace throws, so a case cannot pass by staying unchanged.
    const auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string rootHex = trust::BytesToHex(cert.root.data(), cert.root.size());
    // Each text is one small step from the accepted form: a final newline missing or doubled, a
    // leading zero, serial 0, capital hex digits of the same length, a small t, another format
    // number, a doubled space, and nothing at all. Accepting one would give a certificate a second
    // spelling.
    for (const std::string& bad :
         {file.substr(0, file.size() - 1), file + "\n", replace(file, "serial 7", "serial 07"),
          replace(file, "serial 7", "serial 0"), replace(file, rootHex, "ABCD" + rootHex.substr(4)),
          replace(file, "T", "t"),
          replace(file, "orv-release-certificate 1", "orv-release-certificate 2"),
          replace(file, "\nkey ", "\nkey  "), std::string()})
        EXPECT_FALSE(trust::ParseCertificateFile(bad)) << bad;
}

TEST(CertificateTest, SerialsRecordReadsBackAndRefusesDamage) {
    const trust::CertificateSerials serials{{TestPublicKey(1), 4}, {TestPublicKey(2), 1}};
    const std::string text = trust::FormatCertificateSerials(serials);
    auto back = trust::ParseCertificateSerials(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, serials);
    // The header line is 26 characters with its newline, so text.substr(26) is the entries alone
    // and the second case lists both roots twice. The first lacks the final newline, the third has
    // a key that is not hex.
    for (const std::string& bad : {text.substr(0, text.size() - 1), text + text.substr(26),
                                   std::string("orv-certificate-serials 1\nzz 1\n")})
        EXPECT_FALSE(trust::ParseCertificateSerials(bad)) << bad;
}

TEST(CertificateTest, ManifestBytesAndCertificateLinesReadBackAndMustAgree) {
    const std::string bytes = List(2, Cert(1, 2));
    auto list = trust::ParseSignedList(bytes);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_TRUE(list->manifestBytes);
    EXPECT_EQ(*list->manifestBytes, "10050\n10095 a.txt\n");
    ASSERT_TRUE(list->certificate);
    EXPECT_EQ(list->certificate->key, TestPublicKey(2));
    EXPECT_TRUE(list->unknownLines.empty());

    // Bytes that are not those of the manifest line, or a line twice: refused.
    const std::string encoded = trust::Base64Encode("10050\n10095 a.txt\n");
    const size_t at = bytes.find(encoded);
    ASSERT_NE(at, std::string::npos);
    std::string other = bytes;
    // b.txt for a.txt keeps the length at 18 bytes, so the size still matches the manifest line
    // and the hash has to find the change.
    other.replace(at, encoded.size(), trust::Base64Encode("10050\n10095 b.txt\n"));
    auto refused = trust::ParseSignedList(other);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("not those of the \"manifest\" line"),
              std::string::npos)
        << refused.error().Message();
    const size_t certAt = bytes.find("certificate ");
    // The + 1 takes the newline along, so the line put in before itself is a whole line and the
    // only fault is that it stands there twice.
    const std::string certLine = bytes.substr(certAt, bytes.find('\n', certAt) - certAt + 1);
    EXPECT_FALSE(trust::ParseSignedList(std::string(bytes).insert(certAt, certLine)));
}

TEST(CertificateTest, Base64RoundTripsAndRefusesOtherForms) {
    // Lengths 0 to 4 cover each padding case. The last string starts with a zero byte and so needs
    // its length given, or it would be empty.
    for (const std::string& s :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
          std::string("foob"), std::string("\0\xff\x80 \n", 5)})
        EXPECT_EQ(trust::Base64Decode(trust::Base64Encode(s)), s);
    EXPECT_EQ(trust::Base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(trust::Base64Encode("fooba"), "Zm9vYmE=");
    // Besides missing, misplaced or surplus padding and a newline, two cases have bits left over:
    // F is 000101, and before one = its last two bits must be zero. E, 000100, is the one spelling
    // for "fooba", and "Zm9vYmF=" would otherwise decode to the same bytes.
    for (const char* bad :
         {"Zm9", "Zm9vYmE", "Zm=vYmE=", "Zm9vYm==", "Zm9vYmF=", "Zm9v\nYmFy", "Zm9vYmE==", "===="})
        EXPECT_FALSE(trust::Base64Decode(bad)) << bad;
}

// Who signed a list, as a launcher trusting root 1 (and verify) sees it.
TEST(CertificateTest, TheSignerOfAList) {
    const trust::Certificate good = Cert(1, 2, 2);
    trust::Certificate forged = Cert(3, 2, 2);  // made by root 3, claiming root 1
    forged.root = TestPublicKey(1);
    // Only the expiry moves; the signature is still the one made over the earlier date.
    trust::Certificate tampered = good;
    tampered.expires += kYear;
    const struct {
        const char* what;
        std::string bytes;
        // The highest serial seen so far from each root. Serial 2 passes when 2 was seen and is
        // refused when 3 was; a 9 seen from root 3 says nothing about root 1.
        trust::CertificateSerials seen;
        // Empty when the list must be accepted. The expired row ends exactly at kNow, so a
        // certificate is no longer good in the second it expires.
        std::optional<trust::SignerProblem> problem;
    } rows[] = {
        {"signed by the root", List(1, std::nullopt), {}, std::nullopt},
        {"signed by a certified release key", List(2, good), {{TestPublicKey(1), 2}}, std::nullopt},
        {"signed by an uncertified key",
         List(2, std::nullopt),
         {},
         trust::SignerProblem::kNotSigned},
        {"certified by a root not trusted",
         List(2, Cert(3, 2, 2)),
         {},
         trust::SignerProblem::kNotCertified},
        {"a certificate claiming the trusted root",
         List(2, forged),
         {},
         trust::SignerProblem::kNotCertified},
        {"a certificate altered", List(2, tampered), {}, trust::SignerProblem::kNotCertified},
        {"an expired certificate",
         List(2, Cert(1, 2, 2, kNow)),
         {},
         trust::SignerProblem::kCertificateExpired},
        {"a lower serial after a higher one",
         List(2, good),
         {{TestPublicKey(1), 3}},
         trust::SignerProblem::kCertificateReplaced},
        {"a higher serial seen from another root",
         List(2, good),
         {{TestPublicKey(3), 9}},
         std::nullopt},
        {"another key's certificate", List(4, good), {}, trust::SignerProblem::kNotSigned},
    };
    // Root 1 is the only trusted root in each row. In the last row key 4 signs while the
    // certificate names key 2: the certificate holds, but the list is not signed by the key it
    // certifies, hence kNotSigned and not kNotCertified.
    for (const auto& row : rows) {
        trust::SignerProblem problem{};
        auto signer =
            trust::VerifyListSigner(row.bytes, {TestPublicKey(1)}, kNow, row.seen, &problem);
        EXPECT_EQ(signer.has_value(), !row.problem) << row.what;
        if (!signer && row.problem) {
            EXPECT_EQ(problem, *row.problem) << row.what << ": " << signer.error().Message();
        }
        if (signer) {
            EXPECT_EQ(signer->root, TestPublicKey(1)) << row.what;
            // The newline in front makes the search match only at the start of a line, so the
            // signer must report a certificate exactly when the list carries one.
            EXPECT_EQ(signer->certificate.has_value(),
                      row.bytes.find("\ncertificate ") != std::string::npos)
                << row.what;
        }
    }
}

}  // namespace
