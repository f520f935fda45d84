// Shared by the trust tests: scratch folders, archives made by Python's zipfile,
// fixed keys and a small served set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "publish/secretkey.h"

namespace trusttest {

// A fresh folder under $TMPDIR, removed afterwards. The current directory is
// left alone.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;  // "" if missing
    bool Exists(const std::string& name) const;

  private:
    std::string path_;
};

// Every file below `dir` with its bytes, by relative name.
std::map<std::string, std::string> Snapshot(const std::string& dir);

// An archive written by Python's zipfile (deflated), entries in the given order,
// names taken as they are (backslashes included).
void MakeZip(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& entries);

// A key from a fixed seed, so that tests can name "another key".
publish::SecretKey TestKey(uint8_t seed);
trust::PublicKey TestPublicKey(uint8_t seed);

// Every problem's message, a line each (for a test's failure output).
std::string AllProblems(const std::vector<platform::Error>& problems);

// SHA-256 of bytes, as hex.
std::string HexHash(const std::string& bytes);

// A served set: update1.htm naming an archive and a plain file, as below.
struct SampleSet {
    static constexpr char kManifest[] =
        "10050\n"
        "10095 data_ui_pack.zip\n"
        "10096 sound_bells.txt extra\n"
        "NOTIC 1 1 http://notice.example/\n"
        "10097\n";
    static const std::vector<std::pair<std::string, std::string>>& ArchiveEntries();
    static constexpr char kBells[] = "ding dong\n";
    static void Write(const TempDir& dir);
};

}  // namespace trusttest
