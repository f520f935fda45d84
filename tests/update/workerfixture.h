// The patch worker's test fixture: a served folder behind nginx, a scratch
// installation and a window that records what the worker asks of it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/gameconfig.h"
#include "repair/installrecord.h"
#include "tests/support/configbin.h"
#include "tests/support/testsupport.h"
#include "tests/unzip/zipfixture.h"
#include "tests/update/testservers.h"
#include "update/launcherstate.h"
#include "update/patchworker.h"
#include "update/runset.h"

namespace worker_test {

using testing_support::ScratchInstallDir;
using update_test::Pattern;
using update_test::RecordingWindow;
using update_test::ServerProcess;
namespace fs = std::filesystem;

struct Entry {
    std::string name;
    std::string data;
    bool stored = false;
    bool damaged = false;  // stored with byte 1000 of its data flipped: its CRC-32 fails
};

// The archive of `entries`, deflated unless stored.
inline std::string ZipOf(const std::vector<Entry>& entries) {
    zipfixture::Archive a;
    for (const Entry& e : entries) {
        zipfixture::Entry z{.name = e.name, .data = e.data};
        z.method = e.stored || e.damaged ? 0 : 8;
        if (e.damaged) {
            z.rawData = e.data;
            (*z.rawData)[1000] = static_cast<char>(~(*z.rawData)[1000]);
        }
        a.entries.push_back(std::move(z));
    }
    return zipfixture::Build(a);
}

// The server's files live outside the installation directory.
class ServerRoot {
  public:
    ServerRoot() {
        std::string tmpl = fs::temp_directory_path().string() + "/orv-srv-XXXXXX";
        path_ = mkdtemp(tmpl.data());
    }
    ~ServerRoot() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    void Write(const std::string& name, const std::string& data) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << data;
    }
    void Zip(const std::string& name, const std::vector<Entry>& entries) const {
        Write(name, ZipOf(entries));
    }

  private:
    std::string path_;
};

// Every file and directory below `root`, relative, directories ending in '/'.
inline std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

// `tree` without the record of installed files that the worker keeps beside them.
inline std::set<std::string> WithoutRecord(std::set<std::string> tree) {
    tree.erase(repair::kRecordFileName);
    tree.erase(repair::kJournalFileName);
    return tree;
}

inline bool HasTemporary(const std::set<std::string>& tree) {
    return std::any_of(tree.begin(), tree.end(), [](const std::string& name) {
        return name.find(".orv-part") != std::string::npos;
    });
}

// Distinct content for entry `i`, so that a file written from the wrong entry shows.
inline std::string Content(int i, size_t n) {
    return "entry " + std::to_string(i) + "\n" + Pattern(n);
}

using testing_support::ConfigVersion;

class WorkerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = new ServerRoot;
        nginx = new ServerProcess("nginx", root->path());
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete root;
    }
    void SetUp() override {
        ResetGameConfig();
        std::snprintf(GameConfig.szBaseUrl, kTextSize, "%s", nginx->Url("/").c_str());
        std::snprintf(GameConfig.szSettingsLines[kSlotVersionCaption], kTextSize,
                      "Version %%d.%%d");
        GameConfig.nVersion = 10094;
        SaveGameConfig();
        g_bPatchActive = 1;
    }
    void TearDown() override { g_bPatchActive = 0; }

    // Lists the files as the manifest would and runs the worker. The Config.bin
    // version is noted whenever a file is begun.
    void Run(const std::vector<std::pair<int, std::string>>& files, int target) {
        window.upgrade.Reset();
        for (const auto& [version, name] : files)
            window.upgrade.AddFile(name.c_str(), version);
        window.upgrade.nTargetVersion = target;
        window.onProgress = [this](int id, int pos) {
            char status[kStatusTextSize];
            GetStatusText(status, sizeof status);
            if (id == kIdProgTotal && pos > 0 && std::strncmp(status, "Downloading", 11) == 0)
                versionAtFileStart.push_back(ConfigVersion(dir));
        };
        EXPECT_EQ(PatchWorker(&window, set), 1u);
    }
    size_t Fetched(const std::string& name) const {
        size_t n = 0;
        for (const auto& r : nginx->Requests())
            n += r == "GET /" + name + " HTTP/1.1";
        return n;
    }
    bool Finished() const { return !window.CallsStartingWith("show 1003 1").empty(); }

    static inline ServerRoot* root = nullptr;
    static inline ServerProcess* nginx = nullptr;
    ScratchInstallDir dir;
    testing_support::MessageBoxRecorder unexpectedBoxes;
    RecordingWindow window;
    // What the manifest check would have accepted: the signed list, if any.
    update::RunSet set;
    std::vector<int> versionAtFileStart;
};

}  // namespace worker_test
