// The pre-load list's reader: the signed list's form with its own first and fourth
// lines, so that neither list passes for the other even under a valid signature,
// and what only the set's list may hold refused.
#include "trust/preloadlist.h"

#include <gtest/gtest.h>

#include "publish/listwriter.h"
#include "tests/trust/trustfixture.h"
#include "trust/listcheck.h"
#include "trust/listtext.h"

namespace {

const std::string kH1 = std::string(64, 'a');
const std::string kH2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Has the right length only: 128 hex digits for the 64 bytes of an Ed25519 signature.
// ParsePreloadList is given no keys, so it reads the form and leaves the check to
// VerifyListSignature.
const std::string kSig = "signature ed25519 " + std::string(128, '0') + "\n";

// The fourth line is a parameter because it holds the version; a case can put a manifest line or a
// bad version there and leave the rest valid.
std::string Head(const std::string& fourth = "version 10096") {
    return "orv-preload-list 1\nserial 3\nexpires 2027-01-16T00:00:00Z\n" + fourth + "\n";
}

// An archive's entry lines come after its file line, since an entry for a file not yet named is
// refused. The second file has no entries.
std::string Body() {
    return "file data_ui_citadel2.zip 70234112 " + kH2 +
           "\n"
           "entry data_ui_citadel2.zip data/ui/citadel.bmp 1048630 " +
           kH1 + "\nfile sound_bells2.txt 14 " + kH1 + "\n";
}

// An unknown keyword is kept in unknownLines and does not cause a refusal, so a later writer can
// add lines. manifestSize stays 0 because no manifest line is allowed here.
TEST(PreloadListTest, ReadsTheExample) {
    auto preload = trust::ParsePreloadList(Head() + Body() + "later-keyword x\n" + kSig);
    ASSERT_TRUE(preload) << preload.error().Message();
    EXPECT_EQ(preload->version, 10096);
    EXPECT_EQ(preload->list.serial, 3u);
    EXPECT_EQ(trust::FormatUtcTime(preload->list.expires), "2027-01-16T00:00:00Z");
    ASSERT_EQ(preload->list.files.size(), 2u);
    EXPECT_EQ(preload->list.files[0].name, "data_ui_citadel2.zip");
    ASSERT_EQ(preload->list.files[0].entries.size(), 1u);
    EXPECT_EQ(preload->list.files[0].entries[0].path, "data/ui/citadel.bmp");
    EXPECT_EQ(preload->list.files[1].size, 14u);
    EXPECT_EQ(preload->list.unknownLines, std::vector<std::string>{"later-keyword x"});
    EXPECT_EQ(preload->list.manifestSize, 0u);
}

TEST(PreloadListTest, RefusesWhatIsNotAPreloadList) {
    struct Case {
        const char* name;
        std::string text;
        const char* cause;  // part of the refusal
    };
    // Goes after Body, where the entry it names already exists, so the refusal is about the
    // keyword and not about a missing target.
    const std::string delta = "delta data/ui/citadel.bmp 1 " + kH1 + " 1048630 " + kH1 +
                              " citadel.9a3e.zst 20 " + kH2 + "\n";
    // Each text departs from the readable example in one place, and cause names the rule that must
    // catch it. For the version, 0 and 32768 lie just outside 1..32767, while a sign already fails
    // as a decimal number.
    const Case cases[] = {
        {"the set's header",
         "orv-signed-list 1\nserial 3\nexpires 2027-01-16T00:00:00Z\n" +
             std::string("version 10096\n") + Body() + kSig,
         "not a pre-load list"},
        {"a manifest line where the version goes", Head("manifest 10 " + kH1) + Body() + kSig,
         "expected \"version N\""},
        {"version 0", Head("version 0") + Body() + kSig, "the version is not one"},
        {"a version Config.bin cannot hold", Head("version 32768") + Body() + kSig,
         "the version is not one"},
        {"a version with a sign", Head("version -5") + Body() + kSig, "not a decimal number"},
        {"a second version line", Head() + "version 10097\n" + Body() + kSig,
         "a second \"version\" line"},
        {"a manifest line", Head() + "manifest 10 " + kH1 + "\n" + Body() + kSig,
         "belongs to the signed list"},
        {"the manifest's bytes", Head() + "manifest-base64 MTAwNTAK\n" + Body() + kSig,
         "belongs to the signed list"},
        {"a delta", Head() + Body() + delta + kSig, "belongs to the signed list"},
        {"a mirror", Head() + "mirror-url http://m.example/\n" + Body() + kSig,
         "belongs to the signed list"},
        {"an entry before its file",
         Head() + "entry sound_x.zip a.bmp 1 " + kH1 + "\n" + Body() + kSig, "no file line"},
        {"no signature", Head() + Body(), "no signature line"},
        {"cut before the version", "orv-preload-list 1\nserial 3\n", "before its version line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto preload = trust::ParsePreloadList(c.text);
        ASSERT_FALSE(preload);
        EXPECT_NE(preload.error().Message().find(c.cause), std::string::npos)
            << preload.error().Message();
    }
}

// Both lists signed by one key: the signature holds for either, and only the
// reader tells a pre-load list from the set's list. Each reader refuses the other.
TEST(PreloadListTest, NeitherListPassesForTheOtherUnderAValidSignature) {
    const publish::SecretKey key = trusttest::TestKey(1);
    trust::PreloadList preload;
    preload.version = 10096;
    preload.list.serial = 5;
    preload.list.expires = 1900000000;
    preload.list.files.push_back({"sound_bells2.txt", 14, {}, {}});
    auto preloadBytes = publish::SignPreloadList(preload, key);
    ASSERT_TRUE(preloadBytes);
    trust::SignedList set;
    set.serial = 5;
    set.expires = 1900000000;
    // A set's list has a manifest line in place of the version, hence the size here. The two lists
    // otherwise hold the same serial, expiry and file.
    set.manifestSize = 10;
    set.files.push_back({"sound_bells2.txt", 14, {}, {}});
    auto setBytes = publish::SignList(set, key);
    ASSERT_TRUE(setBytes);
    // Both signatures must hold first; otherwise the refusals below could be put down to a bad
    // signature.
    for (const std::string* bytes : {&*preloadBytes, &*setBytes})
        ASSERT_TRUE(trust::VerifyListSignature(*bytes, {trusttest::TestPublicKey(1)}));

    // Each reader accepts its own list, which shows that the refusals that follow come from the
    // kind of list.
    EXPECT_TRUE(trust::ParsePreloadList(*preloadBytes));
    EXPECT_TRUE(trust::ParseSignedList(*setBytes));
    auto asSet = trust::ParseSignedList(*preloadBytes);
    ASSERT_FALSE(asSet);
    EXPECT_NE(asSet.error().Message().find("not a signed list"), std::string::npos);
    auto asPreload = trust::ParsePreloadList(*setBytes);
    ASSERT_FALSE(asPreload);
    EXPECT_NE(asPreload.error().Message().find("not a pre-load list"), std::string::npos);
}

// What the writer makes reads back as it was, certificate and unknown lines
// included; the signature covers every line before its own.
TEST(PreloadListTest, TheWritersListReadsBackAsWritten) {
    const publish::SecretKey key = trusttest::TestKey(2);
    trust::PreloadList preload;
    preload.version = 905;
    preload.list.serial = 12;
    preload.list.expires = 1900000000;
    trust::Certificate cert;
    // The certificate names key 2, which signs the list, and key 3 as its root. Its fields are
    // filled by hand, as the test is about the line surviving, not about the root's approval.
    cert.serial = 4;
    cert.root = trusttest::TestPublicKey(3);
    cert.key = trusttest::TestPublicKey(2);
    cert.expires = 1950000000;
    preload.list.certificate = cert;
    // Fields on a line are parted by spaces, so the space in this name and in the entry's path
    // must be written escaped to come back whole.
    trust::ListedFile zip{"data_a b.zip", 300, {}, {}};
    // A byte other than zero, so that a reader which dropped the hash would not pass by leaving
    // the default.
    zip.sha256[0] = 7;
    zip.entries.push_back({"a/b c.bmp", 100, {}});
    preload.list.files.push_back(zip);
    preload.list.unknownLines.push_back("later-keyword 1");
    auto bytes = publish::SignPreloadList(preload, key);
    ASSERT_TRUE(bytes);
    auto again = trust::ParsePreloadList(*bytes);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->version, 905);
    EXPECT_EQ(again->list.serial, 12u);
    EXPECT_EQ(again->list.expires, 1900000000);
    ASSERT_TRUE(again->list.certificate);
    EXPECT_EQ(trust::FormatCertificateLine(*again->list.certificate),
              trust::FormatCertificateLine(cert));
    ASSERT_EQ(again->list.files.size(), 1u);
    EXPECT_EQ(again->list.files[0].name, "data_a b.zip");
    EXPECT_EQ(again->list.files[0].sha256, zip.sha256);
    ASSERT_EQ(again->list.files[0].entries.size(), 1u);
    EXPECT_EQ(again->list.files[0].entries[0].path, "a/b c.bmp");
    EXPECT_EQ(again->list.unknownLines, preload.list.unknownLines);
    // The key trusted here is the signing key itself, so this check does not depend on the
    // certificate.
    EXPECT_TRUE(trust::VerifyListSignature(*bytes, {trusttest::TestPublicKey(2)}));
}

}  // namespace
