#include "tests/support/testsupport.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/installdir.h"

namespace testing_support {

ScratchInstallDir::ScratchInstallDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    old_cwd_ = std::filesystem::current_path().string();
    platform::SetInstallDirOverride(path_);
    std::filesystem::current_path(path_);
}

ScratchInstallDir::~ScratchInstallDir() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    platform::SetInstallDirOverride("");
    // Give back write permission that a test may have taken away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void ScratchInstallDir::Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path p(File(name));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string ScratchInstallDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ScratchInstallDir::Exists(const std::string& name) const {
    return std::filesystem::exists(File(name));
}

std::vector<std::string> ScratchInstallDir::List() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

MessageBoxRecorder::MessageBoxRecorder(std::vector<int> answers) : answers_(std::move(answers)) {
    previous_ = platform::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& title, unsigned flags) {
            std::lock_guard lock(mutex_);
            boxes_.push_back({text, title, flags});
            if (next_ < answers_.size())
                return answers_[next_++];
            return platform::DefaultMessageBoxAnswer(flags);
        });
}

MessageBoxRecorder::~MessageBoxRecorder() {
    platform::SetMessageBoxHandler(previous_);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace testing_support
