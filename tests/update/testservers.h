// Test servers for the update pipeline: nginx for ordinary files and a scripted
// fault server, both started by servers.py on 127.0.0.1 with an ephemeral port.
// Also a window that records what the pipeline asks of it.
#pragma once

#include <thread>

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "update/noticelayout.h"
#include "update/patchwindow.h"
#include "update/upgrade.h"

namespace update_test {

class ServerProcess {
  public:
    // kind is "nginx" (serving `root`), "fault", or "tls-fault" (the fault server
    // over https, with a certificate of its own). The fault server serves the
    // files under `root` when it is given; `args` go to servers.py after it
    // ("--rule", "slow=chunk=4096&delay_ms=50").
    explicit ServerProcess(const std::string& kind, const std::string& root = "",
                           const std::vector<std::string>& args = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    // "tls-fault": the PEM file of the authority that signed its certificate.
    std::string CaFile() const;
    // Request lines so far ("GET /x HTTP/1.1").
    std::vector<std::string> Requests() const;
    // The fault server's request heads so far, each as the client sent it: the
    // request line and the header lines, each ending in CR LF, then CR LF. A head
    // is kept before its response is sent, so a finished request's head is there.
    std::vector<std::string> RequestHeads() const;

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    bool tls_ = false;
    std::string log_;
};

// A port on 127.0.0.1 that accepts connections and never answers on them.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string Url(const std::string& path) const;
    // Connections accepted so far.
    size_t Accepted();

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> held_;
};

// The pattern the fault server's bodies are made of.
std::string Pattern(size_t n);

// A request head in a form to compare: its request line, then its header lines
// sorted (libcurl's order of headers is its own business), one per line.
std::string NormalizedHead(const std::string& head);

// Records every call, in order, as text; thread-safe.
class RecordingWindow : public IPatchWindow, public INoticeLayout {
  public:
    CUpgrade upgrade;

    const CUpgrade& Upgrade() const override { return upgrade; }
    void SetProgressRange(int id, int lowest, int highest) override;
    void SetProgressPos(int id, int pos) override;
    void UpdateControl(int id) override;
    void ShowControl(int id, int command) override;
    int MessageBox(const std::string& text, const std::string& title, unsigned flags) override;
    void EndDialog(int result) override;
    void StatusTextChanged() override;

    void SetWindowPos(int id, int x, int y, int cx, int cy, unsigned flags) override;
    void RemoveBrowserBorder() override;
    void MoveBrowser(int x, int y, int cx, int cy) override;

    // Forgets every call and the end result, empties the list.
    void Clear();
    std::vector<std::string> Calls() const;
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
    // Positions given to bar `id`, in order.
    std::vector<int> Positions(int id) const;
    int endResult = -1;

    // Runs inside SetProgressPos, after recording (tests cancel from here).
    std::function<void(int id, int pos)> onProgress;
    // Answers a box (after it is recorded); without it every box answers 1 (OK).
    std::function<int(const std::string& text, unsigned flags)> onBox;

  private:
    void Add(std::string call);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace update_test
