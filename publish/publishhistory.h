// The publisher's memory of a served folder (update1.history): every name it
// has published with the size and SHA-256 it had, and the last serial it signed,
// of update1.sig and of update1.pre (each counts on its own). Names are never
// reused with other contents, since caches and mirrors may keep a file under its
// name forever; and a serial never goes back, even when the old list is gone.
//
//     orv-publish-history 1
//     serial 1
//     file data_ui_citadel.zip 70234112 3b1f...
//     serial 2
//     file sound_bells.txt 12 e3b0...
//     preload-serial 1                       a pre-load list, and the names it published
//     file sound_bells2.txt 14 9a0c...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "trust/sha256.h"

namespace publish {

// Beside update1.htm in the served folder (the operator keeps it private).
constexpr char kHistoryName[] = "update1.history";

struct PublishedFile {
    uint64_t size = 0;
    trust::Digest sha256{};
};

struct PublishHistory {
    uint64_t lastSerial = 0;
    uint64_t lastPreloadSerial = 0;
    std::map<std::string, PublishedFile> files;
};

// Empty text is an empty history. A refusal names the line.
platform::Expected<PublishHistory> ParsePublishHistory(std::string_view text);

// The lines that record a new signing: its serial, then every name not yet in
// `history`. Appended to the file's text (or to the header for a new file).
std::string HistoryLinesFor(const PublishHistory& history, uint64_t serial,
                            const std::map<std::string, PublishedFile>& published);
// The same for a pre-load list of `serial`.
std::string PreloadHistoryLinesFor(const PublishHistory& history, uint64_t serial,
                                   const std::map<std::string, PublishedFile>& published);
std::string HistoryHeader();

}  // namespace publish
