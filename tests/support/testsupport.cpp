/*
 * Scoped helpers that give a test its surroundings and clean up when they go out of scope. A
 * scratch directory becomes both the current directory and the installation, message boxes are
 * answered from a script, and environment variables are changed for a while. A forked child and
 * its parent keep in step through two pipes, one byte per signal, and a watchdog thread frees
 * readers stuck on a FIFO. Much of this state belongs to the whole process, so helpers of one kind
 * must end in the reverse order of their start.
 */
#include "tests/support/testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/installdir.h"

namespace testing_support {

namespace {
// Tests see a failure at once, as the player's box would after the retries: the
// waits before them would only slow every failure case down. Tests of the retries
// set their own waits (and programs they start inherit this).
const bool g_noRetryWaits = [] { return setenv("ORV_RETRY_WAITS_MS", "none", 0) == 0; }();
}  // namespace

ScratchInstallDir::ScratchInstallDir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so it needs a writable string. An empty TMPDIR counts as
    // unset.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Must be read before the move below, or the destructor would have nowhere to return to.
    old_cwd_ = std::filesystem::current_path().string();
    platform::SetInstallDirOverride(path_);
    std::filesystem::current_path(path_);
}

ScratchInstallDir::~ScratchInstallDir() {
    // The error_code overloads keep file system errors from throwing out of the destructor, which
    // would end the test program.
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

// A file that cannot be opened reads as an empty string; use Exists to tell it from an empty file.
std::string ScratchInstallDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ScratchInstallDir::Exists(const std::string& name) const {
    return std::filesystem::exists(File(name));
}

// Top level only, directories included. Sorted because directory order is unspecified.
std::vector<std::string> ScratchInstallDir::List() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

MessageBoxRecorder::MessageBoxRecorder(std::vector<int> answers) : answers_(std::move(answers)) {
    // The handler holds `this`, so the recorder must stay where it is until the destructor puts
    // the previous handler back.
    previous_ = platform::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& title, unsigned flags) {
            std::lock_guard lock(mutex_);
            boxes_.push_back({text, title, flags});
            // Answers are used up in order; with two given, a third box gets the default for its
            // flags.
            if (next_ < answers_.size())
                return answers_[next_++];
            return platform::DefaultMessageBoxAnswer(flags);
        });
}

MessageBoxRecorder::~MessageBoxRecorder() {
    platform::SetMessageBoxHandler(previous_);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since setenv may invalidate getenv's pointer. `had_` tells an unset
    // variable from one set to nothing.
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

ForkedChild::ForkedChild(std::function<int(ForkedChild&)> body) {
    // O_CLOEXEC keeps programs started by either side from holding a pipe end open, which would
    // hide that the other side has gone.
    if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(toParent_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        inChild_ = true;
        close(toChild_[1]);
        close(toParent_[0]);
        int code = 1;
        try {
            code = body(*this);
        } catch (...) {
            code = 99;
        }
        // _exit skips the exit handlers and static destructors inherited from the test program,
        // and the child never returns into the parent's test.
        _exit(code);
    }
    close(toChild_[0]);
    close(toParent_[1]);
}

ForkedChild::~ForkedChild() {
    // In the child `pid_` is 0, and kill(0) would signal the whole process group.
    if (inChild_)
        return;
    if (!reaped_) {
        kill(pid_, SIGKILL);
        Wait();
    }
    close(toChild_[1]);
    close(toParent_[0]);
}

void ForkedChild::Tell() {
    const char c = 1;
    const int fd = inChild_ ? toParent_[1] : toChild_[1];
    if (write(fd, &c, 1) != 1)
        throw std::runtime_error("the other side has gone");
}

// False on a timeout, and also when the other side has closed its end: poll then reports a hang-up
// and read returns 0. A byte sent before the call waits in the pipe, so an early Tell is not lost.
bool ForkedChild::Await(std::chrono::milliseconds timeout) {
    pollfd p{inChild_ ? toChild_[0] : toParent_[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    char c;
    return read(p.fd, &c, 1) == 1;
}

bool ForkedChild::Running() const {
    if (reaped_)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped, so Wait still gets its status. `si_pid` stays 0
    // while the child runs.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int ForkedChild::Wait() {
    if (!reaped_) {
        pid_t got;
        while ((got = waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (got != pid_)
            return -1;
    }
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) reads 137.
    // The status is kept, so Wait may be called again.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void ForkedChild::Kill(int signal) {
    // Once reaped, the pid may belong to another process.
    if (!reaped_)
        kill(pid_, signal);
}

FifoWatchdog::FifoWatchdog(std::vector<std::string> fifos, std::chrono::milliseconds after)
    : fifos_(std::move(fifos)) {
    thread_ = std::thread([this, after] {
        std::unique_lock lock(mu_);
        if (stop_.wait_for(lock, after, [this] { return stopping_; }))
            return;
        fired_ = true;
        // Repeats every 50 ms, because a reader may open a FIFO again, or reach the next one,
        // after the first round.
        while (!stop_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) {
            for (const std::string& fifo : fifos_) {
                // O_RDWR never waits on a FIFO; closing it again ends the reader's read.
                const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
            }
        }
    });
}

FifoWatchdog::~FifoWatchdog() {
    {
        // Set under the lock, so the thread cannot miss the change between testing the flag and
        // going to sleep.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

}  // namespace testing_support
