// Mirror lines of the signed list: read in order, written back, and refused when
// a client could not safely append a served name to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/listwriter.h"
#include "tests/update/toolrun.h"
#include "trust/signedlist.h"

namespace {

const std::string kHash(64, 'a');
// 128 hex digits are the 64 bytes of an Ed25519 signature. The parser is given no key, so these
// tests need a signature line of the right form, not one that verifies.
const std::string kSig = "signature ed25519 " + std::string(128, '0') + "\n";

// `extra` goes between the file entry and the signature, which stays the last line. It must be
// empty or end in a newline, or the signature would run into its last line.
std::string ListWith(const std::string& extra) {
    return "orv-signed-list 1\nserial 3\nexpires 2027-01-16T00:00:00Z\nmanifest 10 " + kHash +
           "\nfile a.zip 5 " + kHash + "\n" + extra + kSig;
}

TEST(ListMirrorsTest, ReadInOrderAndWrittenBack) {
    const std::string text = ListWith(
        "mirror-url https://cdn.example.net/orv/patch/\n"
        "mirror-url http://10.0.0.7:8080/\n");
    auto list = trust::ParseSignedList(text);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->mirrors.size(), 2u);
    EXPECT_EQ(list->mirrors[0], "https://cdn.example.net/orv/patch/");
    EXPECT_EQ(list->mirrors[1], "http://10.0.0.7:8080/");
    // Shows that the mirror lines were understood as mirrors and not merely carried along as lines
    // the parser does not know.
    EXPECT_TRUE(list->unknownLines.empty());

    const std::string body = publish::WriteSignedListBody(*list);
    // Both lines are searched for as one string, so they must be adjacent and in their original
    // order.
    EXPECT_NE(
        body.find(
            "mirror-url https://cdn.example.net/orv/patch/\nmirror-url http://10.0.0.7:8080/\n"),
        std::string::npos);
    // The written body has no signature line, so one is appended before it can be parsed again.
    auto again = trust::ParseSignedList(body + kSig);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->mirrors, list->mirrors);
}

TEST(ListMirrorsTest, AListWithoutMirrorsHasNone) {
    auto list = trust::ParseSignedList(ListWith(""));
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_TRUE(list->mirrors.empty());
    EXPECT_EQ(publish::WriteSignedListBody(*list).find("mirror"), std::string::npos);
}

TEST(ListMirrorsTest, RefusesWhatCannotServeAsABase) {
    struct Case {
        const char* what;
        std::string lines;
    };
    // Most rows spoil one part of an otherwise usable URL, so a row that starts to parse points at
    // the check that was lost. The "too long" URL comes to 20 + 1000 + 1 = 1021 characters.
    const Case cases[] = {
        {"ftp", "mirror-url ftp://example.net/\n"},
        {"no scheme", "mirror-url example.net/\n"},
        {"upper-case scheme written oddly", "mirror-url HTTPS//example.net/\n"},
        {"no host", "mirror-url https:///orv/\n"},
        {"port without host", "mirror-url https://:80/\n"},
        {"credentials", "mirror-url https://user:pw@example.net/\n"},
        {"no trailing slash", "mirror-url https://example.net/orv\n"},
        {"query", "mirror-url https://example.net/?a=/\n"},
        {"fragment", "mirror-url https://example.net/#/\n"},
        {"backslash", "mirror-url https://example.net\\orv/\n"},
        {"two fields", "mirror-url https://a.example.net/ https://b.example.net/\n"},
        {"no URL", "mirror-url\n"},
        {"twice", "mirror-url https://a.example.net/\nmirror-url https://a.example.net/\n"},
        {"too long", "mirror-url https://example.net/" + std::string(1000, 'x') + "/\n"},
    };
    for (const Case& c : cases) {
        auto list = trust::ParseSignedList(ListWith(c.lines));
        EXPECT_FALSE(list) << c.what;
        // EXPECT_FALSE does not end the test, and there is an error to read only when parsing
        // failed. Requiring "mirror" in the message keeps a refusal for some unrelated reason from
        // passing.
        if (!list) {
            EXPECT_NE(list.error().Message().find("mirror"), std::string::npos)
                << c.what << ": " << list.error().Message();
        }
    }
}

// Both sides of the limit are tried: m0 to m7 are accepted, and the same lines with m8 added are
// refused.
TEST(ListMirrorsTest, AtMostEight) {
    std::string lines;
    for (int i = 0; i < 8; ++i)
        lines += "mirror-url https://m" + std::to_string(i) + ".example.net/\n";
    auto eight = trust::ParseSignedList(ListWith(lines));
    ASSERT_TRUE(eight) << eight.error().Message();
    EXPECT_EQ(eight->mirrors.size(), 8u);

    auto nine = trust::ParseSignedList(ListWith(lines + "mirror-url https://m8.example.net/\n"));
    ASSERT_FALSE(nine);
    EXPECT_NE(nine.error().Message().find("more than 8 mirrors"), std::string::npos)
        << nine.error().Message();
}

}  // namespace

namespace {

using update_test::RunTool;
using update_test::ToolResult;

// `args` is taken by value, so putting the tool's path in front leaves the caller's vector as it
// was.
ToolResult Publish(std::vector<std::string> args) {
    args.insert(args.begin(), ORV_PUBLISH_TOOL);
    return RunTool(args);
}

// orv-publish sign as operators run it: mirrors listed in order, kept by a signing
// that names none, replaced or dropped on request, refused when a launcher would
// refuse them.
TEST(PublishMirrors, ListedKeptReplacedAndDropped) {
    update_test::ScratchDir keys, served;
    ASSERT_EQ(
        Publish({"keygen", "--secret", keys.File("k"), "--public", keys.File("k.pub")}).status, 0);
    served.Write("a.txt", "a");
    served.Write("update1.htm", "10050\n10095 a.txt\n");
    // The extra options go between the key and the served directory, which is the last argument.
    const auto sign = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"sign", "--key", keys.File("k")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(served.path());
        return Publish(args);
    };
    // Reads the list back from disk, so it shows what the last successful signing wrote. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    const auto mirrors = [&] {
        auto list = trust::ParseSignedList(served.Read("update1.sig"));
        EXPECT_TRUE(list) << list.error().Message();
        return list ? list->mirrors : std::vector<std::string>{};
    };
    using Urls = std::vector<std::string>;

    ToolResult r =
        sign({"--mirror", "https://a.example.net/orv", "--mirror=http://10.0.0.7:8080/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mirrors(), (Urls{"https://a.example.net/orv/", "http://10.0.0.7:8080/"}));
    EXPECT_NE(r.out.find("mirror https://a.example.net/orv/\n"), std::string::npos) << r.out;

    // With no mirror option, the mirrors come from the update1.sig already in the served
    // directory.
    ASSERT_EQ(sign({}).status, 0);
    EXPECT_EQ(mirrors(), (Urls{"https://a.example.net/orv/", "http://10.0.0.7:8080/"}));

    // A named mirror replaces the earlier two instead of joining them.
    ASSERT_EQ(sign({"--mirror", "https://c.example.net/"}).status, 0);
    EXPECT_EQ(mirrors(), Urls{"https://c.example.net/"});

    // Refused: nothing written.
    const std::string before = served.Read("update1.sig");
    // Nine distinct and well-formed URLs, m0 to m8, so their number is the one ground for refusal.
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) {
        nine.push_back("--mirror");
        nine.push_back("https://m" + std::to_string(i) + ".example.net/");
    }
    // Status 1 is for mirrors that cannot be listed, 2 for options that contradict each other. In
    // "twice" the URLs differ by the last slash alone and count as the same once it is added.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
    } refused[] = {
        {"ftp", {"--mirror", "ftp://a.example.net/"}, 1},
        {"credentials", {"--mirror", "https://u:p@a.example.net/"}, 1},
        {"twice", {"--mirror", "https://a.example.net/", "--mirror", "https://a.example.net"}, 1},
        {"nine", nine, 1},
        {"both", {"--mirror", "https://a.example.net/", "--no-mirrors"}, 2},
    };
    for (const auto& c : refused) {
        r = sign(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(served.Read("update1.sig"), before) << c.what;
    }

    // One mirror is still listed here, so the empty result comes from the option; signing without
    // it would have kept that mirror.
    ASSERT_EQ(sign({"--no-mirrors"}).status, 0);
    EXPECT_TRUE(mirrors().empty());
}

}  // namespace
