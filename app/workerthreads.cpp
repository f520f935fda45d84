/*
 * Starts detached threads and tracks them only through one atomic count, which the wait polls
 * instead of joining.
 */
#include "app/workerthreads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <thread>

namespace dlg {

namespace {
std::atomic<int> g_running{0};
}

void RunOnUiThread(QObject* context, const std::function<void()>& fn) {
    // A blocking queued call made from the context's own thread would wait for itself forever, so
    // there the function runs directly.
    if (QThread::currentThread() == context->thread())
        fn();
    else
        QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

void BeginWorkerThread(std::function<void()> fn) {
    // Counted before the thread exists, so a wait begun right after this call already sees the
    // worker.
    ++g_running;
    std::thread([fn = std::move(fn)] {
        fn();
        --g_running;
    }).detach();
}

int RunningWorkers() {
    return g_running.load();
}

bool WaitForWorkers(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (g_running.load() > 0 && !deadline.hasExpired()) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return g_running.load() == 0;
}

}  // namespace dlg
