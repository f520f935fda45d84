// The text forms of the signed list's fields: percent-encoded names, decimal
// sizes and UTC times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trust {

// Sizes and serials stay within what a double holds exactly, so that any reader
// (a script's JSON included) sees the same number.
constexpr uint64_t kMaxListNumber = uint64_t{1} << 53;

// Every byte that is not printable ASCII other than space and '%' becomes %XX
// (uppercase hex).
std::string PercentEncode(std::string_view bytes);
// nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Decimal without sign or leading zeros ("0" itself excepted), at most 2^53.
std::optional<uint64_t> ParseListNumber(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of "YYYY-MM-DDTHH:MM:SSZ" (years 1970-9999,
// the calendar checked); nullopt for any other form.
std::optional<int64_t> ParseUtcTime(std::string_view text);
// The same form; times outside years 1970-9999 are clamped to them.
std::string FormatUtcTime(int64_t seconds);
// What an operator may write for an expiry: the form above or a date alone
// ("YYYY-MM-DD", meaning its midnight UTC).
std::optional<int64_t> ParseUtcDateOrTime(std::string_view text);

// Standard base64 (RFC 4648, '+' and '/', padded with '='), on one line.
std::string Base64Encode(std::string_view bytes);
// nullopt for anything but that exact form (no line breaks, no missing padding).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace trust
