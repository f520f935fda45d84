/*
 * Turns names stored in an archive into relative local paths, refusing absolute ones and those
 * that climb with "..". Mapping has a fixed order: separators are converted, the result is
 * checked, empty and "." parts are dropped, and what remains is checked again. Comparison keys
 * split paths the same way, so a mapped path and its key have the same parts.
 */
#include "unzip/localname.h"

#include <climits>

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/names.h"

void UnderscoreToSlash(char* text) {
    for (; *text; ++text) {
        if (*text == '_')
            *text = '/';
    }
}

bool IsSafeLocalName(std::string_view name) {
    return unzip::UnsafeNameReason(name) == nullptr;
}

namespace unzip {
namespace {

using Kind = platform::Error::Kind;

// Calls `visit` with each part of `path` between '/' separators, empty ones too.
template <class Visit>
void ForEachComponent(std::string_view path, Visit visit) {
    // "a//b" gives "a", "" and "b"; a trailing '/' gives a final empty part, and an empty path
    // gives one empty part.
    size_t pos = 0;
    for (;;) {
        const size_t end = path.find('/', pos);
        visit(path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos)
            return;
        pos = end + 1;
    }
}

}  // namespace

const char* UnsafeNameReason(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return "the name holds a NUL byte";
    if (!name.empty() && (name[0] == '/' || name[0] == '\\'))
        return "the name is absolute";
    if (name.size() >= 2 && platform::IsAsciiAlpha(name[0]) && name[1] == ':')
        return "the name starts with a drive letter";
    // Archivers on the original platform may separate with '\': ".." counts either way.
    size_t start = 0;
    // Runs one step past the last character so that the final part is compared too: in "a/.." the
    // ".." is found at i == 4.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.substr(start, i - start) == "..")
                return "the name has a \"..\" component";
            start = i + 1;
        }
    }
    return nullptr;
}

platform::Expected<LocalName> MapEntryName(std::string_view stored, NameRule rule) {
    std::string mapped(stored);
    if (rule == NameRule::kInstalled) {
        // The server's names and the archives' use '_' between directories; archivers
        // on the original platform may write '\', which its file calls took as a
        // separator too.
        for (char& c : mapped) {
            if (c == '_' || c == '\\')
                c = '/';
        }
    }
    if (const char* why = UnsafeNameReason(mapped))
        return platform::Error(Kind::kBadData, why).In(mapped);
    LocalName out;
    // An empty name is no error: it yields an empty path that is not a directory.
    if (mapped.empty())
        return out;
    // Taken from the mapped name because the rebuilt path loses its trailing '/': "a_b_" under
    // kInstalled becomes "a/b" with directory set.
    out.directory = mapped.back() == '/';
    std::string_view tooLong;
    ForEachComponent(mapped, [&](std::string_view comp) {
        if (comp.empty() || comp == ".")
            return;
        // Returning here would not end the walk, so the first overlong part is kept and reported
        // afterwards.
        if (comp.size() > NAME_MAX && tooLong.empty())
            tooLong = comp;
        if (!out.path.empty())
            out.path += '/';
        out.path += comp;
    });
    if (!tooLong.empty())
        return platform::Error(Kind::kBadData, "a part of the name is longer than " +
                                                   std::to_string(NAME_MAX) + " bytes")
            .In(mapped);
    // "." is refused here, while "./" passes as a directory with an empty path.
    if (out.path.empty() && !out.directory)
        return platform::Error(Kind::kBadData, "the name names no file").In(mapped);
    // Dropping "." components may uncover a name that is not safe on its own ("./C:x").
    if (const char* why = UnsafeNameReason(out.path))
        return platform::Error(Kind::kBadData, why).In(mapped);
    return out;
}

bool IsArchiveName(std::string_view name) {
    return name.size() > 3 && platform::EqualsNoCase(name.substr(name.size() - 3), "zip");
}

// Paths that differ only in ASCII case, empty parts or "." parts share a key: "Data//./A.TXT"
// gives "data/a.txt".
std::string TargetKey(std::string_view path) {
    std::string key;
    ForEachComponent(path, [&](std::string_view comp) {
        if (comp.empty() || comp == ".")
            return;
        if (!key.empty())
            key += '/';
        key += platform::LowerAscii(comp);
    });
    return key;
}

}  // namespace unzip
