/*
 * Tests the checks a signed list has to pass: the signature over its text, its expiry, the
 * manifest it was signed for, and its serial against the last accepted list, along with the text
 * form of that record. MakeList builds a list that fits kManifest, Signed turns it into signed
 * text, and Why turns a result into words. The tables can then look for part of a message and tell
 * one refusal from another.
 */
#include "trust/listcheck.h"

#include <gtest/gtest.h>

#include "publish/listwriter.h"
#include "tests/trust/trustfixture.h"
#include "trust/listtext.h"

namespace {

using trusttest::TestKey;
using trusttest::TestPublicKey;

const std::string kManifest = "10050\n10095 data_ui_pack.zip\n";

// The size and hash are taken from kManifest itself, so the two cannot drift apart. The default
// serial matters: the signature test searches the text for "serial 3".
trust::SignedList MakeList(uint64_t serial = 3) {
    trust::SignedList list;
    list.serial = serial;
    list.expires = 1800057600;  // 2027-01-16T00:00:00Z
    list.manifestSize = kManifest.size();
    list.manifestSha256 = *trust::HashBytes(kManifest);
    list.files.push_back({"data_ui_pack.zip", 10, *trust::HashBytes("0123456789"), {}});
    return list;
}

// Signs with the test key of the given seed; a test picks the seed to decide which public keys
// will accept the text.
std::string Signed(const trust::SignedList& list, uint8_t keySeed = 1) {
    auto text = publish::SignList(list, TestKey(keySeed));
    if (!text)
        throw std::runtime_error(text.error().Message());
    return *text;
}

std::string Why(const platform::Status& s) {
    return s ? "accepted" : s.error().Message();
}

// One matching key among several is enough, wherever it stands. The refusals fall into three
// kinds: no key given, text that does not end in a signature line, and a signature that does not
// fit the bytes or the keys.
TEST(ListCheckTest, SignatureByAnyTrustedKeyOverTheExactBytes) {
    const std::string text = Signed(MakeList(), 2);
    EXPECT_EQ(Why(trust::VerifyListSignature(text, {TestPublicKey(2)})), "accepted");
    EXPECT_EQ(Why(trust::VerifyListSignature(text, {TestPublicKey(1), TestPublicKey(2)})),
              "accepted");

    struct Case {
        const char* name;
        std::string text;
        std::vector<trust::PublicKey> keys;
        const char* reason;
    };
    std::string bodyByte = text;
    bodyByte[bodyByte.find("serial 3")] = 'S';
    std::string sigByte = text;
    // The last byte is the LF, so this is the final digit of the signature. Swapping 0 for 1, and
    // anything else for 0, is sure to change it while it remains a digit.
    sigByte[sigByte.size() - 2] = sigByte[sigByte.size() - 2] == '0' ? '1' : '0';
    const size_t sigAt = text.find("signature ");
    const Case cases[] = {
        {"another publisher's key", text, {TestPublicKey(1), TestPublicKey(3)}, "not signed by"},
        {"no trusted key", text, {}, "no publisher key is trusted"},
        {"a byte of the body changed", bodyByte, {TestPublicKey(2)}, "not signed by"},
        {"a byte of the signature changed", sigByte, {TestPublicKey(2)}, "not signed by"},
        {"a line inserted before the signature",
         text.substr(0, sigAt) + "mirror https://evil.example/\n" + text.substr(sigAt),
         {TestPublicKey(2)},
         "not signed by"},
        {"bytes after the signature", text + "x", {TestPublicKey(2)}, "does not end with"},
        {"no signature line", text.substr(0, sigAt), {TestPublicKey(2)}, "does not end with"},
        {"last LF missing",
         text.substr(0, text.size() - 1),
         {TestPublicKey(2)},
         "does not end with"},
        {"empty", "", {TestPublicKey(2)}, "does not end with"},
        {"one LF", "\n", {TestPublicKey(2)}, "does not end with"},
    };
    for (const Case& c : cases) {
        const std::string why = Why(trust::VerifyListSignature(c.text, c.keys));
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

// The expiry second itself already counts as expired: at 1800057599 the list is accepted, at
// 1800057600 it is not.
TEST(ListCheckTest, ExpiryIsAtOrBeforeTheClock) {
    const trust::SignedList list = MakeList();
    EXPECT_EQ(Why(trust::CheckListExpiry(list, list.expires - 1)), "accepted");
    EXPECT_EQ(Why(trust::CheckListExpiry(list, list.expires)),
              "the signed list expired at 2027-01-16T00:00:00Z");
    EXPECT_FALSE(trust::CheckListExpiry(list, list.expires + 86400));
}

TEST(ListCheckTest, ManifestBytesAreBound) {
    const trust::SignedList list = MakeList();
    EXPECT_EQ(Why(trust::CheckListManifest(list, kManifest)), "accepted");
    std::string sameSize = kManifest;
    // Turns 10050 into 10051. The length stays the same, so only the hash can catch this one; the
    // others differ in size, down to an empty manifest.
    sameSize[4] = '1';
    for (const std::string& other :
         {kManifest + "10096 sound_x.wav\n", sameSize, kManifest.substr(0, 6), std::string()}) {
        const std::string why = Why(trust::CheckListManifest(list, other));
        EXPECT_NE(why.find("the manifest is not the one the list was signed for"),
                  std::string::npos)
            << why;
    }
}

// The serial decides first and the hash only settles a tie. Serial 4 is refused even with the
// known hash, and serial 5 passes only with the same bytes. Without a record, serial 1 is
// accepted.
TEST(ListCheckTest, RollbackKeepsTheHighestSerialAndItsBytes) {
    const trust::Digest mine = *trust::HashBytes("list 5"), other = *trust::HashBytes("other");
    const trust::AcceptedList last{5, mine};
    struct Case {
        std::optional<trust::AcceptedList> last;
        uint64_t serial;
        trust::Digest sha;
        const char* result;
    };
    const Case cases[] = {
        {std::nullopt, 1, other, "accepted"},
        {last, 6, other, "accepted"},
        {last, 5, mine, "accepted"},  // the same list again
        {last, 5, other, "has the serial 5 of one accepted before, with other contents"},
        {last, 4, mine, "is older (serial 4) than one accepted before (serial 5)"},
        {last, 1, other, "is older"},
    };
    for (const Case& c : cases) {
        const std::string why = Why(trust::CheckListRollback(c.last, c.serial, c.sha));
        EXPECT_NE(why.find(c.result), std::string::npos) << c.serial << ": " << why;
    }
}

// A record must survive the trip through text and back, and only its exact form is read.
TEST(ListCheckTest, AcceptedRecordReadsBack) {
    const trust::AcceptedList a{42, *trust::HashBytes("x")};
    const std::string text = trust::FormatAcceptedList(a);
    auto back = trust::ParseAcceptedList(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->serial, 42u);
    EXPECT_EQ(back->sha256, a.sha256);
    // One departure each: empty text, the last LF cut off, an LF too many, serial 0, a leading
    // zero, and another number in the header line.
    for (const std::string& bad :
         {std::string(), text.substr(0, text.size() - 1), text + "\n",
          "orv-accepted-list 1\nserial 0\nsha256 " + trust::ToHex(a.sha256) + "\n",
          "orv-accepted-list 1\nserial 042\nsha256 " + trust::ToHex(a.sha256) + "\n",
          "orv-accepted-list 2\nserial 42\nsha256 " + trust::ToHex(a.sha256) + "\n"})
        EXPECT_FALSE(trust::ParseAcceptedList(bad)) << bad;
}

}  // namespace
