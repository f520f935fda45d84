// orv-patch [--dir INSTALL_DIR] [--limit-rate RATE] [--verify | --repair | --preload]
//
// Brings an installation up to date the way the launcher does, without a window:
// loads the configuration, fetches the manifest, downloads, unpacks and records
// each version. Status texts and each download's progress line go to standard
// output, message boxes (title and text) to standard error. Exit status 0 when the
// installation has reached the target version. SIGINT or SIGTERM stops it as
// closing the launcher's window does. --verify and --repair check the installed
// files instead (and repair them), one line for each problem. --preload fetches
// the next update's files into the kept parts ahead of its release, writing no
// game file (for a systemd timer: res/orv-preload.service).
//
// ORV_BENCH_NO_SYNC=1 in the environment skips every sync to disk. It exists only
// to measure what durability costs; an installation patched so may lose recorded
// files to a power cut.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "config/gameconfig.h"
#include "manifest/manifestline.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "platform/testhooks.h"
#include "transfer/launchersettings.h"
#include "transfer/ratelimit.h"
#include "transfer/transferstatus.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/patchworker.h"
#include "update/preloadrun.h"
#include "update/preloadwords.h"
#include "update/quickcheck.h"
#include "update/repaircommand.h"
#include "update/runstop.h"
#include "update/signedfetch.h"
#include "update/startup.h"
#include "update/upgrade.h"

namespace {

// The worker's window, printed. Calls run on the worker's own thread, which is
// the only thread here, so each has been handled when it returns. A download's
// progress is one line: on a terminal it is rewritten in place as it moves (the
// worker reports a few times a second); otherwise only its last state is printed,
// one line per file.
class ConsoleWindow : public IPatchWindow, public transfer::ITransferView {
  public:
    explicit ConsoleWindow(const CUpgrade& upgrade)
        : upgrade_(upgrade), terminal_(isatty(STDOUT_FILENO) == 1) {}

    const CUpgrade& Upgrade() const override { return upgrade_; }
    // The bars are the window's; their numbers are in the progress lines.
    void SetProgressRange(int, int, int) override {}
    void SetProgressPos(int, int) override {}
    void UpdateControl(int) override { std::fflush(stdout); }
    void ShowTransfer(const transfer::TransferReport& report) override {
        const std::string line = platform::Printable(transfer::FormatReport(report));
        // An archive's entry count stays on a line of its own where lines are kept;
        // on a terminal its unpacked count rewrites it.
        const bool entries =
            report.phase == transfer::TransferReport::Phase::kUnpack && report.files == 0;
        const bool last = report.finished || (entries && !terminal_);
        if (terminal_) {
            std::printf("\r%s\x1b[K%s", line.c_str(), last ? "\n" : "");
            lineOpen_ = !last;
        } else if (last) {
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    void ShowControl(int id, int command) override {
        if (id == kIdStart && command == kSwShowNormal)
            finished = true;
    }
    int MessageBox(const std::string& text, const std::string& title, unsigned flags) override {
        CloseLine();
        std::fflush(stdout);
        return platform::MessageBox(text, title, flags);
    }
    void EndDialog(int result) override {
        CloseLine();
        std::printf("end %d\n", result);
        ended = true;
    }
    void StatusTextChanged() override {
        char text[kStatusTextSize];
        GetStatusText(text, sizeof text);
        CloseLine();
        std::printf("status %s\n", platform::Printable(text).c_str());
        std::fflush(stdout);
    }

    bool finished = false;
    bool ended = false;

  private:
    // A line left open on the terminal ends before anything else is printed.
    void CloseLine() {
        if (lineOpen_)
            std::printf("\n");
        lineOpen_ = false;
    }

    const CUpgrade& upgrade_;
    const bool terminal_;
    bool lineOpen_ = false;
};

void StopPatching(int) {
    g_bPatchActive.store(0);
}

// orv-patch's share of the start-up: nothing on show, no wait, no running-game
// check; the worker runs on this thread.
class ConsoleStartup final : public StartupFrontEnd {
  public:
    ConsoleStartup(ConsoleWindow& window, std::optional<uint64_t> limitRate)
        : window_(window), limitRate_(limitRate) {}

    // In the installation directory now: its settings file gives the speed cap,
    // unless the command line gave one.
    void StartTimer() override {
        transfer::ApplyLauncherSettings();
        if (limitRate_)
            transfer::SharedLimiter().SetRate(*limitRate_);
    }

    void ShowNotice(const char* url) override {
        std::printf("notice %s\n", platform::Printable(url).c_str());
    }
    void StartWorker(const update::RunSet& set, std::function<void()> run) override {
        // Installed only now: a stop asked for earlier would be undone when the
        // sequence sets g_bPatchActive, so until here a signal ends the process.
        struct sigaction sa = {};
        sa.sa_handler = StopPatching;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Said before any patch file is requested: an operator running this should
        // know when nothing checks what is installed.
        if (!set.List())
            std::fprintf(stderr,
                         "orv-patch: no publisher key is trusted (publisher.pub): the patch set "
                         "is not verified\n");
        run();
        std::fflush(stdout);
    }

  private:
    ConsoleWindow& window_;
    std::optional<uint64_t> limitRate_;
};

constexpr char kUsage[] =
    "usage: orv-patch [--dir INSTALL_DIR] [--limit-rate RATE] [--verify | --repair | --preload]\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int Help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "\n"
        "Brings the installation up to date as the launcher does, without a window.\n"
        "\n"
        "  --dir INSTALL_DIR    the installation (default: the directory of orv-patch)\n"
        "  --limit-rate RATE    download at most RATE bytes per second, all downloads\n"
        "                       together: 2M, 500K, 1.5M or a number of bytes (K, M and G\n"
        "                       are 1024-based); 0 for no limit. Overrides the limit\n"
        "                       kept in orv-launcher.ini of the installation; holds for\n"
        "                       the downloads of --repair too.\n"
        "  --verify             check every installed file against the signed list (and\n"
        "                       the record of installed files) and list each missing or\n"
        "                       damaged one with the reason; exit status 0 when all are\n"
        "                       sound, 1 when some are not. Changes no game file.\n"
        "  --repair             the same check, then fetch only what brings the damaged\n"
        "                       files back (checked against the signed list; sound files\n"
        "                       are never touched); names each file no published version\n"
        "                       provides. Exit status 0 when all are sound afterwards.\n"
        "  --preload            fetch the files of the next update the server announces\n"
        "                       (update1.pre, signed) into the installation's kept parts,\n"
        "                       so that its release costs the manifest alone. Writes no\n"
        "                       game file and holds no lock a launcher waits for: a\n"
        "                       launcher or update that starts takes over and this stops\n"
        "                       within 2 s. Keeps to --limit-rate or the limit in\n"
        "                       orv-launcher.ini. Exit status 0 when the update is\n"
        "                       pre-loaded or none is announced, 3 when it stopped\n"
        "                       before the end (it goes on next time), 1 on a failure.\n"
        "  --help               this text\n"
        "  --version            the version\n"
        "\n"
        "Exit status 0 when the installation has reached the manifest's version. A\n"
        "directory with neither Settings.txt nor ORV.EXE is not the game's: it is named\n"
        "and left alone, with exit status 1.\n",
        stdout);
    return 0;
}

// --verify and --repair: each problem, and what the repair did, on a line of its own.
int RunGameCheck(update::GameCheckMode mode, std::optional<uint64_t> limitRate) {
    if (platform::Status here = CheckGameDirectory(); !here) {
        const std::string why = here.error().Message();
        std::fprintf(stderr, "orv-patch: %s\n%s\n", kNoGameFilesText, why.c_str());
        platform::LogEnd("not the game's directory: " + why);
        return 1;
    }
    static CUpgrade upgrade;  // the window's; the check keeps its own list
    ConsoleWindow window(upgrade);
    // A repair's downloads keep to the same cap as an update's.
    EnterInstallDir();
    transfer::ApplyLauncherSettings();
    if (limitRate)
        transfer::SharedLimiter().SetRate(*limitRate);
    struct sigaction sa = {};
    sa.sa_handler = StopPatching;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    g_bPatchActive = 1;
    auto result = update::VerifyAndRepairGame(window, mode);
    std::fflush(stdout);
    if (!result) {
        const std::string why = result.error().Message();
        std::fprintf(stderr, "orv-patch: %s\n", why.c_str());
        platform::LogEnd("check stopped: " + why);
        return 1;
    }
    for (const std::string& line : result->lines)
        std::printf("%s\n", line.c_str());
    platform::LogEnd(result->sound ? "every file sound" : "some files not sound");
    return result->sound ? 0 : 1;
}

// Exit status of a pre-load that stopped before its end, to go on next time (not
// a failure for a timer: orv-preload.service says so).
constexpr int kPreloadStoppedStatus = 3;

// --preload: the next update's files into the kept parts, its progress as status
// lines (rewritten in place on a terminal), what it came to at the end.
int RunPreloadCommand(std::optional<uint64_t> limitRate) {
    if (platform::Status here = CheckGameDirectory(); !here) {
        const std::string why = here.error().Message();
        std::fprintf(stderr, "orv-patch: %s\n%s\n", kNoGameFilesText, why.c_str());
        platform::LogEnd("not the game's directory: " + why);
        return 1;
    }
    // Read only: a pre-load never writes the game's settings.
    if (platform::Status read = TryReadGameConfig(); !read) {
        const std::string why = read.error().Message();
        std::fprintf(stderr, "orv-patch: nothing is pre-loaded: %s\n", why.c_str());
        platform::LogEnd("pre-load: configuration not read: " + why);
        return 1;
    }
    transfer::ApplyLauncherSettings();
    if (limitRate)
        transfer::SharedLimiter().SetRate(*limitRate);
    g_bPatchActive = 1;
    struct sigaction sa = {};
    sa.sa_handler = StopPatching;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    bool lineOpen = false;
    auto lastLine = std::chrono::steady_clock::time_point{};
    update::PreloadRequest request;
    request.baseUrl = GameConfig.szBaseUrl;
    request.installedVersion = manifest::ScaledVersion(GameConfig.nVersion);
    request.stop = RunStop();
    request.progress = [&](uint64_t done, uint64_t total) {
        const std::string line = update::PreloadStatusText(done, total);
        const auto now = std::chrono::steady_clock::now();
        if (terminal) {
            std::printf("\rstatus %s\x1b[K", line.c_str());
            lineOpen = true;
        } else if (now - lastLine >= std::chrono::seconds(5) || done == total) {
            std::printf("status %s\n", line.c_str());
            lastLine = now;
        }
        std::fflush(stdout);
    };
    const update::PreloadResult result = update::RunPreload(request);
    if (lineOpen)
        std::printf("\n");
    int status = 1;
    switch (result.end) {
        case update::PreloadEnd::kDone:
        case update::PreloadEnd::kNothingAnnounced:
        case update::PreloadEnd::kHaveVersion:
            status = 0;
            break;
        case update::PreloadEnd::kStopped:
        case update::PreloadEnd::kTakenOver:
        case update::PreloadEnd::kBusy:
            status = kPreloadStoppedStatus;
            break;
        default:
            break;
    }
    // Its lines as they are, each made printable (the reason may quote a server).
    std::string shown;
    for (size_t at = 0; at <= result.text.size();) {
        const size_t lf = std::min(result.text.find('\n', at), result.text.size());
        shown += (at ? "\n" : "") + platform::Printable(result.text.substr(at, lf - at));
        at = lf + 1;
    }
    std::printf("%s\n", shown.c_str());
    std::fflush(stdout);
    if (status == 1)
        std::fprintf(stderr, "orv-patch: %s\n", shown.c_str());
    platform::LogEnd("pre-load: " + result.text.substr(0, result.text.find('\n')));
    return status;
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
    std::optional<uint64_t> limitRate;
    std::optional<update::GameCheckMode> check;
    bool preload = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string rate;
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg.rfind("--dir=", 0) == 0) {
            dir = arg.substr(6);
        } else if (arg == "--limit-rate" && i + 1 < argc) {
            rate = argv[++i];
        } else if (arg.rfind("--limit-rate=", 0) == 0) {
            rate = arg.substr(13);
        } else if (arg == "--preload" && !check && !preload) {
            preload = true;
        } else if ((arg == "--verify" || arg == "--repair") && !check && !preload) {
            check =
                arg == "--verify" ? update::GameCheckMode::kVerify : update::GameCheckMode::kRepair;
        } else if (arg == "--help" || arg == "-h") {
            return Help();
        } else if (arg == "--version") {
            std::printf("orv-patch %s\n", ORV_VERSION);
            return 0;
        } else {
            return Usage();
        }
        if (arg.rfind("--limit-rate", 0) == 0) {
            auto parsed = transfer::ParseRate(rate);
            if (!parsed) {
                std::fprintf(stderr, "orv-patch: --limit-rate: %s\n",
                             parsed.error().Message().c_str());
                return 2;
            }
            limitRate = *parsed;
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
    if (check)
        return RunGameCheck(*check, limitRate);
    if (preload)
        return RunPreloadCommand(limitRate);
    static CUpgrade upgrade;  // 160 KB: not on the stack
    ConsoleWindow window(upgrade);
    ConsoleStartup startup(window, limitRate);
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
