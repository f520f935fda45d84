// Character classes of the ASCII range only. Names, manifests and settings files
// hold bytes of any code page (CP949 among them); the C library's classes follow
// the user's locale, which Qt sets from the environment, and would then count some
// of those bytes as letters or white space.
#pragma once

namespace platform {

constexpr bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool IsAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace platform
