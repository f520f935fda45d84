// Verifying an installation: every file the signed list or the record says it
// should hold, checked quickly (sizes and times against the record) or fully (every
// file hashed, on two threads so that the disk, not the hash, sets the pace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "repair/filecheck.h"
#include "repair/installrecord.h"
#include "trust/signedlist.h"

namespace repair {

struct ExpectedFile {
    std::string path;  // installed, relative to the installation directory
    uint64_t size = 0;
    trust::Digest sha256{};
    // The patch file that installs it, as the list names it; empty when only the
    // record knows the file (no published version provides it).
    std::string provider;
};

// What the installation should hold. For each path, the last file of `list` (in
// manifest order) that installs it, as a plain file or as an archive's entry,
// leaving out the files `pending` names (those of versions not installed yet);
// then each file of the record that none of those installs, as the record has it
// (an archive of the list is none: it is deleted once unpacked).
// Left out: names that are not safe, and the files the launcher and the game
// rewrite themselves (Config.bin, Music.txt, sound.txt, Settings.txt,
// serverlist.bin), which a patch may bring but the player then changes.
std::vector<ExpectedFile> ExpectedFiles(const trust::SignedList* list,
                                        const std::vector<std::string>& pending,
                                        const InstallRecord& record);

struct Problem {
    std::string path;
    Fault fault = Fault::kMissing;
    std::string detail;    // what was found, when it says more than the fault
    std::string provider;  // as in ExpectedFile
    // "data/ui/x.bmp: wrong size (12 bytes instead of 2048)", "data/ui/y.bmp: a
    // directory where a file should be"; control bytes escaped.
    std::string Describe() const;
};

struct VerifyProgress {
    size_t files = 0;  // checked so far
    size_t totalFiles = 0;
    uint64_t bytes = 0;  // of the files checked so far, as expected
    uint64_t totalBytes = 0;
};

struct VerifyOptions {
    Depth depth = Depth::kQuick;
    bool hashUnrecorded = false;              // see CheckOptions
    unsigned threads = 2;                     // files checked at once
    const trust::SignedList* list = nullptr;  // none: the record alone
    std::vector<std::string> pending;         // see ExpectedFiles
    // Of the expected files, only those it returns true for are checked (all when
    // unset).
    std::function<bool(const ExpectedFile&)> only;
    // After each file, from the checking threads, one call at a time.
    std::function<void(const VerifyProgress&)> progress;
    // Polled between files; once true the check fails with Error::Cancelled().
    std::function<bool()> cancelled;
};

struct VerifyReport {
    size_t files = 0;   // checked
    size_t hashed = 0;  // of them, read whole
    uint64_t bytesHashed = 0;
    std::vector<Problem> problems;  // sorted by path
    bool sound() const { return problems.empty(); }
};

// Checks the installation in the current directory. Files found sound by hashing
// are noted in `record` (and committed), so that the next quick check of them
// needs no hash.
platform::Expected<VerifyReport> Verify(InstallRecord& record, const VerifyOptions& options);

}  // namespace repair
