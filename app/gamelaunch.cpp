/*
 * Starts the game as a child process, watches its first moments and copies the chosen server list
 * into place. RunGame passes on the arguments stored by SetLauncherArguments, which must come
 * first, and sends the child's output to kGameOutputFile. WatchGameStart takes the process id from
 * RunGame and, when the game fails early, copies the end of that file to the run log and returns
 * the error that GameEndedText puts into words. The file name is relative, so the current
 * directory must stay the same throughout.
 */
#include "app/gamelaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/gameconfig.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "update/patchwindow.h"

extern char** environ;

namespace {

std::vector<std::string> g_arguments;

// kGameOutputFile, opened for the game's standard output and error; -1 where it
// cannot be written (the game then keeps the launcher's).
class GameOutput {
  public:
    // O_CLOEXEC keeps this descriptor itself out of the child, which gets only the copies made in
    // Spawn. O_NOFOLLOW makes the open fail on a symbolic link, leaving fd_ at -1.
    GameOutput()
        : fd_(open(kGameOutputFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
    ~GameOutput() {
        if (fd_ >= 0)
            close(fd_);
    }
    GameOutput(const GameOutput&) = delete;
    GameOutput& operator=(const GameOutput&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The cause of a failure comes back in error, since posix_spawn returns it and does not report
// through errno.
bool Spawn(const std::string& program, const std::vector<std::string>& args, int outputFd,
           pid_t& pid, int& error) {
    // argv points into the strings of args, which must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) {
        // Both streams share one open file and its write position, so output and errors do not
        // overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    }
    error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The last lines the game wrote, into the run log.
void LogGameOutputTail() {
    FILE* f = std::fopen(kGameOutputFile, "rb");
    if (!f)
        return;
    constexpr long kTail = 2048;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    // A file of 5000 bytes is read from offset 2952; one of up to 2048 is read whole.
    std::fseek(f, size > kTail ? size - kTail : 0, SEEK_SET);
    std::string text(static_cast<size_t>(size > kTail ? kTail : size), '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    // The cut may fall inside a line, so the text up to the first line break is dropped; with no
    // break all of it is kept.
    if (size > kTail)
        text.erase(0, text.find('\n') == std::string::npos ? 0 : text.find('\n') + 1);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            platform::Log("game output: %s", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

bool IsWindowsProgram(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char magic[2] = {0, 0};
    const bool mz = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    std::fclose(f);
    return mz;
}

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string dirs(path);
    size_t start = 0;
    // The <= lets a trailing colon count as an empty entry, which, like other empty entries, means
    // the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

void SetLauncherArguments(int argc, char** argv) {
    g_arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& LauncherArguments() {
    return g_arguments;
}

platform::Expected<pid_t> RunGame(const std::string& path) {
    using platform::Error;
    const std::string name = BaseName(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, because later calls, such as those that build the message, may change
        // errno.
        const int err = errno;
        if (err == ENOENT)
            return Error(Error::Kind::kIo, name + " is missing", err).In(DirName(path));
        return Error::FromErrno(err, "starting " + name);
    }
    std::vector<std::string> args = g_arguments;
    // The Wine branch below skips args[0], so the vector must not be empty.
    if (args.empty())
        args.push_back(path);
    GameOutput output;
    int error = 0;
    pid_t pid = 0;
    if (Spawn(path, args, output.fd(), pid, error))
        return pid;
    // These two errors mean an unknown executable format or no permission to execute; other errors
    // are reported as they are.
    if ((error == ENOEXEC || error == EACCES) && IsWindowsProgram(path)) {
        const std::string wine = FindOnPath("wine");
        if (wine.empty()) {
            return Error(Error::Kind::kIo,
                         name +
                             " is a Windows program and no wine program is on the PATH: "
                             "install Wine (for example: sudo apt install wine) and start the "
                             "launcher again",
                         error);
        }
        // Wine takes the program, then the game's own arguments.
        std::vector<std::string> wineArgs{wine, path};
        // The path takes the place of args[0]: the arguments "launcher -x" become "wine path -x".
        wineArgs.insert(wineArgs.end(), args.begin() + 1, args.end());
        if (Spawn(wine, wineArgs, output.fd(), pid, error))
            return pid;
        return Error::FromErrno(error, "starting " + name + " with " + wine);
    }
    return Error::FromErrno(error, "starting " + name);
}

platform::Status WatchGameStart(pid_t pid, std::chrono::milliseconds window,
                                const std::function<void()>& idle) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the game runs. Once the call returns the pid, the child is
        // reaped and its id must not be waited for again.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            char after[32];
            std::snprintf(after, sizeof after, "%.1f s", seconds);
            std::string what;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return {};
            if (WIFEXITED(status)) {
                what = "the game ended after " + std::string(after) + " with exit status " +
                       std::to_string(WEXITSTATUS(status));
            } else {
                const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                what = "the game was ended after " + std::string(after) + " by signal " +
                       std::to_string(sig) + " (" + strsignal(sig) + ")";
            }
            platform::Log("%s", what.c_str());
            LogGameOutputTail();
            return platform::Error(platform::Error::Kind::kBadData, what);
        }
        if (done < 0 && errno != EINTR)
            return {};  // not ours to watch (already reaped)
        // Checked after waitpid, so even a window of zero gets one look.
        if (Clock::now() - started >= window)
            return {};
        if (idle)
            idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string GameOutputPath() {
    char dir[PATH_MAX];
    if (!getcwd(dir, sizeof dir))
        return kGameOutputFile;
    // In the root directory the path already ends with a slash.
    return std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") + kGameOutputFile;
}

std::string GameEndedText(const platform::Error& why) {
    // The paths on lines of their own: the reason's line is kept short by cutting
    // its start, which would take the cause with it.
    return std::string(kGameFailedText) + "\n" + ReasonLine(why) +
           "\nThe game's output: " + GameOutputPath() +
           "\nThe launcher's log: " + platform::LogPath();
}

void CopyServerList() {
    char source[32];
    // Server index 3 reads serverlist.3.
    std::snprintf(source, sizeof source, "serverlist.%d", GameConfig.nServerIndex);
    FILE* in = platform::OpenFile(source, "rb");
    if (!in)
        return;
    // The game never sees a half-copied list: the copy replaces it when complete.
    platform::AtomicFile out;
    if (out.Open("serverlist.bin")) {
        char buf[8192];
        size_t n = 0;
        bool ok = true;
        // After a failed write ok stays false, and the rest is read without being written.
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
            ok = ok && out.Write(buf, n);
        // fread returns 0 both at the end of the file and on a read error, so ferror must tell
        // them apart before the copy replaces the list.
        if (ok && !std::ferror(in))
            out.Commit(false);
    }
    std::fclose(in);
}
