// orv-patch [--dir INSTALL_DIR]
//
// Brings an installation up to date the way the launcher does, without a window:
// loads the configuration, fetches the manifest, downloads, unpacks and records
// each version. Status texts and progress steps go to standard output, message
// boxes (title and text) to standard error. Exit status 0 when the installation
// has reached the target version. SIGINT or SIGTERM stops it as closing the
// launcher's window does.
//
// ORV_BENCH_NO_SYNC=1 in the environment skips every sync to disk. It exists only
// to measure what durability costs; an installation patched so may lose recorded
// files to a power cut.
#include <signal.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/gameconfig.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "platform/testhooks.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/patchworker.h"
#include "update/signedfetch.h"
#include "update/startup.h"
#include "update/upgrade.h"

namespace {

// The worker's window, printed. Calls run on the worker's own thread, which is
// the only thread here, so each has been handled when it returns.
class ConsoleWindow : public IPatchWindow {
  public:
    explicit ConsoleWindow(const CUpgrade& upgrade) : upgrade_(upgrade) {}

    const CUpgrade& Upgrade() const override { return upgrade_; }
    void SetProgressRange(int id, int lowest, int highest) override {
        std::printf("range %d %d %d\n", id, lowest, highest);
    }
    void SetProgressPos(int id, int pos) override { std::printf("progress %d %d\n", id, pos); }
    void UpdateControl(int) override { std::fflush(stdout); }
    void ShowControl(int id, int command) override {
        if (id == kIdStart && command == kSwShowNormal)
            finished = true;
    }
    int MessageBox(const std::string& text, const std::string& title, unsigned flags) override {
        std::fflush(stdout);
        return platform::MessageBox(text, title, flags);
    }
    void EndDialog(int result) override {
        std::printf("end %d\n", result);
        ended = true;
    }
    void StatusTextChanged() override {
        char text[kStatusTextSize];
        GetStatusText(text, sizeof text);
        std::printf("status %s\n", platform::Printable(text).c_str());
        std::fflush(stdout);
    }

    bool finished = false;
    bool ended = false;

  private:
    const CUpgrade& upgrade_;
};

void StopPatching(int) {
    g_bPatchActive.store(0);
}

// orv-patch's share of the start-up: nothing on show, no wait, no running-game
// check; the worker runs on this thread.
class ConsoleStartup final : public StartupFrontEnd {
  public:
    explicit ConsoleStartup(ConsoleWindow& window) : window_(window) {}

    void ShowNotice(const char* url) override {
        std::printf("notice %s\n", platform::Printable(url).c_str());
    }
    void StartWorker() override {
        // Installed only now: a stop asked for earlier would be undone when the
        // sequence sets g_bPatchActive, so until here a signal ends the process.
        struct sigaction sa = {};
        sa.sa_handler = StopPatching;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Said before any patch file is requested: an operator running this should
        // know when nothing checks what is installed.
        if (!trust::RunSignedList())
            std::fprintf(stderr,
                         "orv-patch: no publisher key is trusted (publisher.pub): the patch set "
                         "is not verified\n");
        PatchWorker(&window_);
        std::fflush(stdout);
    }

  private:
    ConsoleWindow& window_;
};

int Usage() {
    std::fprintf(stderr, "usage: orv-patch [--dir INSTALL_DIR]\n");
    return 2;
}

// Version field of Config.bin as it is on disk now.
int RecordedVersion() {
    auto rec = ReadConfigRecord();
    return rec ? rec->field[0] : INT_MIN;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* noSync = getenv("ORV_BENCH_NO_SYNC"); noSync && std::strcmp(noSync, "1") == 0)
        platform::SetDurabilityForBenchmark(false);
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg.rfind("--dir=", 0) == 0) {
            dir = arg.substr(6);
        } else {
            return Usage();
        }
    }
    if (!dir.empty()) {
        char real[PATH_MAX];
        if (!realpath(dir.c_str(), real)) {
            std::fprintf(stderr, "orv-patch: no such directory: %s\n", dir.c_str());
            return 2;
        }
        platform::SetInstallDirOverride(real);
    }

    platform::LogBegin("orv-patch");
    static CUpgrade upgrade;  // 160 KB: not on the stack
    ConsoleWindow window(upgrade);
    ConsoleStartup startup(window);
    if (RunStartup(startup, upgrade, nullptr, &window) != StartupResult::kWorkerStarted) {
        platform::LogEnd("stopped before the update");
        return 1;
    }

    const int target = static_cast<int16_t>(static_cast<uint16_t>(upgrade.nTargetVersion));
    const int recorded = RecordedVersion();
    const bool done = window.finished && !window.ended && recorded == target;
    platform::LogEnd(done ? "up to date at version " + std::to_string(recorded)
                          : "not finished; Config.bin holds version " + std::to_string(recorded));
    return done ? 0 : 1;
}
