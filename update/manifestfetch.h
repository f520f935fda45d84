// Fetching the update manifest: at most the first bytes of the body of a
// successful response, and never a page that is no manifest.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

// The manifest's text is never longer than this; the rest of a body is not fetched.
constexpr size_t kManifestSize = 8192;

// At most `capacity` bytes of the body at `url` (possibly none). Fails with the
// reason when the server cannot be reached, answers with a status that is not
// 2xx, sends the body in an encoding nobody asked for, breaks it off before the
// part that is used, sends an HTML page, or takes longer than the manifest's time
// limit (HttpLimits::manifestSeconds).
platform::Expected<std::string> FetchManifest(const std::string& url,
                                              size_t capacity = kManifestSize);

// FetchManifest into `buffer` (room for capacity bytes and a NUL): 1 with the
// bytes and a NUL there, or 0 with the buffer untouched.
int FetchUrlToBuffer(const char* url, char* buffer, size_t capacity);
