// Fetching the update manifest: at most the first bytes of the body of a
// successful response, and never a page that is no manifest.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "manifest/manifesttext.h"
#include "platform/error.h"
#include "update/runset.h"

// At most `capacity` bytes of the body at `url` (possibly none). Fails with the
// reason when the server cannot be reached, answers with a status that is not
// 2xx, sends the body in an encoding nobody asked for, breaks it off before the
// part that is used, sends an HTML page, or takes longer than the manifest's time
// limit (HttpLimits::manifestSeconds). A failure that may pass (no answer, a drop,
// a 5xx) is tried again after the retry waits; the attempts share the time limit,
// so that a silent server is told within it.
//
// `status` (if any) gets the lines a status line shows meanwhile: "Connecting to
// HOST... 5 s" while nothing has answered, the wait before each retry.
//
// With a copy of the manifest kept from an earlier run the request carries its
// validators, and a 304 returns the kept bytes. A copy fetched whole comes back
// beside the bytes, to be kept only once the run has accepted them.
platform::Expected<update::FetchedManifest> FetchManifest(
    const std::string& url, size_t capacity = manifest::kManifestSize,
    const std::function<void(const std::string&)>& status = {});

// Keeps the manifest's fresh copy (with its validators) for the next run's
// conditional request, when `accepted` are its bytes. Nothing to keep (a 304, a
// server without validators, other bytes) is no failure.
platform::Status KeepFetchedManifest(const update::FetchedManifest& fetched,
                                     std::string_view accepted);
// Drops the kept copy: the bytes it gave were found not to be the server's.
void ForgetKeptManifest();

// FetchManifest into `buffer` (room for capacity bytes and a NUL): 1 with the
// bytes and a NUL there, or 0 with the buffer untouched.
int FetchUrlToBuffer(const char* url, char* buffer, size_t capacity);
