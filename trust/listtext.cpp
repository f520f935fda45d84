/*
 * Converts between the text found in list lines and its values: percent-encoded names, decimal
 * numbers, base64 and UTC times in seconds since 1970. The parsers return nullopt for malformed
 * text, not a partial result. Times pass through a count of days, made by DaysFromCivil after the
 * date is checked and undone by CivilFromDays when formatting. Digits and ParseDate do not check
 * the length of their text, so their callers must do it first. No state is kept between calls.
 */
#include "trust/listtext.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii.h"

namespace trust {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMinYear = 1970;
constexpr int kMaxYear = 9999;

int HexDigit(char c) {
    if (platform::IsAsciiDigit(c))
        return c - '0';
    const char l = platform::LowerAscii(c);
    if (l >= 'a' && l <= 'f')
        return l - 'a' + 10;
    return -1;
}

// Encodes whatever would break a line into wrong fields or fail the reader's byte check, and '%'
// itself so that decoding is unambiguous.
bool NeedsEncoding(unsigned char c) {
    return c <= 0x20 || c == '%' || c >= 0x7F;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Counts the days before the month from March: 0 for March, (153 + 2) / 5 = 31 for April, 61
    // for May. Adding -3 to the unsigned month wraps round to the right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, unsigned& month, unsigned& day) {
    // The inverse of DaysFromCivil. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp
    // 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// `count` digits at text[at]; -1 if any is not a digit.
int Digits(std::string_view text, size_t at, size_t count) {
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!platform::IsAsciiDigit(text[i]))
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD" at the start of text (of at least 10 characters): days since 1970.
std::optional<int64_t> ParseDate(std::string_view text) {
    if (text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const int y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
    // The order matters: Digits gives -1 for a non-digit, and the month must be known to be 1 to
    // 12 before DaysInMonth uses it as an index.
    if (y < kMinYear || m < 1 || m > 12 || d < 1 ||
        static_cast<unsigned>(d) > DaysInMonth(y, static_cast<unsigned>(m)))
        return std::nullopt;
    return DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

}  // namespace

std::string PercentEncode(std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (NeedsEncoding(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it, so "%4" at the end is refused. Hex digits of either
        // case are accepted.
        if (text.size() - i < 3)
            return std::nullopt;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::optional<uint64_t> ParseListNumber(std::string_view text) {
    // Sixteen digits stay below 10^16, so the sum cannot overflow 64 bits before it is compared
    // with the limit. "0" passes and "07" does not, which leaves one spelling per number.
    if (text.empty() || text.size() > 16 || (text[0] == '0' && text.size() > 1))
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!platform::IsAsciiDigit(c))
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > kMaxListNumber)
        return std::nullopt;
    return v;
}

std::optional<int64_t> ParseUtcTime(std::string_view text) {
    if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z')
        return std::nullopt;
    const auto days = ParseDate(text);
    const int h = Digits(text, 11, 2), m = Digits(text, 14, 2), s = Digits(text, 17, 2);
    // A leap second, written as second 60, is refused.
    if (!days || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        return std::nullopt;
    return *days * kSecondsPerDay + h * 3600 + m * 60 + s;
}

std::optional<int64_t> ParseUtcDateOrTime(std::string_view text) {
    if (text.size() == 10) {
        const auto days = ParseDate(text);
        if (!days)
            return std::nullopt;
        return *days * kSecondsPerDay;
    }
    return ParseUtcTime(text);
}

std::string FormatUtcTime(int64_t seconds) {
    const int64_t lo = 0;
    const int64_t hi = (DaysFromCivil(kMaxYear + 1, 1, 1)) * kSecondsPerDay - 1;
    // Clamping to 1970 through 9999 keeps the year at four digits, so the text has the 20
    // characters ParseUtcTime expects.
    if (seconds < lo)
        seconds = lo;
    if (seconds > hi)
        seconds = hi;
    const int64_t days = seconds / kSecondsPerDay;
    const auto rest = static_cast<int>(seconds % kSecondsPerDay);
    int year;
    unsigned month, day;
    CivilFromDays(days, year, month, day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, day, rest / 3600,
                  rest / 60 % 60, rest % 60);
    return buf;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // A group of n bytes gives n + 1 characters and '=' for the rest: the single byte "A"
        // becomes "QQ==".
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? kBase64[v >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        size_t pad = 0;
        // Padding is recognised only in the last group. Elsewhere '=' has no value in Base64Value
        // and is refused, as is "=" followed by another character.
        if (i + 4 == text.size()) {
            pad = text[i + 3] == '=' ? 1 : 0;
            if (text[i + 2] == '=') {
                if (pad != 1)
                    return std::nullopt;
                pad = 2;
            }
        }
        uint32_t v = 0;
        for (size_t k = 0; k < 4 - pad; ++k) {
            const int d = Base64Value(text[i + k]);
            if (d < 0)
                return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        // Moves the digits to where a full group would have them. "QQ==" gives 0x410000, the byte
        // "A"; "QR==" gives 0x411000 and is refused below for its leftover bits.
        v <<= 6 * pad;
        // The bits the padding hides are zero in the one form.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
            return std::nullopt;
        const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8 & 0xFF),
                               static_cast<char>(v & 0xFF)};
        out.append(bytes, 3 - pad);
    }
    return out;
}

}  // namespace trust
