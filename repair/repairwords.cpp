/*
 * Builds the English wording for a repair's progress and log lines. The functions keep no state
 * and return text without a line end or the "repair: " prefix, which the runner adds when it logs.
 * The fixed reasons are clauses without a full stop, so that they can follow the colon in
 * FetchedWholeLine.
 */
#include "repair/repairwords.h"

#include "repair/rangesource.h"

namespace repair {

namespace {

// Only exactly 1 takes the singular: "0 bytes", "1 byte", "2 bytes".
std::string Count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string RepairingPartsLine(const PartBytes& parts, const std::string& shownPath,
                               const std::string& sizes) {
    // Tested first, so the number of files plays no part when blocks are mended.
    if (parts.blocks)
        return "Repairing " + shownPath + ": " + sizes + " of damaged blocks";
    if (parts.files == 1)
        return "Repairing " + shownPath + ": " + sizes + " from its archive";
    return "Repairing " + std::to_string(parts.files) + " files of " + shownPath + ": " + sizes;
}

std::string BlocksLogLine(const std::string& path, uint64_t damaged, uint64_t blocks,
                          uint64_t damagedBytes, uint64_t fetched, int requests) {
    // For example "a.bin: 1 of 8 blocks damaged (4096 bytes); 4096 bytes fetched in 1 request".
    // The noun follows the total of 8, not the 1 damaged. `requests` must not be negative, or the
    // cast makes it huge.
    return path + ": " + std::to_string(damaged) + " of " + Count(blocks, "block", "blocks") +
           " damaged (" + Count(damagedBytes, "byte", "bytes") + "); " +
           Count(fetched, "byte", "bytes") + " fetched in " +
           Count(static_cast<uint64_t>(requests), "request", "requests");
}

std::string EntriesLogLine(const std::string& archive, size_t entries, uint64_t fetched,
                           uint64_t archiveSize, int requests) {
    // Here "bytes" agrees with the archive's size, as in "500 of its 9000 bytes in 3 requests".
    return archive + ": " + Count(entries, "entry", "entries") + " fetched by themselves, " +
           std::to_string(fetched) + " of its " + Count(archiveSize, "byte", "bytes") + " in " +
           Count(static_cast<uint64_t>(requests), "request", "requests");
}

std::string FetchedWholeLine(const std::string& what, const std::string& why) {
    return what + " fetched whole: " + why;
}

std::string NoRangesText() {
    return "the server sends whole files only (it does not answer requests for byte ranges)";
}

std::string EveryBlockDamagedText() {
    return "every block of the installed copy is damaged";
}

std::string MendedNotListedText() {
    return "the mended file is not the published one (the installed copy changed meanwhile)";
}

std::string DirectoryNotListedText(const std::string& why) {
    return "the archive's directory is not the one the list names (" + why + ")";
}

std::string EntriesTooLargeText() {
    return "the damaged entries are most of the archive";
}

}  // namespace repair
