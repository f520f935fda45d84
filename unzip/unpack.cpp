/*
 * Takes one archive from its entries through a plan to the finished run, and stops at the first
 * stage that fails. The catalog is reduced to plan entries, the planner turns them into
 * directories and jobs, and the run then opens the archive again by its path. Exceptions thrown
 * while the catalog is read are turned into errors here, so the caller sees them as a returned
 * value.
 */
#include "unzip/unpack.h"

#include <cerrno>

#include "unzip/catalog.h"
#include "unzip/unzipfile.h"

namespace unzip {

std::vector<PlanEntry> PlanEntriesOf(const std::vector<CatalogEntry>& catalog) {
    std::vector<PlanEntry> entries;
    entries.reserve(catalog.size());
    // The end is one past the last data byte: data from byte 40 with 100 compressed bytes ends at
    // 140.
    for (const CatalogEntry& e : catalog)
        entries.push_back({e.index, e.name, e.headerOffset, e.dataOffset + e.info.nCompressedSize});
    return entries;
}

platform::Expected<UnpackResult> UnpackArchive(const std::string& archivePath,
                                               const PlanOptions& planOptions,
                                               const RunOptions& run, std::string* failedEntry,
                                               const Planned& planned) {
    std::vector<PlanEntry> entries;
    try {
        CUnzipFile zip(archivePath.c_str());
        if (!zip.bOpened)
            return platform::Error::FromErrno(errno, "opening the archive");
        auto catalog = ReadCatalog(zip, planOptions.checkLayout);
        if (!catalog)
            return std::move(catalog).error();
        entries = PlanEntriesOf(*catalog);
        zip.CloseArchive();
    } catch (CException* e) {
        return ErrorFromException(e);
    } catch (const std::bad_alloc&) {
        return platform::Error(platform::Error::Kind::kOutOfMemory, "out of memory");
    }

    auto plan = PlanUnpack(entries, planOptions);
    if (!plan) {
        // Refusals of kBadData concern one entry's name, which is their context.
        if (failedEntry && plan.error().kind() == platform::Error::Kind::kBadData)
            *failedEntry = plan.error().context();
        return std::move(plan).error();
    }
    if (planned)
        planned(entries.size(), *plan);
    if (auto done = RunUnpack(archivePath, *plan, run, failedEntry); !done)
        return std::move(done).error();

    UnpackResult result;
    result.entries = entries.size();
    // Two jobs for one target count once, since the planner clears write on the earlier one.
    for (const UnpackJob& job : plan->jobs)
        result.written += job.write ? 1 : 0;
    result.dirs = std::move(plan->dirs);
    return result;
}

}  // namespace unzip
