/*
 * Maps whole files read-only, hashes bytes in pieces and writes buffers out in full. Open hands
 * its descriptor to FromFd, which checks the file and builds the mapping; the returned MappedFile
 * owns that mapping until it is destroyed, moved from or assigned over. A null data_ stands for no
 * mapping, as in a default, moved-from or empty-file object, so it is tested before munmap or
 * madvise.
 */
#include "delta/deltafile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace delta {

namespace {

// Big enough that the std::hash runs at full speed, small enough that a cancel is seen
// within milliseconds.
constexpr size_t kHashPiece = 4 << 20;

}  // namespace

MappedFile::~MappedFile() {
    if (data_)
        munmap(const_cast<uint8_t*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap the memory and then keep the stale pointer to it.
    if (this != &other) {
        if (data_)
            munmap(const_cast<uint8_t*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

platform::Expected<MappedFile> MappedFile::FromFd(int fd, const std::string& what) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return platform::Error::FromErrno(errno, "looking at " + what);
    if (!S_ISREG(st.st_mode))
        return platform::Error(platform::Error::Kind::kBadData, "not a regular file").In(what);
    MappedFile m;
    // mmap refuses a length of zero, so an empty file returns here with a null pointer and size 0.
    if (st.st_size == 0)
        return m;
    // Matters where size_t is narrower than off_t: the casts below would cut the size and map only
    // part of the file.
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX)
        return platform::Error(platform::Error::Kind::kOutOfMemory, "too large to map").In(what);
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return platform::Error::FromErrno(errno, "mapping " + what);
    m.data_ = static_cast<const uint8_t*>(p);
    m.size_ = static_cast<size_t>(st.st_size);
    return m;
}

platform::Expected<MappedFile> MappedFile::Open(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; FromFd then refuses it as
    // not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return platform::Error::FromErrno(errno, "opening " + path);
    auto m = FromFd(fd, path);
    close(fd);  // the mapping keeps the file
    return m;
}

void MappedFile::AdviseSequential() const {
    if (data_)
        madvise(const_cast<uint8_t*>(data_), size_, MADV_SEQUENTIAL);
}

platform::Expected<trust::Digest> HashSpan(std::span<const uint8_t> bytes,
                                           const std::function<bool()>& cancelled) {
    trust::Sha256 hash;
    // A span of 10 MiB goes in as 4, 4 and 2 MiB, with a poll before each piece. An empty span is
    // never polled and gives the digest of no bytes.
    for (size_t at = 0; at < bytes.size(); at += kHashPiece) {
        if (cancelled && cancelled())
            return platform::Error::Cancelled();
        hash.Update(bytes.data() + at, std::min(kHashPiece, bytes.size() - at));
    }
    return hash.Final();
}

platform::Status WriteFully(int fd, const void* data, size_t size, const std::string& what) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            // An interrupted call wrote nothing, so p and size still hold for the retry.
            if (errno == EINTR)
                continue;
            return platform::Error::FromErrno(errno, "writing " + what);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace delta
