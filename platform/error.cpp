/*
 * Turns errno values into errors, and errors into one line of text. A failure starts in FromErrno,
 * gains context from In as it passes up, and may get friendlier words from Say; Message and
 * ForPlayer then join the parts. Both run the finished line through Printable, so the parts are
 * stored raw and escaped on output. The one piece of state outside an Error is a per-thread note
 * that explains an EXDEV.
 */
#include "platform/error.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace platform {

namespace {

thread_local std::string t_escape;

}  // namespace

void Error::NoteEscape(std::string why) {
    t_escape = std::move(why);
}

Error Error::FromErrno(int err, std::string what) {
    const Kind kind = err == ENOSPC || err == EDQUOT ? Kind::kNoSpace
                      : err == ENOMEM                ? Kind::kOutOfMemory
                                                     : Kind::kIo;
    // Reading the note also empties it, so that it explains one EXDEV and not a later one. Other
    // errno values leave it in place.
    std::string cause = err == EXDEV ? std::exchange(t_escape, {}) : std::string();
    Error e(kind, cause.empty() ? std::strerror(err) : std::move(cause), err);
    if (!what.empty())
        e.context_ = std::move(what);
    return e;
}

Error& Error::In(const std::string& where) & {
    if (!where.empty())
        context_ = context_.empty() ? where : where + ": " + context_;
    return *this;
}

Error&& Error::In(const std::string& where) && {
    // Within the body *this is an lvalue, so this calls the & overload and not itself.
    return std::move(In(where));
}

std::string Error::Message() const {
    return Printable(context_.empty() ? cause_ : context_ + ": " + cause_);
}

Error& Error::Say(std::string words) & {
    words_ = std::move(words);
    return *this;
}

Error&& Error::Say(std::string words) && {
    return std::move(Say(std::move(words)));
}

std::string Error::ForPlayer() const {
    if (words_.empty())
        return Message();
    return Printable(context_.empty() ? words_ : context_ + ": " + words_);
}

namespace {

// Length of the valid UTF-8 sequence at `p` (of `n` bytes) whose code point is
// printable (not C1), or 0.
size_t PrintableUtf8(const unsigned char* p, size_t n) {
    size_t len;
    unsigned cp;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        len = 2;
        cp = p[0] & 0x1Fu;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        len = 3;
        cp = p[0] & 0x0Fu;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        len = 4;
        cp = p[0] & 0x07u;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    // Smallest code point that needs each length, indexed by len. C3 A9 gives 0xE9, which is above
    // 0x80 and passes; E0 80 80 gives 0, below 0x800, and is refused as overlong.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0)
        return 0;
    return len;
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (size_t len = PrintableUtf8(p + i, n - i)) {
                out.append(text, i, len);
                i += len;
                continue;
            }
        }
        // Just this one byte is escaped and the scan resumes at the next, so E2 28 comes out as
        // "\xe2(".
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
    }
    return out;
}

}  // namespace platform
