/*
 * Starts helper servers as child processes, reads back what clients asked of them, and records the
 * window calls of an update as text. ServerProcess learns its port and log path from one line the
 * child prints; the URLs, the certificate path and both request logs are derived from those.
 * RecordingWindow sends its entries through one mutex-guarded list, and the query methods filter a
 * copy of it, so a test can read while another thread records. SilentServer accepts on a thread of
 * its own and keeps the sockets open until it is destroyed.
 */
#include "tests/update/testservers.h"

#include <sys/socket.h>

#include <netinet/in.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "update/launcherstate.h"

namespace update_test {

ServerProcess::ServerProcess(const std::string& kind, const std::string& root,
                             const std::vector<std::string>& args)
    : tls_(kind == "tls-fault") {
    // The pointers borrow from kind, root and args, which outlive the exec. An empty root is still
    // passed as an argument, so the extra ones start at the same position either way.
    std::vector<const char*> argv = {"python3", ORV_TEST_SERVERS_PY, kind.c_str(), root.c_str()};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children started later: a stray copy of in[1]
    // would hold the server's input open after the destructor closes it. The dup2 copies on 0 and
    // 1 do not carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp("python3", const_cast<char* const*>(argv.data()));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which then reads end of file and throws.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, fgets below would never see end of file from a child
    // that died before printing.
    close(out[1]);
    stdin_fd_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[1024] = {};
    char log[1000] = {};
    // Blocks until the server has printed its line. "PORT 40123 LOG /tmp/a/x.log" gives port 40123
    // and that path; %999s leaves room for the terminator and stops at white space, so the path
    // must not contain any.
    if (!f || !fgets(line, sizeof line, f) ||
        std::sscanf(line, "PORT %d LOG %999s", &port_, log) != 2) {
        if (f)
            fclose(f);
        throw std::runtime_error("test server did not start: " + kind);
    }
    fclose(f);
    log_ = log;
}

ServerProcess::~ServerProcess() {
    close(stdin_fd_);  // the server stops when its input closes
    // Each round of 100 polls, 50 ms apart, allows about 5 s: first for a voluntary stop, then
    // after SIGTERM. WNOHANG returns 0 while the child still runs.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGTERM lets the helper stop its nginx too.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL cannot be caught, so the wait after it may block without a limit.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string ServerProcess::Url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::string ServerProcess::CaFile() const {
    // Keeps the folder with its slash: "/tmp/a/x.log" becomes "/tmp/a/cert.pem".
    return log_.substr(0, log_.rfind('/') + 1) + "cert.pem";
}

std::vector<std::string> ServerProcess::Requests() const {
    // A server logs a request only after it sent the response, so the client can be
    // ahead of the log: read until two reads 30 ms apart agree (at most about 2 s).
    auto read = [this] {
        std::vector<std::string> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('"');
            size_t b = line.find('"', a + 1);
            // Without any quote, a + 1 wraps to 0 and the search stays valid; this test then drops
            // the line.
            if (a != std::string::npos && b != std::string::npos)
                out.push_back(line.substr(a + 1, b - a - 1));
        }
        return out;
    };
    std::vector<std::string> out = read();
    for (int i = 0; i < 64; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<std::string> again = read();
        // A quiet log costs a single 30 ms pause. If the log keeps growing through all the rounds,
        // the latest read is returned.
        if (again == out)
            break;
        out = std::move(again);
    }
    return out;
}

std::vector<std::string> ServerProcess::RequestHeads() const {
    std::ifstream in(log_.substr(0, log_.rfind('/') + 1) + "heads.log", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    // end + 4 takes in the blank line that closes a head and is where the next one starts. A last
    // head without its blank line yet is left out.
    for (size_t pos = 0, end; (end = all.find("\r\n\r\n", pos)) != std::string::npos; pos = end + 4)
        out.push_back(all.substr(pos, end + 4 - pos));
    return out;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // The period 251 shares no factor with power-of-two block sizes, so a misplaced block shows:
    // byte 4096 is 80, not 0 like byte 0.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

std::string NormalizedHead(const std::string& head) {
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = head.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(head.substr(pos, end - pos));
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    // The request line stays first. The size test also keeps begin() + 1 from being formed on an
    // empty list.
    if (lines.size() > 1)
        std::sort(lines.begin() + 1, lines.end());
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

void RecordingWindow::Add(std::string call) {
    // The lock ends with this call, before onProgress or onBox runs, so those callbacks can call
    // Calls() without a deadlock on the non-recursive mutex.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void RecordingWindow::SetProgressRange(int id, int lowest, int highest) {
    Add("range " + std::to_string(id) + " " + std::to_string(lowest) + " " +
        std::to_string(highest));
}

void RecordingWindow::SetProgressPos(int id, int pos) {
    Add("pos " + std::to_string(id) + " " + std::to_string(pos));
    if (onProgress)
        onProgress(id, pos);
}

void RecordingWindow::UpdateControl(int id) {
    Add("update " + std::to_string(id));
}

void RecordingWindow::ShowControl(int id, int command) {
    Add("show " + std::to_string(id) + " " + std::to_string(command));
}

int RecordingWindow::MessageBox(const std::string& text, const std::string& title, unsigned flags) {
    char f[16];
    std::snprintf(f, sizeof f, "0x%x", flags);
    Add("box " + title + " | " + text + " | " + f);
    return onBox ? onBox(text, flags) : 1;
}

void RecordingWindow::EndDialog(int result) {
    Add("end " + std::to_string(result));
    endResult = result;
}

void RecordingWindow::StatusTextChanged() {
    char text[kStatusTextSize];
    // Fetched at the moment of the notice, so the entry keeps this text even if the status changes
    // later.
    GetStatusText(text, sizeof text);
    Add(std::string("status ") + text);
}

void RecordingWindow::SetWindowPos(int id, int x, int y, int cx, int cy, unsigned flags) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "setpos %d %d %d %d %d 0x%x", id, x, y, cx, cy, flags);
    Add(buf);
}

void RecordingWindow::RemoveBrowserBorder() {
    Add("browser noborder");
}

void RecordingWindow::MoveBrowser(int x, int y, int cx, int cy) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "browser move %d %d %d %d", x, y, cx, cy);
    Add(buf);
}

void RecordingWindow::Clear() {
    // onBox is left in place, so its answers also apply to the calls recorded after a Clear.
    std::lock_guard lock(mutex_);
    calls_.clear();
    endResult = -1;
    onProgress = nullptr;
    upgrade.Reset();
}

std::vector<std::string> RecordingWindow::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingWindow::CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    }
    return out;
}

std::vector<int> RecordingWindow::Positions(int id) const {
    std::vector<int> out;
    // The trailing space keeps bar 1 from matching the entries of bar 10.
    std::string prefix = "pos " + std::to_string(id) + " ";
    for (const auto& c : CallsStartingWith(prefix))
        out.push_back(std::stoi(c.substr(prefix.size())));
    return out;
}

SilentServer::SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
        std::abort();
    socklen_t len = sizeof a;
    // The port was left at 0 for bind, which makes the kernel pick a free one; this reads back
    // which.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // The socket is stored but never read or written, so the client sees an open
            // connection without a reply.
            std::lock_guard lock(mutex_);
            held_.push_back(c);
        }
    });
}

SilentServer::~SilentServer() {
    // Shutting the socket down wakes the thread blocked in accept, which then fails and ends the
    // loop. After the join nothing else touches held_, so it is walked without the lock.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_)
        close(c);
}

std::string SilentServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

size_t SilentServer::Accepted() {
    // The kernel completes connections before accept returns them, so this count can trail what
    // clients already see as connected.
    std::lock_guard lock(mutex_);
    return held_.size();
}

}  // namespace update_test
