/*
 * Reads and writes the text form of the publish history. The parser goes through it line by line,
 * keeps the highest serial of both lists and a map from name to contents, and stops with the line
 * number at the first line it cannot accept. The writers produce only the lines to append, leaving
 * out names the parsed history already holds. Both sides share the keywords below, so a change to
 * one of them makes existing histories unreadable.
 */
#include "publish/publishhistory.h"

#include "trust/listtext.h"

namespace publish {

namespace {

constexpr std::string_view kHeader = "orv-publish-history 1";
// Written without the space that follows; the parser and LinesFor both add it.
constexpr std::string_view kSerial = "serial";
constexpr std::string_view kPreloadSerial = "preload-serial";

platform::Error HistoryError(size_t lineNo, const std::string& what) {
    return platform::Error(platform::Error::Kind::kBadData, what)
        .In("line " + std::to_string(lineNo));
}

}  // namespace

std::string HistoryHeader() {
    return std::string(kHeader) + "\n";
}

platform::Expected<PublishHistory> ParsePublishHistory(std::string_view text) {
    PublishHistory history;
    size_t pos = 0;
    size_t lineNo = 0;
    while (pos < text.size()) {
        ++lineNo;
        const size_t lf = text.find('\n', pos);
        // A last line without LF may have lost its end: "serial 123" cut to "serial 12" would
        // still read as a valid, lower number.
        if (lf == std::string_view::npos)
            return HistoryError(lineNo, "does not end with LF (a signing was cut short?)");
        const std::string_view line = text.substr(pos, lf - pos);
        // Moved on before the line is examined, so the `continue` statements below cannot read the
        // same line again.
        pos = lf + 1;
        if (lineNo == 1) {
            if (line != kHeader)
                return HistoryError(1, "expected \"" + std::string(kHeader) + "\"");
            continue;
        }
        // Each list's serials count on their own.
        bool counted = false;
        // The pointer picks the counter that belongs to the keyword. Serials must rise but may
        // leave gaps: 5 then 9 passes, a second 9 is refused, and so is a first serial of 0, since
        // the counters start there.
        for (auto [keyword, last] : {std::pair{kSerial, &history.lastSerial},
                                     std::pair{kPreloadSerial, &history.lastPreloadSerial}}) {
            if (line.substr(0, keyword.size() + 1) != std::string(keyword) + " ")
                continue;
            const auto serial = trust::ParseListNumber(line.substr(keyword.size() + 1));
            if (!serial || *serial <= *last)
                return HistoryError(lineNo, "the " + std::string(keyword) +
                                                " is not a number above the one before");
            *last = *serial;
            // A `continue` in this inner loop would not skip the rest of the line's handling, so
            // the flag carries the result out.
            counted = true;
        }
        if (counted)
            continue;
        if (line.substr(0, 5) != "file ")
            return HistoryError(lineNo,
                                "expected \"serial N\", \"preload-serial N\" or \"file NAME SIZE "
                                "SHA256\"");
        const std::string_view rest = line.substr(5);
        const size_t s1 = rest.find(' ');
        const size_t s2 = s1 == std::string_view::npos ? s1 : rest.find(' ', s1 + 1);
        // Exactly two spaces are allowed. In "a.zip 12 HEX" they are at 5 and 8, so the size is
        // the two characters from 6. The name is decoded after the split, so an escaped space in
        // it does not upset the count.
        if (s2 == std::string_view::npos || rest.find(' ', s2 + 1) != std::string_view::npos)
            return HistoryError(lineNo, "expected \"file NAME SIZE SHA256\"");
        const auto name = trust::PercentDecode(rest.substr(0, s1));
        const auto size = trust::ParseListNumber(rest.substr(s1 + 1, s2 - s1 - 1));
        const auto digest = trust::DigestFromHex(rest.substr(s2 + 1));
        if (!name || name->empty() || !size || !digest)
            return HistoryError(lineNo, "expected \"file NAME SIZE SHA256\"");
        // An existing entry is left as it is. The same name with the same contents may appear
        // again; other contents are refused.
        auto [at, fresh] = history.files.try_emplace(*name, PublishedFile{*size, *digest});
        if (!fresh && (at->second.size != *size || at->second.sha256 != *digest))
            return HistoryError(lineNo, *name + " is recorded twice with other contents");
    }
    return history;
}

namespace {

std::string LinesFor(std::string_view keyword, const PublishHistory& history, uint64_t serial,
                     const std::map<std::string, PublishedFile>& published) {
    // The serial line is written even when no new name follows, so a signing that only renews the
    // expiry is still counted.
    std::string out = std::string(keyword) + " " + std::to_string(serial) + "\n";
    for (const auto& [name, file] : published) {
        // Only the name is looked up here. The caller must have refused changed contents with
        // ReusedName before, or the change would go unrecorded.
        if (!history.files.count(name))
            out += "file " + trust::PercentEncode(name) + " " + std::to_string(file.size) + " " +
                   trust::ToHex(file.sha256) + "\n";
    }
    return out;
}

}  // namespace

std::string HistoryLinesFor(const PublishHistory& history, uint64_t serial,
                            const std::map<std::string, PublishedFile>& published) {
    return LinesFor(kSerial, history, serial, published);
}

// The keyword matters: under "serial" this number would be checked against the served list's
// count, and the next load could refuse the file.
std::string PreloadHistoryLinesFor(const PublishHistory& history, uint64_t serial,
                                   const std::map<std::string, PublishedFile>& published) {
    return LinesFor(kPreloadSerial, history, serial, published);
}

}  // namespace publish
