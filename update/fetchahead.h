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

// Whether file `j` of `upgrade` may be fetched ahead while the worker is at file
// `i` (<= j). Left to the worker, in its turn: what it refuses or treats specially
// (unsafe or overlong names, directories, guilds.txt's short cut, a file the signed
// list does not name), a file that an earlier one still to come shares a target
// with (they would share a temporary's place or kept part), a file that deltas may
// bring (their step runs before the full fetch) and one already in place as listed.
bool MayFetchAhead(const CUpgrade& upgrade, const trust::SignedList* list, update::RunBook& book,
                   int i, int j);

// Waits for file `index` fetched ahead and puts it in place: what landed, or why
// it did not. Meanwhile the run's progress and the file bar move with its bytes.
platform::Expected<transfer::Landed> PlaceFetchedAhead(transfer::Prefetcher& ahead, size_t index,
                                                       RunProgress& progress, const FileBar& bar);
