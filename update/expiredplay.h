// A complete installation plays on when only its update list's age is wrong: a
// publisher who forgot to sign again, or a clock that runs ahead, must not stop
// every player. The installation plays as it is when the manifest served is the one
// its last accepted list was made for, that manifest brings nothing new, and every
// file the record knows is sound; nothing is fetched, repaired or written. Anything
// else (pending versions, damage, another manifest, a list the keys do not sign)
// stops as an expired list always did.
#pragma once

#include <string>

#include "update/runset.h"

class IPatchWindow;

namespace update {

// "Update list expired: playing 10.097 as installed".
std::string ExpiredPlayText(int version);

// The run when the list has expired: the record's files are checked (nothing is
// fetched); when all are sound the status line says so and Start and Config show,
// else the expired box names the damage and the window keeps Close only. Returns
// what the patch worker would (0).
unsigned PlayAsInstalled(IPatchWindow& window, const RunSet& set);

}  // namespace update
