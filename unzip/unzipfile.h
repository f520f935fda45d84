// Reader of ZIP archives (PKWARE APPNOTE): single disk, 32-bit sizes, methods
// stored (0) and deflated (8). Every failure throws CZipException* (release it with
// Delete()); operating-system failures of the archive file throw CFileException*.
//
// Calling order:
//     CUnzipFile zip(path);
//     if (!zip.bOpened) ...             // the file could not be opened
//     zip.GoFirstEntry();
//     do {
//         zip.GetEntryInfo(&info, name, sizeof name);
//         zip.OpenEntry();
//         while ((n = zip.ReadEntry(buf, sizeof buf)) > 0) ...   // n < size: entry done
//         zip.CloseEntry();             // checks the CRC-32 of an entry read to its end
//     } while (zip.GoNextEntry());
//     zip.CloseArchive();
#pragma once

#include <cstdint>
#include <string>

#include "unzip/afxfile.h"

enum ZipCause {
    causeGeneric = 1,
    causeStreamEnd = 2,
    causeNeedDict = 3,
    causeErrno = 4,
    causeStreamError = 5,
    causeDataError = 6,
    causeMemError = 7,
    causeBufError = 8,
    causeVersionError = 9,
    causeBadCall = 10,
    causeBadArchive = 11,
    causeCrcMismatch = 12,
};

// The reader's own codes, beside zlib's return codes.
enum : int {
    kZipCodeBadCall = -102,
    kZipCodeBadArchive = -103,
    kZipCodeCrcMismatch = -105,
};

// Maps a zlib return code or one of the reader's own codes to a ZipCause.
int CauseFromCode(int code);
// "causeBadArchive" and so on; "causeUnknown" for a number outside the table.
const char* ZipCauseName(int cause);
// The cause in words for people ("CRC-32 mismatch"), for a failure without a detail.
const char* ZipCauseText(int cause);

class CZipException : public CException {
  public:
    CZipException(int cause, std::string fileName, bool sourceFlag, std::string detail = {})
        : bSourceFlag(sourceFlag),
          strFileName(std::move(fileName)),
          nCause(cause),
          strDetail(std::move(detail)) {}
    const CRuntimeClass* GetRuntimeClass() const override;

    bool bSourceFlag;
    std::string strFileName;  // full path of the archive; empty when it was not open
    int nCause;               // a ZipCause
    // What disagreed, for people: the field and its values ("local header's compressed
    // size 120 differs from the central directory's 118"); empty when nothing more
    // than the cause is known. Entry names are not in it: the caller knows the entry.
    std::string strDetail;
    static const CRuntimeClass classCZipException;
};

[[noreturn]] void ThrowZipException(int code, const char* fileName, bool sourceFlag,
                                    std::string detail = {});

// One central directory file header. 16-bit fields are widened with zeros.
struct ZipEntryInfo {
    uint32_t nVersionMadeBy = 0;
    uint32_t nVersionNeeded = 0;
    uint32_t nFlags = 0;
    uint32_t nMethod = 0;
    uint32_t nDosDateTime = 0;  // time in the low 16 bits, date in the high 16 bits
    uint32_t nCrc = 0;
    uint32_t nCompressedSize = 0;
    uint32_t nUncompressedSize = 0;
    uint32_t nNameLength = 0;
    uint32_t nExtraLength = 0;
    uint32_t nCommentLength = 0;
    uint32_t nDiskStart = 0;
    uint32_t nInternalAttr = 0;
    uint32_t nExternalAttr = 0;
    int64_t timeModified = 0;  // seconds since 1970 UTC; the DOS stamp taken as local time
};

class CZUBaseFile {
  public:
    CZUBaseFile();
    virtual ~CZUBaseFile();
    CZUBaseFile(const CZUBaseFile&) = delete;
    CZUBaseFile& operator=(const CZUBaseFile&) = delete;

    bool IsClosed() const;
    [[noreturn]] void ThrowZipError(int code, std::string detail = {}) const;
    // Returns for Z_OK and Z_NEED_DICT; throws for every other code.
    void ThrowIfZlibError(int code, const char* zlibMessage = nullptr) const;

    bool bTrackZlibBlocks = true;
    CPtrList lstZlibBlocks;  // zlib blocks handed out and not given back; freed on destruction
    CFile* pFile = nullptr;
    bool bSourceFlag = true;
};

struct EntryReadState;  // the open entry's buffer, decompressor and counts

struct ZipArchiveState {
    CFile file;
    uint32_t nEntries = 0;
    // Bytes in front of the archive (a self-extractor stub, say). 64 bits so that a
    // stub cannot wrap a file position.
    uint64_t nBytesBefore = 0;
    uint32_t nEntryIndex = 0;
    uint32_t nEntryPos = 0;  // central header of the current entry, archive-relative
    int bEntryValid = 0;
    uint32_t nCentralDirOffset = 0;
    uint32_t nCentralDirSize = 0;  // from the end record: where the walk must end
    ZipEntryInfo info;
    uint32_t nLocalHeaderOffset = 0;
    EntryReadState* pReadState = nullptr;
};

class CUnzipFile : public CZUBaseFile {
  public:
    // Opens the archive and positions it on the first entry. bOpened stays 0 when the
    // file cannot be opened (nothing is thrown then; errno says why); an unacceptable
    // archive throws causeBadArchive.
    explicit CUnzipFile(const char* path);
    // The same for the larger file that `pieces` maps into the file at `path` (see
    // FilePieces): bytes it does not hold throw CFileException (ENODATA) with
    // `pieces->missingAt` set to the first of them.
    CUnzipFile(const char* path, FilePieces* pieces);
    ~CUnzipFile() override;

    void GoFirstEntry();
    // False, changing nothing, at the last entry or when not positioned. At the last
    // entry the walk must have reached the end of the central directory as the end
    // record gives it; a directory that holds more than the end record counts (its
    // 16-bit count wrapped past 65535, say) throws causeBadArchive instead.
    bool GoNextEntry();
    // Reads the current entry's central header again. Any pointer may be null. The
    // name and the comment get a NUL after them when the buffer has room for it.
    void GetEntryInfo(ZipEntryInfo* info, char* name = nullptr, uint32_t nameSize = 0,
                      void* extra = nullptr, uint32_t extraSize = 0, char* comment = nullptr,
                      uint32_t commentSize = 0);

    void OpenEntry();
    // Checks the current entry's local header as OpenEntry does and returns where the
    // entry's data starts (archive-relative); its end is that plus the compressed
    // size. Opens nothing; an open entry stays open.
    uint64_t LocateEntryData();
    // Delivers up to `size` bytes; fewer means the entry is exhausted.
    int ReadEntry(void* buffer, uint32_t size);
    void CloseEntry();
    void CloseArchive();

    static int64_t DosDateTimeToTime(uint16_t date, uint16_t time);

    ZipArchiveState state;
    int bOpened = 0;

  private:
    void Init(const char* path, FilePieces* pieces);
    unsigned ReadByte();
    unsigned ReadUInt16();
    uint32_t ReadUInt32();
    void ReadExact(void* buf, uint32_t count);
    void SeekArchive(uint64_t offset);  // archive-relative
    uint64_t FindEndOfCentralDir();
    void ReadCentralHeader(ZipEntryInfo* info, uint32_t* localHeaderOffset, char* name,
                           uint32_t nameSize, void* extra, uint32_t extraSize, char* comment,
                           uint32_t commentSize);
    // Copies a name or comment of `length` bytes into `buf` of `size` bytes, with a NUL
    // after it when there is room; returns the bytes copied.
    uint32_t ReadText(char* buf, uint32_t length, uint32_t size);
    uint32_t CheckLocalHeader();
    // Where the current entry's data starts, after CheckLocalHeader; throws when the
    // data runs into the central directory.
    uint64_t CheckDataPlacement(uint32_t localLength);
    // Throws unless the current (last counted) entry's header ends where the end
    // record says the central directory ends.
    void CheckDirectoryEnd();
    void AllocReadState();
    void FreeReadState();
    static void* ZlibAlloc(void* opaque, unsigned items, unsigned size);
    static void ZlibFree(void* opaque, void* block);
};
