#include "update/sha256.h"

#include <gtest/gtest.h>

TEST(Sha256Test, HexIsLowercaseAndFullLength) {
    trust::Digest d{};
    d[0] = 0xAB;
    d[31] = 0x01;
    const std::string hex = trust::ToHex(d);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 2), "ab");
    EXPECT_EQ(hex.substr(62), "01");
}
