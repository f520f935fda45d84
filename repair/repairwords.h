// The words of a repair that fetches only what is damaged: the status line while
// it runs, the run log's line for each file, and why a file was fetched whole
// after all. Plain English, in this one place, for the translations to find.
#pragma once

#include <cstdint>
#include <string>

namespace repair {

struct PartBytes;

// The status line while the damaged parts of a file come, `shownPath` and `sizes`
// as the status line shows a name and "done / total": "Repairing data/world.pak:
// 1.0 / 1.0 MB of damaged blocks", "Repairing data/ui/a.bmp: 0.3 / 1.0 MB from its
// archive", "Repairing 3 files of data/ui/pack.zip: 0.3 / 1.0 MB".
std::string RepairingPartsLine(const PartBytes& parts, const std::string& shownPath,
                               const std::string& sizes);

// The log's line for a file mended by the block: "data/world.pak: 3 of 100 blocks
// damaged (3145728 bytes); 3145728 bytes fetched in 1 request".
std::string BlocksLogLine(const std::string& path, uint64_t damaged, uint64_t blocks,
                          uint64_t damagedBytes, uint64_t fetched, int requests);
// The log's line for entries fetched by themselves: "data_ui_pack.zip: 2 entries
// fetched by themselves, 1090000 of its 200000000 bytes in 3 requests".
std::string EntriesLogLine(const std::string& archive, size_t entries, uint64_t fetched,
                           uint64_t archiveSize, int requests);
// "data/world.pak fetched whole: WHY".
std::string FetchedWholeLine(const std::string& what, const std::string& why);

// Why the parts were not enough (the file is then fetched whole).
std::string NoRangesText();           // the server sends whole files only
std::string EveryBlockDamagedText();  // nothing of the copy can be kept
std::string MendedNotListedText();
std::string DirectoryNotListedText(const std::string& why);
std::string EntriesTooLargeText();  // the damaged entries are most of the archive

}  // namespace repair
