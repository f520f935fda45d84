// Mirror lines of the signed list: read in order, written back, and refused when
// a client could not safely append a served name to them.
#include <gtest/gtest.h>

#include <string>

#include "update/signedlist.h"

namespace {

const std::string kHash(64, 'a');
const std::string kSig = "signature ed25519 " + std::string(128, '0') + "\n";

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
    EXPECT_TRUE(list->unknownLines.empty());

    const std::string body = trust::WriteSignedListBody(*list);
    EXPECT_NE(
        body.find(
            "mirror-url https://cdn.example.net/orv/patch/\nmirror-url http://10.0.0.7:8080/\n"),
        std::string::npos);
    auto again = trust::ParseSignedList(body + kSig);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->mirrors, list->mirrors);
}

TEST(ListMirrorsTest, AListWithoutMirrorsHasNone) {
    auto list = trust::ParseSignedList(ListWith(""));
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_TRUE(list->mirrors.empty());
    EXPECT_EQ(trust::WriteSignedListBody(*list).find("mirror"), std::string::npos);
}

TEST(ListMirrorsTest, RefusesWhatCannotServeAsABase) {
    struct Case {
        const char* what;
        std::string lines;
    };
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
        if (!list) {
            EXPECT_NE(list.error().Message().find("mirror"), std::string::npos)
                << c.what << ": " << list.error().Message();
        }
    }
}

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
