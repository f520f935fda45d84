// Runs the command-line tools (orv-patch, orv-unzip, orv-publish) as a player or an
// operator would, and builds the installations they work on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace update_test {

struct ToolResult {
    int status = -1;  // exit code, 128 + signal, or -1 when it was still running at the limit
    std::string out, err;
    double seconds = 0;
};

// Runs `argv` (argv[0] a path) with its standard output and error captured; a run
// still going after `limit` is killed and reported with status -1.
ToolResult RunTool(const std::vector<std::string>& argv,
                   std::chrono::seconds limit = std::chrono::seconds(120));

// A run started now and waited for later.
class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string>& argv);
    ~ToolProcess();  // kills a run still going
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    int pid() const { return pid_; }
    ToolResult Wait(std::chrono::seconds limit = std::chrono::seconds(120));

  private:
    int pid_ = -1;
    std::string dir_;
    std::chrono::steady_clock::time_point start_;
};

// A fresh folder under $TMPDIR, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes (replacing) a file, making its folders.
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;  // "" when missing

  private:
    std::string path_;
};

// Runs `body` in a forked child whose mount namespace has a tmpfs of `size`
// ("2m") on `dir`, and gives back what it returned; "no tmpfs" when the child
// has no right to mount one (the test then skips).
std::string OnTmpfs(const std::string& dir, const char* size,
                    const std::function<std::string()>& body);

// The version Config.bin in `inst` records; -1 when it cannot be read.
int RecordedVersion(const std::string& inst);

// An installation at `version` whose Settings.txt sends it to `baseUrl`, with the
// version caption "Version %d.%d" on line 13; `files` are written into it too.
void MakeInstallation(const std::string& dir, const std::string& baseUrl, int version = 10094,
                      const std::map<std::string, std::string>& files = {});

// Every file below `dir` (relative name to bytes), directories as "name/" with no
// bytes, without the launcher's own files (settings, lock, log, the record of
// installed files, kept download parts).
std::map<std::string, std::string> InstalledTree(const std::string& dir);

}  // namespace update_test
