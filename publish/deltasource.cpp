/*
 * Unpacks one archive entry into a new file and hashes the bytes as they are written. The
 * catalogue is turned into an unpack plan, the job whose target matches the installed path is
 * picked, and the reader is stepped to that entry and copied block by block. EntryOut owns the
 * output: Create comes just before the first read, Keep after the last check, and any exit between
 * them removes the file. Failures, thrown ones included, come back as errors.
 */
#include "publish/deltasource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "delta/deltafile.h"
#include "platform/beneath.h"
#include "unzip/catalog.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "unzip/unpackplan.h"
#include "unzip/unzipfile.h"

namespace publish {

namespace {

constexpr uint32_t kReadBlock = 256 * 1024;

// The output file, removed unless the whole entry made it there.
class EntryOut {
  public:
    explicit EntryOut(std::string path) : path_(std::move(path)) {}
    // Unlinks only what this object created. When Create fails because the path already exists,
    // created_ is still false and the file found there is left alone.
    ~EntryOut() {
        if (fd_ >= 0)
            close(fd_);
        if (created_ && !kept_)
            platform::UnlinkBeneath(path_.c_str());
    }
    EntryOut(const EntryOut&) = delete;
    EntryOut& operator=(const EntryOut&) = delete;

    platform::Status Create() {
        // O_EXCL makes an existing file an error instead of overwriting it.
        fd_ = platform::OpenBeneath(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return platform::Error::FromErrno(errno, "creating " + path_);
        created_ = true;
        return {};
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    platform::Status Keep() {
        // The descriptor is given up before close, so the destructor can't close it a second time.
        // If close fails, kept_ stays false and the file is removed.
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            return platform::Error::FromErrno(errno, "writing " + path_);
        kept_ = true;
        return {};
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
};

}  // namespace

platform::Expected<trust::FileHash> ExtractInstalledEntry(const std::string& archivePath,
                                                          const std::string& serverName,
                                                          const std::string& installedPath,
                                                          const std::string& outPath) {
    const std::string key = unzip::TargetKey(installedPath);
    EntryOut out(outPath);
    // Names the entry in errors built by the catch blocks; empty until a job has been chosen.
    std::string current;
    try {
        CUnzipFile zip(archivePath.c_str());
        if (!zip.bOpened)
            return platform::Error::FromErrno(errno, "opening " + archivePath);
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
        const unzip::UnpackJob* job = nullptr;
        // There is no break, so the last matching job wins: if jobs 0 and 3 both write the path,
        // job 3 is used.
        for (const unzip::UnpackJob& j : plan->jobs) {
            if (j.write && unzip::TargetKey(j.target) == key)
                job = &j;
        }
        if (!job)
            return platform::Error(platform::Error::Kind::kArchive,
                                   "unpacking it writes nothing at " + installedPath)
                .In(archivePath);
        current = job->target;

        // The job's index is matched against the catalogue records, and the place found is the
        // number of steps to take: a record at position 2 needs two GoNextEntry calls.
        size_t position = 0;
        while (position < catalog->size() && (*catalog)[position].index != job->index)
            ++position;
        zip.GoFirstEntry();
        for (size_t i = 0; i < position; ++i) {
            if (!zip.GoNextEntry())
                return platform::Error(platform::Error::Kind::kArchive,
                                       "the archive changed while it was read")
                    .In(archivePath);
        }
        if (auto s = out.Create(); !s)
            return std::move(s).error();
        trust::Sha256 hash;
        trust::FileHash result;
        std::vector<char> block(kReadBlock);
        zip.OpenEntry();
        int got;
        // A full block means more may follow; a shorter read ends the loop. An entry of 614400
        // bytes reads as 262144, 262144 and 90112. One of exactly 262144 takes a second read,
        // which returns 0 and writes nothing.
        do {
            got = zip.ReadEntry(block.data(), kReadBlock);
            if (got > 0) {
                hash.Update(block.data(), static_cast<size_t>(got));
                result.size += static_cast<uint64_t>(got);
                if (auto s = delta::WriteFully(out.fd(), block.data(), static_cast<size_t>(got),
                                               out.path());
                    !s)
                    return std::move(s).error();
            }
        } while (got == static_cast<int>(kReadBlock));
        zip.CloseEntry();  // throws on a CRC-32 mismatch
        zip.CloseArchive();
        auto digest = hash.Final();
        if (!digest)
            return std::move(digest).error();
        result.sha256 = *digest;
        // Must stay after CloseEntry and the digest: a CRC mismatch or a failed hash then leaves
        // the file unkept, and it is removed.
        if (auto s = out.Keep(); !s)
            return std::move(s).error();
        return result;
    } catch (CException* e) {
        return unzip::ErrorFromException(e).In(current);
    } catch (const std::bad_alloc&) {
        return platform::Error(platform::Error::Kind::kOutOfMemory, "out of memory").In(current);
    }
}

}  // namespace publish
