// The patch worker's side of downloads fetched ahead: which files may be fetched
// before the worker is at them, and the wait for one that it puts in place.
#pragma once

#include <cstddef>

#include "platform/error.h"
#include "transfer/gethttp.h"
#include "transfer/prefetch.h"
#include "update/runprogress.h"

class CUpgrade;
namespace update {
class RunBook;
}
namespace trust {
struct SignedList;
}

// Waits for file `index` fetched ahead and puts it in place: what landed, or why
// it did not. Meanwhile the run's progress and the file bar move with its bytes.
platform::Expected<transfer::Landed> PlaceFetchedAhead(transfer::Prefetcher& ahead, size_t index,
                                                       RunProgress& progress, const FileBar& bar);
