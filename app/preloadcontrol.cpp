#include "app/preloadcontrol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <thread>

#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "manifest/manifestline.h"
#include "platform/log.h"
#include "update/launcherstate.h"
#include "update/preloadrun.h"
#include "update/preloadwords.h"
#include "update/runstop.h"

void PreloadControl::Start() {
    if (running_.load() || paused_.load() || stoppedForGood_.load())
        return;
    stop_ = false;
    running_ = true;
    // Read here, on the UI thread that owns the settings.
    update::PreloadRequest request;
    request.baseUrl = GameConfig.szBaseUrl;
    request.installedVersion = manifest::ScaledVersion(GameConfig.nVersion);
    request.ownCap = update::DefaultPreloadCap();
    dlg::BeginWorkerThread([this, request] { Run(request); });
}

void PreloadControl::Pause() {
    if (!running_.load())
        return;
    paused_ = true;
    stop_ = true;
}

void PreloadControl::Resume() {
    if (!paused_.load() || stoppedForGood_.load())
        return;
    // A pause asked for a moment ago may still be letting its part go.
    if (running_.load() && !StopAndWait(5000))
        return;
    paused_ = false;
    Start();
}

void PreloadControl::Stop() {
    stoppedForGood_ = true;
    stop_ = true;
}

bool PreloadControl::StopAndWait(int timeoutMs) {
    stop_ = true;
    QDeadlineTimer deadline(timeoutMs);
    while (running_.load() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !running_.load();
}

PreloadControl::State PreloadControl::state() const {
    if (paused_.load())
        return State::kPaused;
    return running_.load() && !stop_.load() ? State::kRunning : State::kNone;
}

void PreloadControl::Show(const std::string& line) {
    std::lock_guard lock(lock_);
    char text[kStatusTextSize];
    GetStatusText(text, sizeof text);
    // The text it replaces: the one on show before its first line, unless someone
    // else has set another since its last.
    if (shown_.empty() || shown_ != text)
        replaced_ = text;
    shown_ = line;
    SetStatusText(line.c_str());
}

void PreloadControl::Run(update::PreloadRequest request) {
    // The window's close stops it as it stops every download.
    request.stop = RunStop().Or([this] { return stop_.load(); });
    request.progress = [this](uint64_t done, uint64_t total) {
        {
            std::lock_guard lock(lock_);
            done_ = done;
            total_ = total;
        }
        if (!stop_.load())
            Show(update::PreloadStatusText(done, total));
    };
    if (request.ownCap)
        platform::Log(
            "pre-load: no download speed limit set; keeping to %llu bytes/s, half of "
            "what the update measured",
            static_cast<unsigned long long>(request.ownCap));
    const update::PreloadResult result = update::RunPreload(request);
    platform::Log("pre-load ended: %s", result.text.c_str());
    {
        std::lock_guard lock(lock_);
        if (result.end != update::PreloadEnd::kStopped)
            paused_ = false;
        // Its line gives way to the paused line, or to the text it replaced; a text
        // someone else set since stays.
        char text[kStatusTextSize];
        GetStatusText(text, sizeof text);
        if (!shown_.empty() && shown_ == text) {
            if (paused_.load()) {
                shown_ = update::PreloadPausedText(done_, total_);
                SetStatusText(shown_.c_str());
            } else {
                SetStatusText(replaced_.c_str());
                shown_.clear();
            }
        } else {
            shown_.clear();
        }
    }
    running_ = false;
}
