/*
 * Builds the player's pre-load messages, with byte counts given in units of 1024 * 1024.
 */
#include "update/preloadwords.h"

namespace update {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Done rounds down and total rounds up: 1.5 MiB of 2.5 MiB reads "1 / 3 MB".
std::string Figures(uint64_t done, uint64_t total) {
    return std::to_string(done / kMiB) + " / " + std::to_string((total + kMiB - 1) / kMiB) + " MB";
}

}  // namespace

std::string PreloadStatusText(uint64_t done, uint64_t total) {
    return "Pre-loading the next update: " + Figures(done, total);
}

std::string PreloadPausedText(uint64_t done, uint64_t total) {
    return "Pre-loading paused: " + Figures(done, total);
}

std::string PreloadDoneText(uint64_t total) {
    return "The next update is pre-loaded (" + std::to_string((total + kMiB - 1) / kMiB) + " MB).";
}

}  // namespace update
