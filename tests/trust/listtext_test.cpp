/*
 * Pins down the text forms used in lists: percent escapes, decimal numbers and UTC times. Tables
 * pair each text with the value it must give or with nullopt, so a parser that grows more lenient
 * fails here. Where a writer exists beside the reader, as for escapes and times, accepted values
 * also go back through it and must give the same text.
 */
#include "trust/listtext.h"

#include <gtest/gtest.h>

namespace {

TEST(ListTextTest, PercentEncodingRoundTripsEveryByte) {
    std::string all;
    // The counter is an int: a char could not hold 256 and the loop would not end.
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    const std::string enc = trust::PercentEncode(all);
    // Outside 0x21..0x7E an encoded byte could split a field or a line. Where char is signed,
    // bytes from 0x80 are negative and fail the first comparison.
    for (char c : enc)
        EXPECT_TRUE(c > 0x20 && c < 0x7F) << static_cast<int>(c);
    EXPECT_EQ(trust::PercentDecode(enc), all);
    EXPECT_EQ(trust::PercentEncode("gate tower%~\x7F\xC3\xA9"), "gate%20tower%25~%7F%C3%A9");
    // Lowercase hex and needlessly encoded bytes still decode.
    EXPECT_EQ(trust::PercentDecode("%7e%41b"), "~Ab");
}

TEST(ListTextTest, PercentDecodingRefusesABrokenEscape) {
    for (const char* bad : {"%", "%4", "a%2", "%G0", "%0G", "%%41", "x%"})
        EXPECT_FALSE(trust::PercentDecode(bad)) << bad;
}

TEST(ListTextTest, NumbersAreCanonicalDecimalUpToTwoToThe53) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    };
    // The limit itself, 2^53, is still a number and the next one is not. 18446744073709551617 is
    // 2^64 + 1, which unchecked 64-bit arithmetic would turn into 1.
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"9007199254740992", uint64_t{1} << 53},
        {"9007199254740993", std::nullopt},
        {"18446744073709551617", std::nullopt},  // wraps 64 bits
        {"007", std::nullopt},
        {"00", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1e3", std::nullopt},
        {"12 ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trust::ParseListNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(ListTextTest, UtcTimesInTheOneFormOnly) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // 1800057600 is 20834 days of 86400 seconds. 2000 is a leap year and 2100 is not, by the
    // 400-year and 100-year rules.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-16T00:00:00Z", 1800057600},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2000-02-29T00:00:00Z", 951782400},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-04-31T00:00:00Z", std::nullopt},
        {"2027-01-00T00:00:00Z", std::nullopt},
        {"2027-01-16T24:00:00Z", std::nullopt},
        {"2027-01-16T00:60:00Z", std::nullopt},
        {"2027-01-16T00:00:60Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2027-01-16t00:00:00z", std::nullopt},
        {"2027-01-16T00:00:00", std::nullopt},
        {"2027-01-16T00:00:00+00:00", std::nullopt},
        {"2027-01-16 00:00:00Z", std::nullopt},
        {"2027-1-16T00:00:00Z", std::nullopt},
        {"2027-01-16", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trust::ParseUtcTime(c.text), c.value) << c.text;
        if (c.value) {
            EXPECT_EQ(trust::FormatUtcTime(*c.value), c.text);
        }
    }
    // An operator may give the date alone: its midnight.
    EXPECT_EQ(trust::ParseUtcDateOrTime("2027-01-16"), 1800057600);
    EXPECT_EQ(trust::ParseUtcDateOrTime("2027-01-16T00:00:01Z"), 1800057601);
    EXPECT_FALSE(trust::ParseUtcDateOrTime("2027-02-30"));
    EXPECT_FALSE(trust::ParseUtcDateOrTime("16.01.2027"));
}

}  // namespace
