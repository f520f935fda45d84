// The open entry: local header check, the read loop (stored copy or raw inflate),
// the CRC-32 test at close, and the release of the archive.
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unzip/unzipfile.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kInputBufferSize = 50 * 1024;
// The fixed part, which CheckLocalHeader reads field by field (4+2+2+2+4+4+4+4+2+2 bytes); the
// name and the extra field follow it.
constexpr uint32_t kLocalHeaderSize = 30;
// With this flag the CRC and sizes may be absent from the local header and follow the data
// instead.
constexpr unsigned kFlagDataDescriptor = 8;

std::string Hex32(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// "local header's compressed size 120 differs from the central directory's 118"
std::string Differs(const char* field, const std::string& local, const std::string& central) {
    return std::string("local header's ") + field + " " + local +
           " differs from the central directory's " + central;
}

}  // namespace

// Exists only while an entry is open, so a null pReadState means that none is. nRestCompressed
// counts the bytes not yet read from the file, nRestUncompressed those not yet delivered to the
// caller.
struct EntryReadState {
    unsigned char* pBuffer = nullptr;
    z_stream stream{};
    uint32_t nPosInArchive = 0;
    int bStreamInit = 0;
    uint32_t nCrc = 0;
    uint32_t nCrcExpected = 0;
    uint32_t nRestCompressed = 0;
    uint32_t nRestUncompressed = 0;
    uint32_t nMethod = 0;
    uint64_t nBytesBefore = 0;
};

void* CUnzipFile::ZlibAlloc(void* opaque, unsigned items, unsigned size) {
    // zlib is C: an exception must not unwind through it. A null block makes zlib
    // return Z_MEM_ERROR, which the reader raises as causeMemError.
    if (size != 0 && items > SIZE_MAX / size)
        return nullptr;
    // The division test above keeps this product from wrapping: with a 32-bit size_t, 65536 items
    // of 65536 bytes would come out as 0.
    void* block = malloc(static_cast<size_t>(items) * size);
    if (!block || !opaque)
        return block;
    try {
        static_cast<CPtrList*>(opaque)->AddTail(block);
    } catch (...) {
        // zlib is given null and will not hand this block back, so it has to be freed here.
        free(block);
        return nullptr;
    }
    return block;
}

void CUnzipFile::ZlibFree(void* opaque, void* block) {
    // Taken off the list before it is freed, so that a later sweep of the list cannot free it
    // again.
    if (opaque)
        static_cast<CPtrList*>(opaque)->RemoveFirst(block);
    free(block);
}

void CUnzipFile::AllocReadState() {
    if (state.pReadState)
        return;
    auto* rs = new EntryReadState;
    rs->pBuffer = static_cast<unsigned char*>(malloc(kInputBufferSize));
    if (!rs->pBuffer) {
        delete rs;
        throw std::bad_alloc();
    }
    // Set only once the buffer exists: after a failed allocation no entry counts as open.
    state.pReadState = rs;
}

// Does not call inflateEnd. CloseEntry does that first, because the stream lives in the memory
// released here. A second call does nothing.
void CUnzipFile::FreeReadState() {
    if (!state.pReadState)
        return;
    free(state.pReadState->pBuffer);
    delete state.pReadState;
    state.pReadState = nullptr;
}

// Reads the fields in file order, each read moving the position on, so even an unused field has to
// be read. Returns the bytes between the fixed header and the data: a name of 8 and an extra field
// of 28 give 36.
uint32_t CUnzipFile::CheckLocalHeader() {
    SeekArchive(state.nLocalHeaderOffset);
    if (ReadUInt32() != kLocalHeaderSignature)
        ThrowZipError(kZipCodeBadArchive, "no local header signature at byte " +
                                              std::to_string(state.nLocalHeaderOffset));
    ReadUInt16();  // version needed
    unsigned flags = ReadUInt16();
    // With a descriptor, a differing CRC or size is accepted and the central directory's value is
    // used; the method and the name length must match regardless.
    bool descriptor = (flags & kFlagDataDescriptor) != 0;
    const unsigned method = ReadUInt16();
    if (method != state.info.nMethod)
        ThrowZipError(kZipCodeBadArchive, Differs("compression method", std::to_string(method),
                                                  std::to_string(state.info.nMethod)));
    if (state.info.nMethod != 0 && state.info.nMethod != Z_DEFLATED)
        ThrowZipError(kZipCodeBadArchive, "compression method " +
                                              std::to_string(state.info.nMethod) +
                                              " is neither stored (0) nor deflated (8)");
    ReadUInt32();  // time and date
    const uint32_t crc = ReadUInt32();
    if (crc != state.info.nCrc && !descriptor)
        ThrowZipError(kZipCodeBadArchive, Differs("CRC-32", Hex32(crc), Hex32(state.info.nCrc)));
    const uint32_t compressed = ReadUInt32();
    if (compressed != state.info.nCompressedSize && !descriptor)
        ThrowZipError(kZipCodeBadArchive, Differs("compressed size", std::to_string(compressed),
                                                  std::to_string(state.info.nCompressedSize)));
    const uint32_t uncompressed = ReadUInt32();
    if (uncompressed != state.info.nUncompressedSize && !descriptor)
        ThrowZipError(kZipCodeBadArchive, Differs("uncompressed size", std::to_string(uncompressed),
                                                  std::to_string(state.info.nUncompressedSize)));
    uint32_t nameLength = ReadUInt16();
    if (nameLength != state.info.nNameLength)
        ThrowZipError(kZipCodeBadArchive, Differs("name length", std::to_string(nameLength),
                                                  std::to_string(state.info.nNameLength)));
    // Not compared: the local extra field may differ from the central one, and the local length
    // decides where the data begins.
    uint32_t extraLength = ReadUInt16();
    return nameLength + extraLength;
}

// With a header at byte 100 and a localLength of 8 the data starts at 138; 50 compressed bytes
// then end at 188. A directory at 188 is accepted, one at 187 refused. The sum is made in 64 bits
// so that it does not wrap at 4 GiB.
uint64_t CUnzipFile::CheckDataPlacement(uint32_t localLength) {
    // The entry's data must lie in front of the central directory. Data that runs
    // into the directory (or past it) comes from a corrupt or crafted archive.
    const uint64_t dataStart =
        static_cast<uint64_t>(state.nLocalHeaderOffset) + kLocalHeaderSize + localLength;
    if (dataStart + state.info.nCompressedSize > state.nCentralDirOffset)
        ThrowZipError(kZipCodeBadArchive, "the entry's data (" +
                                              std::to_string(state.info.nCompressedSize) +
                                              " bytes from byte " + std::to_string(dataStart) +
                                              ") runs into the central directory at byte " +
                                              std::to_string(state.nCentralDirOffset));
    return dataStart;
}

// Makes the checks of OpenEntry without opening the entry. The file position moves, which
// ReadEntry tolerates because it seeks before every refill.
uint64_t CUnzipFile::LocateEntryData() {
    if (!state.bEntryValid)
        ThrowZipError(kZipCodeBadCall, "the reader is not positioned on an entry");
    return CheckDataPlacement(CheckLocalHeader());
}

void CUnzipFile::OpenEntry() {
    if (!state.bEntryValid)
        ThrowZipError(kZipCodeBadCall, "the reader is not positioned on an entry");
    // Closing tests the previous entry's CRC-32 if it was read to its end, so this call can throw
    // on that entry's account.
    if (state.pReadState)
        CloseEntry();
    // Checked before anything is allocated, so a refused header leaves no entry open.
    const uint64_t dataStart = CheckDataPlacement(CheckLocalHeader());

    AllocReadState();
    EntryReadState* rs = state.pReadState;
    // Copied, so that ReadEntry and CloseEntry work from the read state alone and not from
    // state.info.
    rs->nCrcExpected = state.info.nCrc;
    rs->nMethod = state.info.nMethod;
    rs->nBytesBefore = state.nBytesBefore;
    if (rs->nMethod != 0) {
        rs->stream.zalloc = ZlibAlloc;
        rs->stream.zfree = ZlibFree;
        rs->stream.opaque = bTrackZlibBlocks ? &lstZlibBlocks : nullptr;
        // Negative window bits select raw deflate, without zlib's header and checksum; the CRC-32
        // kept in ReadEntry is the check on the data.
        int r = inflateInit2_(&rs->stream, -MAX_WBITS, ZLIB_VERSION,
                              static_cast<int>(sizeof(z_stream)));
        if (r != Z_OK) {
            // No half-made entry stays open.
            FreeReadState();
            ThrowZipError(r);
        }
        rs->bStreamInit = 1;
    }
    // Taken from the central directory, since the local header's sizes may be unset when a
    // descriptor follows.
    rs->nRestCompressed = state.info.nCompressedSize;
    rs->nRestUncompressed = state.info.nUncompressedSize;
    rs->nPosInArchive = static_cast<uint32_t>(dataStart);
    rs->stream.avail_in = 0;
}

// Returns fewer bytes than asked only at the end of the entry, which callers use to stop: 20000
// bytes read 8192 at a time come as 8192, 8192 and 3616. An entry that is an exact multiple of the
// size needs one more call, which returns 0.
int CUnzipFile::ReadEntry(void* buffer, uint32_t size) {
    EntryReadState* rs = state.pReadState;
    if (!rs)
        ThrowZipError(kZipCodeBadCall, "no entry is open");
    if (size == 0 || buffer == nullptr)
        return 0;
    // The count is returned as an int.
    if (size > static_cast<uint32_t>(INT_MAX))
        ThrowZipError(kZipCodeBadCall, "a read of more than 2 GiB at once");
    z_stream& zs = rs->stream;
    zs.next_out = static_cast<Bytef*>(buffer);
    // Capped at what the entry still owes, so output cannot exceed the declared size. At the end
    // this is 0 and the loop is skipped.
    zs.avail_out = size < rs->nRestUncompressed ? size : rs->nRestUncompressed;
    uint32_t delivered = 0;
    while (zs.avail_out > 0) {
        if (zs.avail_in == 0 && rs->nRestCompressed > 0) {
            // Never reads past the entry's own data: 120000 compressed bytes arrive as 51200,
            // 51200 and 17600.
            uint32_t k =
                rs->nRestCompressed < kInputBufferSize ? rs->nRestCompressed : kInputBufferSize;
            state.file.Seek(static_cast<int64_t>(rs->nPosInArchive + rs->nBytesBefore),
                            CFile::begin);
            ReadExact(rs->pBuffer, k);
            rs->nPosInArchive += k;
            rs->nRestCompressed -= k;
            zs.next_in = rs->pBuffer;
            zs.avail_in = k;
        }
        if (rs->nMethod == 0) {
            // The loop condition keeps avail_out above 0, so k is 0 only when the input has run
            // out.
            uint32_t k = zs.avail_out < zs.avail_in ? zs.avail_out : zs.avail_in;
            // Stored data shorter than its uncompressed size: nothing more will come.
            if (k == 0)
                ThrowZipError(kZipCodeBadArchive, "the stored data ends " +
                                                      std::to_string(rs->nRestUncompressed) +
                                                      " bytes short of its uncompressed size");
            memcpy(zs.next_out, zs.next_in, k);
            rs->nCrc = static_cast<uint32_t>(crc32(rs->nCrc, zs.next_out, k));
            rs->nRestUncompressed -= k;
            zs.avail_in -= k;
            zs.avail_out -= k;
            zs.next_out += k;
            zs.next_in += k;
            zs.total_out += k;
            delivered += k;
        } else {
            uLong before = zs.total_out;
            // inflate moves next_out on, so the start of the new output is kept for the CRC.
            Bytef* out = zs.next_out;
            int r = inflate(&zs, Z_SYNC_FLUSH);
            auto k = static_cast<uint32_t>(zs.total_out - before);
            rs->nCrc = static_cast<uint32_t>(crc32(rs->nCrc, out, k));
            rs->nRestUncompressed -= k;
            delivered += k;
            if (r == Z_STREAM_END) {
                // The deflate data ended short of the size the directory gives: the
                // entry is incomplete, and a short count alone would let a caller
                // take the truncated data for the whole entry.
                if (rs->nRestUncompressed > 0)
                    ThrowZipError(kZipCodeBadArchive, "the deflate data ends " +
                                                          std::to_string(rs->nRestUncompressed) +
                                                          " bytes short of its uncompressed size");
                return static_cast<int>(delivered);
            }
            // No progress with all input consumed means truncated data. Any other zlib error is
            // left to the general check below.
            if (r == Z_BUF_ERROR && rs->nRestCompressed == 0 && zs.avail_in == 0)
                ThrowZipError(r, "the deflate data runs out " +
                                     std::to_string(rs->nRestUncompressed) +
                                     " bytes short of its uncompressed size");
            ThrowIfZlibError(r, zs.msg);
        }
    }
    return static_cast<int>(delivered);
}

// The CRC-32 is tested only when all data was delivered, so an entry abandoned halfway closes
// without a mismatch. Callers that write a file must close the entry before they commit it, as
// this is where damage shows.
void CUnzipFile::CloseEntry() {
    EntryReadState* rs = state.pReadState;
    if (!rs)
        return;
    if (rs->nRestUncompressed == 0 && rs->nCrc != rs->nCrcExpected)
        ThrowZipError(kZipCodeCrcMismatch, "the data's CRC-32 is " + Hex32(rs->nCrc) +
                                               ", the central directory's " +
                                               Hex32(rs->nCrcExpected));
    if (rs->bStreamInit)
        inflateEnd(&rs->stream);
    FreeReadState();
}

// Closes an entry still open first, so a CRC mismatch can surface here too. Does nothing on an
// archive already closed.
void CUnzipFile::CloseArchive() {
    if (IsClosed())
        return;
    if (state.pReadState)
        CloseEntry();
    state.file.Close();
}

// An open entry is dropped untested, because an exception leaving a destructor would end the
// process.
CUnzipFile::~CUnzipFile() {
    // No CRC test and no inflateEnd: the base frees the decompressor's blocks.
    FreeReadState();
}
