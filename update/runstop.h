// The update run's stop token: it follows g_bPatchActive, which the window's
// close handler clears. The run's owners (the patch worker, the start check, the
// repair) pass it down to every download and step they start.
#pragma once

#include "transfer/stoptoken.h"
#include "update/launcherstate.h"

inline transfer::StopToken RunStop() {
    return transfer::StopToken([] { return g_bPatchActive.load() == 0; });
}
