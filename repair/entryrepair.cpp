#include "repair/entryrepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/atomicfile.h"
#include "platform/beneath.h"
#include "platform/fileops.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/wholefile.h"
#include "repair/repairwords.h"
#include "unzip/catalog.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "unzip/unpackplan.h"
#include "unzip/unzipfile.h"

namespace repair {

namespace {

using Kind = platform::Error::Kind;

// The end of central directory record lies in the last 22 + 65535 bytes.
constexpr uint64_t kTail = 22 + 65535;
constexpr uint64_t kLocalHeaderSize = 30;
// A local header's extra field is rarely longer than the central one's by more.
constexpr uint64_t kExtraSlack = 256;
constexpr uint32_t kReadBlock = 64 * 1024;

platform::Error Refused(const std::string& why) {
    return platform::Error(Kind::kBadData, DirectoryNotListedText(why));
}

// The fetched ranges of the archive, one after the other in a staging file, and
// where each lies in the archive.
class HeldArchive {
  public:
    HeldArchive(std::string path, uint64_t length)
        : path_(std::move(path)),
          fd_(platform::Ops().Open(platform::ResolveName(path_).c_str(),
                                   O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        pieces_.length = length;
    }
    ~HeldArchive() {
        if (fd_ >= 0)
            platform::Ops().Close(fd_);
        platform::UnlinkBeneath(platform::ResolveName(path_).c_str());
    }
    HeldArchive(const HeldArchive&) = delete;
    HeldArchive& operator=(const HeldArchive&) = delete;

    platform::Status Opened() const {
        if (fd_ < 0)
            return platform::Error::FromErrno(errno, "creating " + path_);
        return {};
    }

    platform::Status Take(uint64_t offset, const char* data, size_t size) {
        if (auto w = platform::WriteAll(fd_, std::string_view(data, size), path_); !w)
            return w;
        auto& p = pieces_.pieces;
        if (!p.empty() && last_ && last_->at + last_->size == offset)
            last_->size += size;
        else {
            p.push_back({offset, stored_, size});
            last_ = &p.back();
        }
        stored_ += size;
        return {};
    }

    // The parts of [first, end) not held yet.
    std::vector<ByteSpan> Missing(uint64_t first, uint64_t end) const {
        std::vector<ByteSpan> out;
        end = std::min(end, pieces_.length);
        for (uint64_t at = first; at < end;) {
            if (const FilePieces::Piece* held = pieces_.Holding(at)) {
                at = held->at + held->size;
                continue;
            }
            uint64_t stop = end;
            for (const FilePieces::Piece& piece : pieces_.pieces) {
                if (piece.at > at)
                    stop = std::min(stop, piece.at);
            }
            out.push_back({at, stop});
            at = stop;
        }
        return out;
    }

    // The map, sorted, for a reader: held until the next bytes are taken.
    FilePieces* Map() {
        std::sort(
            pieces_.pieces.begin(), pieces_.pieces.end(),
            [](const FilePieces::Piece& a, const FilePieces::Piece& b) { return a.at < b.at; });
        last_ = nullptr;
        pieces_.missingAt = UINT64_MAX;
        return &pieces_;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_;
    FilePieces pieces_;
    FilePieces::Piece* last_ = nullptr;  // the piece the next bytes may go on
    uint64_t stored_ = 0;
};

class EntryFetch {
  public:
    EntryFetch(const trust::ListedFile& archive, const trust::SignedList& lists,
               const RangedRepair& with, EntryReport& report)
        : archive_(archive),
          lists_(lists),
          with_(with),
          report_(report),
          url_(with.baseUrl + archive.name),
          held_(with.stagingDir + "/" + archive.name + ".held", archive.size) {}

    platform::Status Run(const std::vector<const ExpectedFile*>& wanted,
                         std::vector<const ExpectedFile*>& landed) {
        if (auto opened = held_.Opened(); !opened)
            return opened;
        const uint64_t size = archive_.size;
        tailStart_ = size - std::min(size, kTail);
        if (auto got = Fetch({{tailStart_, size}}, false); !got)
            return got;
        if (auto opened = OpenDirectory(); !opened)
            return opened;
        if (auto judged = Judge(); !judged)
            return judged;

        // Each wanted entry, as the directory has it.
        std::vector<size_t> chosen;
        for (const ExpectedFile* f : wanted) {
            auto at = written_.find(unzip::TargetKey(f->path));
            if (at == written_.end())
                return Refused("it does not install " + f->path);
            chosen.push_back(at->second);
        }

        // A stored entry whose contents have block hashes is mended by the block; the
        // rest are read whole from the archive.
        std::vector<size_t> whole;  // of `wanted`
        for (size_t k = 0; k < wanted.size(); ++k) {
            auto mended = MendStored(catalog_[chosen[k]], *wanted[k]);
            if (!mended)
                return std::move(mended).error();
            if (*mended) {
                landed.push_back(wanted[k]);
                ++report_.entries;
            } else {
                whole.push_back(k);
            }
        }
        if (whole.empty())
            return {};
        uint64_t compressed = 0;
        for (size_t k : whole)
            compressed += catalog_[chosen[k]].info.nCompressedSize;
        if (compressed > size / 2)
            return platform::Error(Kind::kBadData, EntriesTooLargeText());
        shown_ = whole.size() == 1 ? wanted[whole[0]]->path : InstalledPathOf(archive_.name);
        files_ = whole.size();

        // Their local headers and data, a little more than the central headers say
        // (the local extra field may be longer): then exactly, for what was short.
        std::vector<ByteSpan> spans;
        for (size_t k : whole) {
            const unzip::CatalogEntry& e = catalog_[chosen[k]];
            const uint64_t first = before_ + e.headerOffset;
            const uint64_t guess = kLocalHeaderSize + e.info.nNameLength + e.info.nExtraLength +
                                   kExtraSlack + e.info.nCompressedSize;
            for (const ByteSpan& s : held_.Missing(first, first + guess))
                spans.push_back(s);
        }
        if (auto got = Fetch(spans, true); !got)
            return got;
        for (size_t k : whole) {
            if (auto located = Locate(catalog_[chosen[k]]); !located)
                return located;
        }
        for (size_t k : whole) {
            if (auto put = Extract(catalog_[chosen[k]], *wanted[k]); !put)
                return std::move(put).error().In(wanted[k]->path);
            landed.push_back(wanted[k]);
            ++report_.entries;
        }
        return {};
    }

  private:
    platform::Status Fetch(const std::vector<ByteSpan>& spans, bool counted) {
        if (counted) {
            for (const ByteSpan& s : spans)
                total_ += s.size();
        }
        return FetchSpans(
            with_, url_, archive_.size, spans,
            [&](uint64_t offset, const char* data, size_t size) -> platform::Status {
                if (auto taken = held_.Take(offset, data, size); !taken)
                    return taken;
                report_.fetched += size;
                if (counted) {
                    done_ += size;
                    if (with_.progress)
                        with_.progress({shown_, done_, total_, false, files_});
                }
                return {};
            },
            report_.requests, report_.noRanges);
    }

    // Runs `read` on the reader over the held bytes; when it needs bytes that are
    // not held and `fetch` allows, fetches from there to `upTo` and runs it again.
    template <class Read>
    platform::Status WithReader(Read read, uint64_t upTo, bool fetch) {
        for (int attempt = 0;; ++attempt) {
            FilePieces* map = held_.Map();
            try {
                if (!zip_)
                    zip_ = std::make_unique<CUnzipFile>(held_.path().c_str(), map);
                if (!zip_->bOpened) {
                    zip_.reset();
                    return platform::Error::FromErrno(errno, "opening " + held_.path());
                }
                return read(*zip_);
            } catch (CException* e) {
                platform::Error why = unzip::ErrorFromException(e);
                const uint64_t missing = map->missingAt;
                zip_.reset();
                if (missing == UINT64_MAX || !fetch || attempt > 0 || missing >= upTo)
                    return why;
                if (auto got = Fetch(held_.Missing(missing, upTo), false); !got)
                    return got;
            }
        }
    }

    // The end record and the whole central directory, which ends where the end
    // record begins (inside the tail).
    platform::Status OpenDirectory() {
        auto walked = WithReader(
            [&](CUnzipFile& zip) -> platform::Status {
                auto catalog = unzip::ReadCatalog(zip, false);
                if (!catalog)
                    return std::move(catalog).error();
                catalog_ = std::move(*catalog);
                before_ = zip.state.nBytesBefore;
                return {};
            },
            tailStart_, true);
        if (!walked)
            return std::move(walked).error().In(archive_.name);
        return {};
    }

    // The directory as the whole archive is judged, then against the list: the
    // files it writes are the listed entries, in order, of their listed sizes.
    platform::Status Judge() {
        entries_.clear();
        for (const unzip::CatalogEntry& e : catalog_) {
            // Where its data ends at the least; exactly once its local header is read.
            const uint64_t end = e.dataOffset ? e.dataOffset + e.info.nCompressedSize
                                              : e.headerOffset + kLocalHeaderSize +
                                                    e.info.nNameLength + e.info.nCompressedSize;
            entries_.push_back({e.index, e.name, e.headerOffset, end});
        }
        unzip::PlanOptions options;
        options.archivePath = InstalledPathOf(archive_.name);
        auto plan = unzip::PlanUnpack(entries_, options);
        if (!plan)
            return std::move(plan).error().In(archive_.name);
        written_.clear();
        size_t k = 0;
        for (const unzip::UnpackJob& job : plan->jobs) {
            if (!job.write)
                continue;
            if (k >= archive_.entries.size())
                return Refused("it installs " + job.target + ", which is not listed");
            const trust::ListedEntry& listed = archive_.entries[k++];
            const uint32_t size = catalog_[job.index].info.nUncompressedSize;
            if (job.target != listed.path)
                return Refused("it installs " + job.target + " where the list has " + listed.path);
            if (size != listed.size)
                return Refused(job.target + " is " + std::to_string(size) + " bytes, the list's " +
                               std::to_string(listed.size));
            written_[unzip::TargetKey(job.target)] = job.index;
        }
        if (k != archive_.entries.size())
            return Refused("it does not install " + archive_.entries[k].path);
        return {};
    }

    // The entry's local header checked and its data located (its exact end judged
    // with the rest of the layout); with `data`, what of its data was not fetched
    // yet is fetched.
    platform::Status Locate(unzip::CatalogEntry& e, bool data = true) {
        const uint64_t header = before_ + e.headerOffset;
        auto located = WithReader(
            [&](CUnzipFile& zip) -> platform::Status {
                Position(zip, e.index);
                e.dataOffset = zip.LocateEntryData();
                return {};
            },
            header + kLocalHeaderSize, true);
        if (!located)
            return std::move(located).error().In(e.name);
        if (auto judged = Judge(); !judged)
            return judged;
        if (!data)
            return {};
        return Fetch(held_.Missing(header, before_ + e.dataOffset + e.info.nCompressedSize), true);
    }

    // A stored entry whose contents have block hashes, mended from its damaged
    // blocks where they lie in the archive: true when it is in place, false when it
    // is to be read whole (or cannot be mended: the log says why).
    platform::Expected<bool> MendStored(unzip::CatalogEntry& e, const ExpectedFile& want) {
        const trust::ListedBlocks* blocks = lists_.FindBlocks(want.size, want.sha256);
        struct stat st;
        if (!blocks || e.info.nMethod != 0 || e.info.nCompressedSize != want.size ||
            lstat(platform::ResolveName(want.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        if (auto located = Locate(e, false); !located)
            return std::move(located).error();
        BlockReport blockReport;
        platform::Status mended =
            MendByBlocks(want.path, {url_, archive_.size, before_ + e.dataOffset, e.info.nCrc},
                         *blocks, with_, blockReport);
        report_.requests += blockReport.requests;
        report_.fetched += blockReport.fetchedBytes;
        report_.noRanges = report_.noRanges || blockReport.noRanges;
        if (!mended) {
            if (mended.error().IsCancelled() || blockReport.noRanges)
                return std::move(mended).error();
            platform::Log("repair: %s",
                          FetchedWholeLine(want.path, mended.error().Message()).c_str());
            return false;
        }
        platform::Log("repair: %s", BlocksLogLine(want.path, blockReport.damaged,
                                                  blockReport.blocks, blockReport.damagedBytes,
                                                  blockReport.fetchedBytes, blockReport.requests)
                                        .c_str());
        return true;
    }

    static void Position(CUnzipFile& zip, uint32_t index) {
        zip.GoFirstEntry();
        for (uint32_t k = 0; k < index; ++k)
            zip.GoNextEntry();
    }

    // The entry read from the held bytes into a temporary beside its place, checked
    // (CRC-32, size, SHA-256, and each block when listed) before it is renamed there.
    platform::Status Extract(const unzip::CatalogEntry& e, const ExpectedFile& want) {
        std::vector<trust::Digest> hashes;
        const trust::ListedBlocks* blocks = lists_.FindBlocks(want.size, want.sha256);
        std::optional<trust::BlockCheck> byBlock;
        if (blocks) {
            auto fetched = FetchBlockHashes(*blocks, with_);
            if (!fetched)
                return std::move(fetched).error();
            hashes = std::move(*fetched);
            byBlock.emplace(*blocks, hashes);
        }
        if (const size_t slash = want.path.rfind('/'); slash != std::string::npos && slash > 0) {
            if (auto made = platform::MakeDirectories(want.path.substr(0, slash)); !made)
                return made;
        }
        platform::AtomicFile out;
        out.SyncWith(with_.batch);
        if (!out.Open(want.path))
            return out.error();
        trust::Sha256 hash;
        uint64_t size = 0;
        return WithReader(
            [&](CUnzipFile& zip) -> platform::Status {
                Position(zip, e.index);
                std::vector<char> block(kReadBlock);
                zip.OpenEntry();
                int got;
                do {
                    got = zip.ReadEntry(block.data(), kReadBlock);
                    if (got <= 0)
                        continue;
                    const auto n = static_cast<size_t>(got);
                    if (byBlock) {
                        if (auto checked = byBlock->Add(block.data(), n); !checked)
                            return checked;
                    }
                    hash.Update(block.data(), n);
                    size += n;
                    if (!out.Write(block.data(), n))
                        return out.error();
                } while (got == static_cast<int>(kReadBlock));
                zip.CloseEntry();  // throws on a CRC-32 mismatch
                auto digest = hash.Final();
                if (!digest)
                    return std::move(digest).error();
                if (size != want.size || *digest != want.sha256)
                    return platform::Error(Kind::kNotPublished,
                                           "its contents were not the published ones");
                if (!out.Commit(with_.batch == nullptr))
                    return out.error();
                return {};
            },
            0, false);
    }

    const trust::ListedFile& archive_;
    const trust::SignedList& lists_;
    const RangedRepair& with_;
    EntryReport& report_;
    std::string url_;
    HeldArchive held_;
    std::unique_ptr<CUnzipFile> zip_;
    uint64_t tailStart_ = 0;
    uint64_t before_ = 0;  // bytes in front of the archive
    std::vector<unzip::CatalogEntry> catalog_;
    std::vector<unzip::PlanEntry> entries_;
    std::unordered_map<std::string, size_t> written_;  // target key -> catalog index
    uint64_t done_ = 0, total_ = 0;
    std::string shown_;  // what the status line names while entries come
    size_t files_ = 1;
};

}  // namespace

platform::Status FetchEntries(const trust::ListedFile& archive,
                              const std::vector<const ExpectedFile*>& wanted,
                              const trust::SignedList& lists, const RangedRepair& with,
                              std::vector<const ExpectedFile*>& landed, EntryReport& report) {
    EntryFetch fetch(archive, lists, with, report);
    return fetch.Run(wanted, landed);
}

}  // namespace repair
