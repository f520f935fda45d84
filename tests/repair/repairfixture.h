// A small published set for the verify and repair tests: two archives and two plain
// files with their signed-list model, installed into a scratch installation as the
// launcher would leave it (every file noted in the record), and served from a
// folder for nginx.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "repair/installrecord.h"
#include "tests/support/testsupport.h"
#include "tests/unzip/zipfixture.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"

namespace repair_test {

namespace fs = std::filesystem;

inline trust::Digest Sha(const std::string& bytes) {
    auto d = trust::HashBytes(bytes);
    EXPECT_TRUE(d.has_value());
    return d ? *d : trust::Digest{};
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    const fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline ino_t InodeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files outside the installation (served ones), removed afterwards.
class TempFolder {
  public:
    TempFolder() {
        std::string tmpl = fs::temp_directory_path().string() + "/orv-repair-XXXXXX";
        path_ = mkdtemp(tmpl.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct PublishedFile {
    std::string name;                                          // server name
    std::vector<std::pair<std::string, std::string>> entries;  // archive: path, bytes
    std::string bytes;                                         // served bytes
};

// Two archives and two plain files, one version each, in manifest order.
class GameSet {
  public:
    GameSet() {
        Add("data_ui_pack.zip", {{"data/ui/a.bmp", zipfixture::Pattern(70000, 1)},
                                 {"data/ui/b.bmp", zipfixture::Noise(5000, 2)},
                                 {"data/ui/c.bmp", zipfixture::Pattern(20000, 3)}});
        AddPlain("sound_bells.txt", "ding dong\n");
        Add("data_map_m.zip", {{"map/m1.dat", zipfixture::Noise(9000, 4)},
                               {"map/m2.dat", zipfixture::Pattern(100, 5)}});
        AddPlain("data_font.bin", zipfixture::Noise(3000, 6));
    }

    void Add(const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& entries) {
        zipfixture::Archive a;
        for (const auto& [path, bytes] : entries)
            a.entries.push_back(zipfixture::Entry{.name = path, .data = bytes, .method = 8});
        files.push_back({name, entries, zipfixture::Build(a)});
        Relist();
    }
    void AddPlain(const std::string& name, const std::string& bytes) {
        files.push_back({name, {}, bytes});
        Relist();
    }

    // Every installed path and its bytes (a later file wins a path).
    std::map<std::string, std::string> Installed() const {
        std::map<std::string, std::string> out;
        for (const PublishedFile& f : files) {
            if (f.entries.empty()) {
                std::string path = f.name;
                for (char& c : path)
                    c = c == '_' ? '/' : c;
                out[path] = f.bytes;
            }
            for (const auto& [path, bytes] : f.entries)
                out[path] = bytes;
        }
        return out;
    }

    // Writes every installed file and notes it in `record`.
    void Install(repair::InstallRecord& record) const {
        for (const auto& [path, bytes] : Installed()) {
            WriteFile(path, bytes);
            ASSERT_TRUE(record.NoteFile(path, Sha(bytes)));
        }
        ASSERT_TRUE(record.Commit());
    }

    void Serve(const std::string& dir) const {
        for (const PublishedFile& f : files)
            WriteFile(dir + "/" + f.name, f.bytes);
    }

    std::vector<PublishedFile> files;
    trust::SignedList list;

  private:
    void Relist() {
        list.files.clear();
        for (const PublishedFile& f : files) {
            trust::ListedFile lf{f.name, f.bytes.size(), Sha(f.bytes), {}};
            for (const auto& [path, bytes] : f.entries)
                lf.entries.push_back({path, bytes.size(), Sha(bytes)});
            list.files.push_back(std::move(lf));
        }
    }
};

// A scratch installation (made current) holding the set, with its record open.
class InstalledGame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(record.Open());
        set.Install(record);
    }

    testing_support::ScratchInstallDir dir;
    GameSet set;
    repair::InstallRecord record;
};

}  // namespace repair_test
