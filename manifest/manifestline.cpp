#include "manifest/manifestline.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "platform/ascii.h"
#include "platform/names.h"

namespace manifest {

namespace {

using platform::IsAsciiDigit;
using platform::IsAsciiSpace;

// Words are cut as "%s" cuts them, but by the ASCII white-space rule: the C
// library's follows the user's locale, and a manifest's bytes are no text of it.
const char* SkipSpace(const char* p) {
    while (*p && IsAsciiSpace(*p))
        ++p;
    return p;
}

const char* WordEnd(const char* p) {
    while (*p && !IsAsciiSpace(*p))
        ++p;
    return p;
}

std::string_view FirstWord(const char* line) {
    const char* begin = SkipSpace(line);
    return std::string_view(begin, WordEnd(begin) - begin);
}

// Reads "%d" at `p` as sscanf would (white space, a sign, digits) into `out`;
// the position after it, or nullptr when there is no number.
const char* ReadInt(const char* p, std::optional<int>& out) {
    p = SkipSpace(p);
    const char* q = p;
    if (*q == '+' || *q == '-')
        ++q;
    if (!IsAsciiDigit(*q))
        return nullptr;
    long long v = 0;
    while (IsAsciiDigit(*q)) {
        v = std::min<long long>(v * 10 + (*q - '0'), INT_MAX + 1LL);
        ++q;
    }
    if (*p == '-')
        v = -v;
    out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    return q;
}

// Decimal value of the leading digits; 0 without any. Saturates instead of
// overflowing on absurdly long numbers.
int LeadingValue(std::string_view word) {
    long long v = 0;
    for (char c : word) {
        if (!IsAsciiDigit(c))
            break;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(v);
}

Line ReadVersionLine(const char* line, std::string_view word, int written, int installedVersion) {
    const int version = ScaledVersion(written);
    if (installedVersion >= version)
        return IgnoredLine{};
    VersionLine out;
    out.version = version;
    out.written = written;
    if (version < kMinListedVersion || version > kMaxListedVersion) {
        const std::string_view digits = word.substr(0, word.find_first_not_of("0123456789"));
        out.invalid = "version " + std::string(digits.substr(0, 20)) + " is outside " +
                      std::to_string(kMinListedVersion) + ".." + std::to_string(kMaxListedVersion);
        return out;
    }
    // The name follows the first space itself, not any white space: a tab alone
    // before it lists nothing.
    if (const char* space = std::strchr(line, ' ')) {
        const char* nameBegin = SkipSpace(space);
        out.name.assign(nameBegin, WordEnd(nameBegin));
    }
    return out;
}

NoticeLine ReadNoticeLine(const char* line) {
    NoticeLine out;
    const char* p = WordEnd(SkipSpace(line));
    if ((p = ReadInt(p, out.width)) && (p = ReadInt(p, out.height))) {
        const char* url = SkipSpace(p);
        out.url.assign(url, WordEnd(url));
    }
    return out;
}

}  // namespace

int MinimumVersion(const char* line) {
    if (std::strlen(line) <= 4)
        return 0;
    return LeadingValue(FirstWord(line));
}

Line ReadLine(const char* line, int installedVersion, bool firstLine) {
    if (std::strlen(line) <= 4)
        return IgnoredLine{};
    const std::string_view word = FirstWord(line);
    const int value = LeadingValue(word);

    // The minimum is compared in full and records nothing: one no installation can
    // meet sends every player to the home page, which an operator may mean.
    if (firstLine && installedVersion < value)
        return TooOldLine{value};
    if (!word.empty() && IsAsciiDigit(word[0]))
        return ReadVersionLine(line, word, value, installedVersion);
    if (platform::EqualsNoCase(word, "NOTIC"))
        return ReadNoticeLine(line);
    return IgnoredLine{};
}

}  // namespace manifest
