// This process's id, without a system call each time it is asked.
#pragma once

#include <sys/types.h>

namespace platform {

// getpid(), remembered; a child made by fork() learns its own at once.
pid_t ThisProcess();

}  // namespace platform
