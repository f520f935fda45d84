// One line of the manifest read as data: what it asks of the installation, the
// version and file it lists, or the notice it announces. Nothing here shows a box
// or touches the window; CUpgrade::ParseLine applies what a line says.
//
//     10050                        the first line: the oldest installation patched
//     10095 data_ui_citadel.zip    a version and the file that brings it
//     10097                        a version without a file
//     NOTIC 1 1 http://host/n.htm  a notice page to show
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace manifest {

// Config.bin keeps a version in a signed 16-bit field: a listed version must fit.
constexpr int kMinListedVersion = 1;
constexpr int kMaxListedVersion = 32767;

// A version below 1000 is of the old three-digit form and counts ten times (905 is
// 9050), in a manifest line as in Config.bin.
constexpr int ScaledVersion(int written) {
    return written < 1000 ? written * 10 : written;
}

// The installed version the manifest's first line demands: the decimal value of
// the leading digits of its first word (saturated at INT_MAX), compared in full,
// without the x10 rule. 0 for a line of four characters or fewer, which is
// skipped.
int MinimumVersion(const char* line);

// A line that asks nothing: four characters or fewer, a version the installation
// has already, or no word the launcher knows.
struct IgnoredLine {};

// The first line demands more than the installation has: it is too old to be
// patched and must be installed anew.
struct TooOldLine {
    int minimum = 0;
};

// A version newer than the installation.
struct VersionLine {
    int version = 0;   // after the x10 rule
    int written = 0;   // the value as written
    std::string name;  // the file it lists (its second word); empty when none
    // Set when `version` is outside kMinListedVersion..kMaxListedVersion: it would
    // be recorded cut to 16 bits. Such a line lists nothing, raises no target and
    // makes its list one that must not be worked through.
    std::string invalid;
};

// A NOTIC line (its keyword in any case), read as "%s %d %d %s" reads it: each
// field only when the ones before it were read.
struct NoticeLine {
    std::optional<int> width;
    std::optional<int> height;
    std::string url;  // as written; empty when there is none
};

using Line = std::variant<IgnoredLine, TooOldLine, VersionLine, NoticeLine>;

// One line as ForEachManifestLine gives it, read by a launcher whose installed
// version (after the x10 rule) is `installedVersion`. Only the manifest's first
// line (`firstLine`) carries a minimum; it is read as a version line too. Words
// are cut at ASCII white space, whatever the user's locale.
Line ReadLine(const char* line, int installedVersion, bool firstLine);

}  // namespace manifest
