/*
 * Keeps one log file open between LogBegin and LogEnd and appends lines to it. The descriptor and
 * the start time are shared state under one mutex, which LogBegin, Log and LogEnd take; WriteLine
 * and Elapsed rely on it being held already. A g_fd of -1 means closed and turns Log and LogEnd
 * into no-ops until LogBegin opens the file again.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/installdir.h"

namespace platform {
namespace {

std::mutex g_mu;
int g_fd = -1;
std::chrono::steady_clock::time_point g_start;

// One write per line: with O_APPEND, lines of two processes never interleave.
void WriteLine(const std::string& line) {
    std::string out = line + "\n";
    size_t off = 0;
    while (off < out.size()) {
        ssize_t w = write(g_fd, out.data() + off, out.size() - off);
        if (w <= 0)
            return;  // a full disk loses log lines, never the update
        off += static_cast<size_t>(w);
    }
}

double Elapsed() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

}  // namespace

std::string LogPath() {
    return InstallDirectory() + "/" + kLogFileName;
}

void LogBegin(const std::string& program) {
    std::lock_guard lock(g_mu);
    if (g_fd >= 0)
        close(g_fd);
    const std::string path = LogPath();
    struct stat st;
    // The rename comes before the open, so that O_CREAT starts a new file. A log of exactly 262144
    // bytes is still appended to.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogRotateBytes)
        rename(path.c_str(), (path + ".1").c_str());
    // Never follow a link or block on a FIFO someone left under the log's name.
    g_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0644);
    // O_NOFOLLOW refuses only links, so the type of what was really opened is checked on the
    // descriptor.
    if (g_fd >= 0 && (fstat(g_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(g_fd);
        g_fd = -1;
    }
    if (g_fd < 0)
        return;
    g_start = std::chrono::steady_clock::now();
    char when[64];
    const std::time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &tm);
    WriteLine("=== " + Printable(program) + " [" + std::to_string(getpid()) + "] " + when);
}

void Log(const char* fmt, ...) {
    std::lock_guard lock(g_mu);
    if (g_fd < 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass uses up `ap`, so the second pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // `n` leaves out the final NUL: "abc" measures 3 and needs 4 bytes. An empty or failed format
    // leaves one NUL, and the line holds just its stamp.
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size(), fmt, ap2);
    va_end(ap2);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f ", Elapsed());
    WriteLine(stamp + Printable(text.data()));
}

void LogEnd(const std::string& outcome) {
    std::lock_guard lock(g_mu);
    if (g_fd < 0)
        return;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "=== end after %.3f s: ", Elapsed());
    WriteLine(stamp + Printable(outcome));
    close(g_fd);
    g_fd = -1;
}

}  // namespace platform
