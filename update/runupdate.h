// An update after its manifest check, as both front ends run it: the check of the
// installed files at start, then the patch worker. A front end only chooses the
// thread.
#pragma once

#include "update/runset.h"

class IPatchWindow;

namespace update {

// Runs on the calling thread until the update has ended (or stopped); talks to the
// window only through `window`. The caller holds the installation lock.
unsigned RunUpdate(IPatchWindow& window, const RunSet& set);

}  // namespace update
