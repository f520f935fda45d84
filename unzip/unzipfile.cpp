// The archive's directory: opening, the end record search and the walk over the
// central directory.
#include "unzip/unzipfile.h"

#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

// Opens a ZIP archive, walks its central directory and turns failures into thrown CZipException
// objects. Init searches backwards for the end record, checks its numbers against each other and
// works out how many bytes lie in front of the archive; header positions after that are
// archive-relative and go through SeekArchive. GoFirstEntry and GoNextEntry keep the current
// header's position, index and fields in state, and each next position comes from the lengths just
// read. The small readers share one file position, so fields must be read in stored order.
const CRuntimeClass CZipException::classCZipException = {"CZipException",
                                                         &CException::classCException};

const CRuntimeClass* CZipException::GetRuntimeClass() const {
    return &classCZipException;
}

int CauseFromCode(int code) {
    switch (code) {
        case Z_STREAM_END:
            return causeStreamEnd;
        case Z_NEED_DICT:
            return causeNeedDict;
        case Z_ERRNO:
            return causeErrno;
        case Z_STREAM_ERROR:
            return causeStreamError;
        case Z_DATA_ERROR:
            return causeDataError;
        case Z_MEM_ERROR:
            return causeMemError;
        case Z_BUF_ERROR:
            return causeBufError;
        case Z_VERSION_ERROR:
            return causeVersionError;
        case kZipCodeBadCall:
            return causeBadCall;
        case kZipCodeBadArchive:
            return causeBadArchive;
        case kZipCodeCrcMismatch:
            return causeCrcMismatch;
        default:
            return causeGeneric;
    }
}

const char* ZipCauseName(int cause) {
    // Listed in the order of ZipCause, which starts at 1: causeBadArchive is 11 and sits at index
    // 10. A new cause needs an entry in both tables and a higher bound in both range checks.
    static const char* const kNames[] = {
        "causeGeneric",      "causeStreamEnd", "causeNeedDict",   "causeErrno",
        "causeStreamError",  "causeDataError", "causeMemError",   "causeBufError",
        "causeVersionError", "causeBadCall",   "causeBadArchive", "causeCrcMismatch",
    };
    if (cause < causeGeneric || cause > causeCrcMismatch)
        return "causeUnknown";
    return kNames[cause - causeGeneric];
}

const char* ZipCauseText(int cause) {
    static const char* const kTexts[] = {
        "zlib failed",
        "deflate data ended",
        "deflate data needs a preset dictionary",
        "zlib reported a file error",
        "the decompressor's state is inconsistent",
        "the deflate data is corrupt",
        "zlib ran out of memory",
        "the deflate data is cut short",
        "zlib refused its version",
        "the reader was used in the wrong order",
        "not an archive this reader accepts",
        "CRC-32 mismatch",
    };
    if (cause < causeGeneric || cause > causeCrcMismatch)
        return "unknown ZIP failure";
    return kTexts[cause - causeGeneric];
}

void ThrowZipException(int code, const char* fileName, bool sourceFlag, std::string detail) {
    // A null file name becomes an empty string. What is thrown is a pointer to a heap object,
    // which the catcher has to release.
    throw new CZipException(CauseFromCode(code), fileName ? fileName : "", sourceFlag,
                            std::move(detail));
}

CZUBaseFile::CZUBaseFile() = default;

CZUBaseFile::~CZUBaseFile() {
    // Blocks of a decompressor that was abandoned without inflateEnd.
    for (void* block : lstZlibBlocks)
        free(block);
    lstZlibBlocks.RemoveAll();
}

bool CZUBaseFile::IsClosed() const {
    return pFile == nullptr || pFile->m_hFile == CFile::hFileNull;
}

void CZUBaseFile::ThrowZipError(int code, std::string detail) const {
    // The path is asked for only while the file is open; otherwise pFile may be null, and the
    // exception carries an empty name.
    std::string name = IsClosed() ? std::string() : pFile->GetFilePath();
    ThrowZipException(code, name.c_str(), bSourceFlag, std::move(detail));
}

void CZUBaseFile::ThrowIfZlibError(int code, const char* zlibMessage) const {
    // Z_STREAM_END is not let through, so a caller that expects the end of the data has to deal
    // with that code before calling.
    if (code == Z_OK || code == Z_NEED_DICT)
        return;
    std::string detail;
    if (zlibMessage && *zlibMessage)
        detail = std::string(ZipCauseText(CauseFromCode(code))) + " (zlib: " + zlibMessage + ")";
    ThrowZipError(code, std::move(detail));
}

namespace {

constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint64_t kMaxBack = 0xFFFF;
constexpr uint32_t kWindowStep = 1024;
// Neighbouring windows overlap by 4 bytes, so a signature that straddles a step is whole in one of
// them.
constexpr uint32_t kWindowSize = kWindowStep + 4;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint64_t kEndRecordSize = 22;

}  // namespace

CUnzipFile::CUnzipFile(const char* path) {
    Init(path, nullptr);
}

CUnzipFile::CUnzipFile(const char* path, FilePieces* pieces) {
    Init(path, pieces);
}

void CUnzipFile::Init(const char* path, FilePieces* pieces) {
    bSourceFlag = false;
    // Set before anything can throw: IsClosed and ThrowZipError reach the file through this
    // pointer.
    pFile = &state.file;
    bOpened = 0;
    if (!state.file.Open(path, CFile::modeRead | CFile::shareDenyWrite))
        return;
    state.file.MapPieces(pieces);

    uint64_t p = FindEndOfCentralDir();
    state.file.Seek(static_cast<int64_t>(p), CFile::begin);
    ReadUInt32();  // signature, found by the search
    unsigned thisDisk = ReadUInt16();
    unsigned centralDirDisk = ReadUInt16();
    state.nEntries = ReadUInt16();
    unsigned totalEntries = ReadUInt16();
    if (centralDirDisk != 0 || thisDisk != 0)
        ThrowZipError(kZipCodeBadArchive,
                      "the archive spans disks (this disk " + std::to_string(thisDisk) +
                          ", central directory on disk " + std::to_string(centralDirDisk) + ")");
    if (totalEntries != state.nEntries)
        ThrowZipError(kZipCodeBadArchive,
                      "the end record counts " + std::to_string(state.nEntries) +
                          " entries on this disk but " + std::to_string(totalEntries) + " in all");
    // An archive without entries is refused here rather than left to the first
    // header read: with a count of 0 the walk would have no end but the file's.
    if (state.nEntries == 0)
        ThrowZipError(kZipCodeBadArchive, "the end record counts no entries");
    uint32_t s = ReadUInt32();
    uint32_t o = ReadUInt32();
    state.nCentralDirOffset = o;
    state.nCentralDirSize = s;
    ReadUInt16();  // comment length
    // Added in 64 bits, so that two large 32-bit values cannot wrap and pass. The check also keeps
    // the subtraction for nBytesBefore from going below zero.
    if (p < static_cast<uint64_t>(o) + s)
        ThrowZipError(kZipCodeBadArchive, "the central directory (offset " + std::to_string(o) +
                                              ", " + std::to_string(s) +
                                              " bytes) runs past the end record at byte " +
                                              std::to_string(p));
    // Every header takes at least 46 bytes: a count the directory cannot hold is a lie.
    if (static_cast<uint64_t>(state.nEntries) * kCentralHeaderSize > s)
        ThrowZipError(kZipCodeBadArchive, "the end record counts " +
                                              std::to_string(state.nEntries) +
                                              " entries, more than its central directory of " +
                                              std::to_string(s) + " bytes can hold");
    // The directory is taken to end right where the end record starts, so any surplus is data in
    // front of the archive: with the record at byte 1500, offset 400 and size 100, that is 1000
    // bytes.
    state.nBytesBefore = p - o - s;

    // Needs nCentralDirOffset and nBytesBefore, so it comes after both. A bad first header throws
    // out of the constructor.
    GoFirstEntry();
    bOpened = 1;
}

uint64_t CUnzipFile::FindEndOfCentralDir() {
    uint64_t size = state.file.GetLength();
    uint64_t maxBack = size < kMaxBack ? size : kMaxBack;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kWindowSize]);
    // How far back from the end of the file the search has come. In a file of 3000 bytes it
    // becomes 1028, 2052 and 3000, and the windows start at bytes 1972, 948 and 0.
    uint64_t back = 4;
    uint64_t found = 0;
    while (back < maxBack && found == 0) {
        back = back + kWindowStep > maxBack ? maxBack : back + kWindowStep;
        uint64_t readPos = size - back;
        uint32_t readLen = back < kWindowSize ? static_cast<uint32_t>(back) : kWindowSize;
        state.file.Seek(static_cast<int64_t>(readPos), CFile::begin);
        // A short read (the file shrank) leaves stale bytes: zero them.
        uint32_t got = state.file.Read(buf.get(), readLen);
        for (uint32_t i = got; i < readLen; ++i)
            buf[i] = 0;
        // Runs down from the highest position at which four bytes still fit, so the signature
        // nearest the end of the file wins. readLen is above 4 here, so the subtraction cannot
        // wrap.
        for (uint32_t i = readLen - 4 + 1; i-- > 0;) {
            uint32_t sig = buf[i] | buf[i + 1] << 8 | buf[i + 2] << 16 |
                           static_cast<uint32_t>(buf[i + 3]) << 24;
            if (sig == kEndRecordSignature) {
                // Zero doubles as "not found". A record at byte 0 leaves no room for a central
                // directory, and Init would refuse it in any case.
                found = readPos + i;
                break;
            }
        }
    }
    if (found == 0 && size < kEndRecordSize)
        ThrowZipError(kZipCodeBadArchive, "a file of " + std::to_string(size) +
                                              " bytes is too short to be a ZIP archive");
    if (found == 0)
        ThrowZipError(kZipCodeBadArchive, "no end of central directory record in the last " +
                                              std::to_string(maxBack) + " bytes");
    return found;
}

void CUnzipFile::ReadExact(void* buf, uint32_t count) {
    // A field or block beyond the end of the file means the archive is cut short or
    // its offsets lie.
    if (state.file.Read(buf, count) != count)
        ThrowZipError(kZipCodeBadArchive, "the file ends inside a header or entry data (" +
                                              std::to_string(state.file.GetLength()) + " bytes)");
}

void CUnzipFile::SeekArchive(uint64_t offset) {
    if (IsClosed())
        ThrowZipError(kZipCodeBadCall);
    state.file.Seek(static_cast<int64_t>(offset + state.nBytesBefore), CFile::begin);
}

unsigned CUnzipFile::ReadByte() {
    unsigned char b;
    ReadExact(&b, 1);
    return b;
}

unsigned CUnzipFile::ReadUInt16() {
    // The low byte gets a statement of its own because C++ leaves open which operand of + is
    // evaluated first, and each call moves the file position. The bytes 34 12 (hex) give 0x1234.
    unsigned lo = ReadByte();
    return lo + 256 * ReadByte();
}

uint32_t CUnzipFile::ReadUInt32() {
    uint32_t lo = ReadUInt16();
    return lo + 65536 * ReadUInt16();
}

void CUnzipFile::GoFirstEntry() {
    state.nEntryPos = state.nCentralDirOffset;
    state.nEntryIndex = 0;
    // The null buffers leave out name, extra field and comment: just the fixed fields are read and
    // kept in state, from which GoNextEntry computes the next position.
    ReadCentralHeader(&state.info, &state.nLocalHeaderOffset, nullptr, 0, nullptr, 0, nullptr, 0);
    state.bEntryValid = 1;
}

bool CUnzipFile::GoNextEntry() {
    if (!state.bEntryValid)
        return false;
    // Init refuses a count of 0, so this is met on the last entry. The position stays put, and a
    // further call repeats the check.
    if (state.nEntryIndex + 1 == state.nEntries) {
        CheckDirectoryEnd();
        return false;
    }
    // Must be computed before ReadCentralHeader replaces state.info. A header at 1000 with a name
    // of 8 bytes and neither extra field nor comment puts the next one at 1054.
    uint64_t next = static_cast<uint64_t>(state.nEntryPos) + 46 + state.info.nNameLength +
                    state.info.nExtraLength + state.info.nCommentLength;
    state.nEntryIndex += 1;
    // No header of a 32-bit archive starts beyond 4 GiB.
    if (next > UINT32_MAX)
        ThrowZipError(kZipCodeBadArchive, "a central directory header lies beyond 4 GiB");
    state.nEntryPos = static_cast<uint32_t>(next);
    ReadCentralHeader(&state.info, &state.nLocalHeaderOffset, nullptr, 0, nullptr, 0, nullptr, 0);
    state.bEntryValid = 1;
    return true;
}

void CUnzipFile::CheckDirectoryEnd() {
    // With the directory at 1000 and a size of 200, a last header at 1100 needs 54 bytes of
    // variable fields to end at 1200. Ending at 1150, it would be reported as byte 150 of 200.
    const uint64_t end = static_cast<uint64_t>(state.nEntryPos) + kCentralHeaderSize +
                         state.info.nNameLength + state.info.nExtraLength +
                         state.info.nCommentLength;
    const uint64_t expected =
        static_cast<uint64_t>(state.nCentralDirOffset) + state.nCentralDirSize;
    if (end < expected)
        ThrowZipError(kZipCodeBadArchive, "the central directory holds more than the " +
                                              std::to_string(state.nEntries) +
                                              " entries its end record counts (they end at byte " +
                                              std::to_string(end - state.nCentralDirOffset) +
                                              " of its " + std::to_string(state.nCentralDirSize) +
                                              ")");
    if (end > expected)
        ThrowZipError(kZipCodeBadArchive, "the central directory's headers run " +
                                              std::to_string(end - expected) +
                                              " bytes past the size its end record gives");
}

void CUnzipFile::GetEntryInfo(ZipEntryInfo* info, char* name, uint32_t nameSize, void* extra,
                              uint32_t extraSize, char* comment, uint32_t commentSize) {
    // ReadCentralHeader writes through both pointers without a null test, so a caller who wants no
    // record gets a local one. The offset read here is dropped, and state.nLocalHeaderOffset keeps
    // its value.
    ZipEntryInfo scratch;
    uint32_t scratchOffset = 0;
    ReadCentralHeader(info ? info : &scratch, &scratchOffset, name, nameSize, extra, extraSize,
                      comment, commentSize);
}

void CUnzipFile::ReadCentralHeader(ZipEntryInfo* info, uint32_t* localHeaderOffset, char* name,
                                   uint32_t nameSize, void* extra, uint32_t extraSize,
                                   char* comment, uint32_t commentSize) {
    SeekArchive(state.nEntryPos);
    if (ReadUInt32() != kCentralHeaderSignature)
        ThrowZipError(kZipCodeBadArchive, "no central directory header signature at byte " +
                                              std::to_string(state.nEntryPos));
    // Filled into a copy so that a header cut short leaves the caller's record as it was.
    ZipEntryInfo r;
    r.nVersionMadeBy = ReadUInt16();
    r.nVersionNeeded = ReadUInt16();
    r.nFlags = ReadUInt16();
    r.nMethod = ReadUInt16();
    r.nDosDateTime = ReadUInt32();
    r.timeModified = DosDateTimeToTime(static_cast<uint16_t>(r.nDosDateTime >> 16),
                                       static_cast<uint16_t>(r.nDosDateTime & 0xFFFF));
    r.nCrc = ReadUInt32();
    r.nCompressedSize = ReadUInt32();
    r.nUncompressedSize = ReadUInt32();
    r.nNameLength = ReadUInt16();
    r.nExtraLength = ReadUInt16();
    r.nCommentLength = ReadUInt16();
    r.nDiskStart = ReadUInt16();
    r.nInternalAttr = ReadUInt16();
    r.nExternalAttr = ReadUInt32();
    uint32_t localOffset = ReadUInt32();

    // Bytes between the file position and the next field wanted. A name of 10 bytes read into a
    // buffer of 4 leaves 6; if the extra field of 20 bytes is not asked for, a single seek of 26
    // reaches the comment.
    uint32_t skip = r.nNameLength;
    if (name)
        skip -= ReadText(name, r.nNameLength, nameSize);
    if (extra) {
        // The copy stops at the buffer's size; what does not fit goes into skip, so that the
        // comment is still read from its right place.
        uint32_t k = r.nExtraLength < extraSize ? r.nExtraLength : extraSize;
        if (skip != 0) {
            state.file.Seek(skip, CFile::current);
            skip = 0;
        }
        if (r.nExtraLength > 0 && extraSize > 0)
            ReadExact(extra, k);
        skip += r.nExtraLength - k;
    } else {
        skip += r.nExtraLength;
    }
    if (comment) {
        if (skip != 0)
            state.file.Seek(skip, CFile::current);
        ReadText(comment, r.nCommentLength, commentSize);
    }
    *info = r;
    *localHeaderOffset = localOffset;
}

uint32_t CUnzipFile::ReadText(char* buf, uint32_t length, uint32_t size) {
    uint32_t k = size;
    // The NUL is written only when the text is shorter than the buffer: 5 bytes in a buffer of 6
    // get one, 6 in 6 do not, and 8 in 4 are cut to 4 without one.
    if (length < size) {
        buf[length] = '\0';
        k = length;
    }
    if (length > 0 && size > 0)
        ReadExact(buf, k);
    return k;
}

int64_t CUnzipFile::DosDateTimeToTime(uint16_t date, uint16_t time) {
    // The fields are packed bits: date 0x5821 gives 44 years after 1980, month 1, day 1, and time
    // 0x6000 gives 12:00:00, so noon on 1 January 2024.
    struct tm t = {};
    t.tm_sec = (time & 0x1F) * 2;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_hour = time >> 11;
    t.tm_mday = date & 0x1F;
    // struct tm counts months from 0 and years from 1900. A stored month of 0 becomes -1, which
    // mktime carries back to December of the year before.
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_year = (date >> 9) + 80;
    t.tm_isdst = -1;
    // mktime reads and, with TZ unset, rewrites the C library's time-zone state.
    // glibc locks it inside, out of ThreadSanitizer's sight; readers on several
    // threads take this lock too, so that their safety does not rest on that.
    static std::mutex zoneLock;
    std::lock_guard lock(zoneLock);
    return static_cast<int64_t>(mktime(&t));
}
