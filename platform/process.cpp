#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<pid_t> g_pid{0};

void ForgetPid() {
    g_pid.store(0, std::memory_order_relaxed);
}

}  // namespace

pid_t ThisProcess() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0)
        return pid;
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
    pid = getpid();
    // Without the fork handler a forked child could keep its parent's id: ask each time.
    if (registered)
        g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace platform
