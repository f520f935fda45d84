/*
 * Reads and rewrites a small text file of "key=value" lines and passes the speed cap in it to the
 * shared limiter. Loading and saving both go through ReadLines and KeyIs, so they agree on which
 * lines hold the setting. Saving reads the old file first, swaps the one entry and carries the
 * other lines over in their order. Nothing is cached: a saved limit reaches the limiter only when
 * ApplyLauncherSettings or another caller sets it there.
 */
#include "transfer/launchersettings.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/atomicfile.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "transfer/ratelimit.h"

namespace transfer {

namespace {

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxLines = 1000;

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && platform::IsAsciiSpace(s[b]))
        ++b;
    while (e > b && platform::IsAsciiSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Spaces around the name and the value are dropped and the case of the name is ignored, so "
// downloadspeedlimit = 2M" matches and gives "2M". A line commented out with ";" does not match,
// because the ";" becomes part of the name and the lengths differ. `value` may be null when only
// the match matters.
bool KeyIs(const std::string& line, const char* key, std::string* value) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    const std::string name = Trim(line.substr(0, eq));
    if (name.size() != std::char_traits<char>::length(key))
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (platform::LowerAscii(name[i]) != platform::LowerAscii(key[i]))
            return false;
    }
    if (value)
        *value = Trim(line.substr(eq + 1));
    return true;
}

// The file's lines without their line ends; a missing file has none.
platform::Expected<std::vector<std::string>> ReadLines() {
    auto f = platform::OpenRegularFile(kLauncherSettingsFile, "rb");
    if (!f) {
        if (f.error().kind() == platform::Error::Kind::kIo && f.error().code() == ENOENT)
            return std::vector<std::string>();
        return std::move(f).error();
    }
    std::vector<std::string> lines;
    // Room for 1024 characters, the line end and the closing NUL. A longest allowed line therefore
    // arrives in one read with its '\n', and 1025 characters without one prove the line too long.
    // A last line without a line end is accepted.
    char buf[kMaxLine + 2];
    while (platform::TextGets(buf, sizeof buf, *f)) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        else if (line.size() > kMaxLine) {
            std::fclose(*f);
            return platform::Error(platform::Error::Kind::kBadData,
                                   "line " + std::to_string(lines.size() + 1) + " is too long")
                .In(kLauncherSettingsFile);
        }
        lines.push_back(std::move(line));
        if (lines.size() > kMaxLines) {
            std::fclose(*f);
            return platform::Error(platform::Error::Kind::kBadData, "too many lines")
                .In(kLauncherSettingsFile);
        }
    }
    const bool failed = std::ferror(*f);
    // Saved before fclose, which may change errno.
    const int err = errno;
    std::fclose(*f);
    if (failed)
        return platform::Error::FromErrno(err, std::string("reading ") + kLauncherSettingsFile);
    return lines;
}

}  // namespace

platform::Expected<LauncherSettings> LoadLauncherSettings() {
    auto lines = ReadLines();
    if (!lines)
        return std::move(lines).error();
    LauncherSettings settings;
    // The loop does not stop at the first match: a later line overrides an earlier one, and one
    // bad value fails the load even if a good line follows.
    for (size_t i = 0; i < lines->size(); ++i) {
        std::string value;
        if (!KeyIs((*lines)[i], kSpeedLimitKey, &value))
            continue;
        auto rate = ParseRate(value);
        if (!rate)
            return platform::Error(rate.error())
                .In(std::string(kLauncherSettingsFile) + " line " + std::to_string(i + 1));
        settings.downloadLimit = *rate;
    }
    return settings;
}

platform::Status SaveLauncherSettings(const LauncherSettings& settings) {
    auto lines = ReadLines();
    // A file that cannot be read is written anew rather than leave the choice unsaved.
    std::vector<std::string> kept = lines ? std::move(*lines) : std::vector<std::string>();
    const std::string entry = std::string(kSpeedLimitKey) + "=" + RateText(settings.downloadLimit);
    // One line for the key, where the first one stood: a second would override it.
    bool placed = false;
    std::vector<std::string> out;
    for (std::string& line : kept) {
        if (KeyIs(line, kSpeedLimitKey, nullptr)) {
            if (!placed)
                out.push_back(entry);
            placed = true;
        } else {
            out.push_back(std::move(line));
        }
    }
    kept = std::move(out);
    // Tested before the entry is added, so the heading goes only into a file that had no lines at
    // all.
    if (kept.empty())
        kept.push_back("; ORV launcher settings (the game does not read this file)");
    if (!placed)
        kept.push_back(entry);

    platform::AtomicFile file;
    if (!file.Open(kLauncherSettingsFile, platform::AtomicFile::kText))
        return file.error();
    // A failed write returns before Commit, so the settings file already there is not replaced by
    // half a new one.
    for (const std::string& line : kept) {
        if (!file.Write(line) || !file.Write("\n"))
            return file.error();
    }
    if (!file.Commit())
        return file.error();
    return {};
}

void ApplyLauncherSettings() {
    auto settings = LoadLauncherSettings();
    if (!settings) {
        platform::Log("launcher settings not used: %s", settings.error().Message().c_str());
        // Set explicitly, so that a cap from an earlier call does not stay in force.
        SharedLimiter().SetRate(0);
        return;
    }
    SharedLimiter().SetRate(settings->downloadLimit);
    if (settings->downloadLimit)
        platform::Log("download speed limit %s/s", RateText(settings->downloadLimit).c_str());
}

}  // namespace transfer
