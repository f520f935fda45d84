/*
 * Works out what an archive would install by driving the launcher's own ZIP reader and planner,
 * and hashes the contents as they are unpacked into memory. The catalog is read first and planned
 * as a whole, and the jobs that write a file are indexed by entry number. One pass then walks the
 * catalog in step with the reader's cursor, so the two must advance together. A CException or
 * bad_alloc thrown on the way is turned into an error that carries the entry being read.
 */
#include "publish/archivescan.h"

#include <cerrno>
#include <new>
#include <optional>
#include <unordered_map>

#include "platform/fs.h"
#include "trust/blockhashes.h"
#include "unzip/catalog.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "unzip/unpackplan.h"
#include "unzip/unzipfile.h"

namespace publish {

namespace {

constexpr uint32_t kReadBlock = 64 * 1024;

}  // namespace

platform::Expected<std::vector<ScannedEntry>> ScanArchive(const std::string& path,
                                                          const std::string& serverName,
                                                          const BlockSizeFor& blocks) {
    std::vector<ScannedEntry> out;
    std::string current;  // the entry being read, for the reason of a failure
    try {
        CUnzipFile zip(path.c_str());
        if (!zip.bOpened)
            return platform::Error::FromErrno(errno, "opening " + path);
        auto catalog = unzip::ReadCatalog(zip, true);
        if (!catalog)
            return std::move(catalog).error();
        const std::vector<unzip::PlanEntry> entries = unzip::PlanEntriesOf(*catalog);
        unzip::PlanOptions options;
        options.archivePath = serverName;
        UnderscoreToSlash(options.archivePath.data());
        auto plan = unzip::PlanUnpack(entries, options);
        if (!plan)
            return std::move(plan).error();
        // The pointers lead into plan->jobs, which must not be changed while this map is in use.
        std::unordered_map<uint32_t, const unzip::UnpackJob*> written;
        for (const unzip::UnpackJob& job : plan->jobs) {
            if (job.write)
                written[job.index] = &job;
        }

        // Every entry is read, those the launcher skips too, so that every CRC-32 is
        // checked; only the written ones are listed.
        std::vector<char> block(kReadBlock);
        zip.GoFirstEntry();
        for (size_t i = 0; i < catalog->size(); ++i) {
            if (i > 0 && !zip.GoNextEntry())
                return platform::Error(platform::Error::Kind::kArchive,
                                       "the archive changed while it was read");
            const unzip::CatalogEntry& e = (*catalog)[i];
            const auto job = written.find(e.index);
            current = job != written.end() ? job->second->target : e.name;
            trust::Sha256 hash;
            uint64_t size = 0;
            // An empty `blocks` is tested before the call: calling it would throw
            // std::bad_function_call, which neither handler below catches.
            const uint64_t blockSize =
                job != written.end() && blocks ? blocks(e.info.nUncompressedSize) : 0;
            std::optional<trust::BlockHasher> byBlock;
            if (blockSize)
                byBlock.emplace(blockSize);
            zip.OpenEntry();
            int got;
            // A read shorter than the block ends the entry. 150000 bytes come as 65536, 65536 and
            // 18928; exactly 65536 bytes need a second read that gives 0, which adds nothing to
            // the hashes.
            do {
                got = zip.ReadEntry(block.data(), kReadBlock);
                if (got > 0) {
                    hash.Update(block.data(), static_cast<size_t>(got));
                    if (byBlock)
                        byBlock->Add(block.data(), static_cast<size_t>(got));
                    // The listed size is counted from the bytes that came out; the catalog's
                    // nUncompressedSize is used just to choose the block size.
                    size += static_cast<uint64_t>(got);
                }
            } while (got == static_cast<int>(kReadBlock));
            zip.CloseEntry();  // throws on a CRC-32 mismatch
            if (job == written.end())
                continue;
            auto digest = hash.Final();
            if (!digest)
                return std::move(digest).error();
            ScannedEntry scanned{{job->second->target, size, *digest}, 0, {}};
            if (byBlock) {
                auto hashes = byBlock->Finish();
                if (!hashes)
                    return std::move(hashes).error();
                scanned.blockSize = blockSize;
                scanned.blocks = std::move(*hashes);
            }
            out.push_back(std::move(scanned));
        }
        // Past the last entry, a failure in closing the archive must not be blamed on that entry.
        current.clear();
        zip.CloseArchive();
    } catch (CException* e) {
        return unzip::ErrorFromException(e).In(current);
    } catch (const std::bad_alloc&) {
        return platform::Error(platform::Error::Kind::kOutOfMemory, "out of memory").In(current);
    }
    return out;
}

}  // namespace publish
