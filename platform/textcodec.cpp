/*
 * Makes text of uncertain encoding fit to display. ToDisplayUtf8 first asks IsValidUtf8, which
 * checks every sequence strictly, and runs iconv only on text that fails. Text that happens to be
 * valid UTF-8 is therefore never taken for CP949.
 */
#include "platform/textcodec.h"

#include <iconv.h>

#include <cerrno>

namespace platform {

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t len;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up.
            return false;
        }
        if (i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin holds the smallest code point that needs each length. C0 AF decodes to 0x2F, below
        // the 0x80 of two bytes, so it is refused as overlong.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string ToDisplayUtf8(std::string_view bytes) {
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    iconv_t cd = iconv_open("UTF-8", "CP949");
    // Without a converter the bytes go back undecoded, so the result is not sure to be UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char chunk[256];
    while (in_left > 0) {
        char* o = chunk;
        size_t o_left = sizeof chunk;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(chunk, sizeof chunk - o_left);
        // E2BIG only means the chunk is full: its contents are already appended, and the next
        // round goes on from where `in` stopped.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // Undecodable or truncated sequence: replace one byte and go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
            // Puts the converter back in its initial state before it resumes after the skipped
            // byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace platform
