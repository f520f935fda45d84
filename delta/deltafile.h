// Files as the delta code reads them: whole files mapped read-only, so that zstd
// takes a base or a target of many GB as one piece of memory that the kernel pages
// in and drops as it likes, instead of a copy on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/error.h"
#include "trust/sha256.h"

namespace delta {

class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the regular file open on `fd` (which stays the caller's); `what` names
    // it in a failure. An empty file maps to an empty span.
    static platform::Expected<MappedFile> FromFd(int fd, const std::string& what);
    static platform::Expected<MappedFile> Open(const std::string& path);

    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    uint64_t size() const { return size_; }
    // The access pattern the caller will follow, as a hint to the kernel.
    void AdviseSequential() const;

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// SHA-256 of bytes in memory, in pieces so that a cancelled run need not wait for
// a whole large file: `cancelled` is polled between pieces (Error::Cancelled()).
platform::Expected<trust::Digest> HashSpan(std::span<const uint8_t> bytes,
                                           const std::function<bool()>& cancelled = {});

// write(2) until every byte is written; `what` names the file in a failure.
platform::Status WriteFully(int fd, const void* data, size_t size, const std::string& what);

}  // namespace delta
