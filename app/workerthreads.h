// Worker threads of the window layer and the hand-over of calls to the UI thread.
//
// A worker never touches widgets: it asks the UI thread to run the call and waits
// until it has run there. Workers are detached; the launcher never joins them, but
// it may wait a while for them to finish the file they are writing.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>

namespace dlg {

// Runs `fn` on the thread of `context` (the UI thread for any widget) and returns
// when it has run there; on that thread itself it runs at once.
void RunOnUiThread(QObject* context, const std::function<void()>& fn);

// The same for a call with an answer.
template <typename Fn>
auto CallOnUiThread(QObject* context, Fn fn) -> decltype(fn()) {
    if (QThread::currentThread() == context->thread())
        return fn();
    decltype(fn()) answer{};
    QMetaObject::invokeMethod(
        context, [&] { answer = fn(); }, Qt::BlockingQueuedConnection);
    return answer;
}

// Starts `fn` on a new thread that nobody joins.
void BeginWorkerThread(std::function<void()> fn);
// Waits up to `timeoutMs` for every thread started by BeginWorkerThread to return,
// keeping the UI thread's events flowing meanwhile (a worker may be waiting for the
// UI thread); true when none is left.
bool WaitForWorkers(int timeoutMs);
// How many of them are still running.
int RunningWorkers();

}  // namespace dlg
