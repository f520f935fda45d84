// The small file and exception classes the ZIP reader is written against: a
// run-time class record, the exception base, the file exception, a pointer list
// and a read-only file object that buffers its reads.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;
    bool IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
  public:
    virtual ~CObject() = default;
    virtual const CRuntimeClass* GetRuntimeClass() const;
    bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
    static const CRuntimeClass classCObject;
};

// Exceptions of this family are created with new, thrown by pointer, and released
// by the catcher with Delete().
class CException : public CObject {
  public:
    explicit CException(bool autoDelete = true) : m_bAutoDelete(autoDelete) {}
    const CRuntimeClass* GetRuntimeClass() const override;
    // Copies the message into `buf` (at most `maxLen` bytes with the NUL); false when
    // the exception has no message text.
    virtual bool GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext = nullptr);
    virtual bool GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext = nullptr) const;
    // Shows the message in a message box; returns the button pressed.
    virtual int ReportError(unsigned flags = 0x10, unsigned messageId = 0);
    void Delete();

    bool m_bAutoDelete;
    static const CRuntimeClass classCException;

  protected:
    CException(const CException&) = default;
};

// An operating-system failure of a file operation.
class CFileException : public CException {
  public:
    enum Cause { none = 0, generic, fileNotFound, accessDenied, badSeek, hardIO, endOfFile };

    CFileException(int cause, int osError, std::string fileName)
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {}
    const CRuntimeClass* GetRuntimeClass() const override;
    bool GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext = nullptr) override;
    bool GetErrorMessage(char* buf, unsigned maxLen,
                         unsigned* helpContext = nullptr) const override;
    [[noreturn]] static void ThrowOsError(int osError, const std::string& fileName);

    int m_cause;
    int m_lOsError;  // errno
    std::string m_strFileName;
    static const CRuntimeClass classCFileException;
};

// A list of untyped pointers; it does not free what it holds.
class CPtrList {
  public:
    void AddTail(void* p) { items_.push_back(p); }
    // Removes the first node that holds `p`; false when there is none.
    bool RemoveFirst(void* p);
    size_t GetCount() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }
    void RemoveAll() { items_.clear(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::list<void*> items_;
};

// Where the bytes of a larger file lie in a file that holds only some ranges of it
// (an archive's directory and a few entries fetched by range), so that it reads as
// that larger file. A read that needs bytes held nowhere throws CFileException
// (ENODATA) and notes where, so that they can be fetched and the read tried again.
struct FilePieces {
    struct Piece {
        uint64_t at = 0;      // in the larger file
        uint64_t stored = 0;  // in this one
        uint64_t size = 0;
    };
    std::vector<Piece> pieces;  // sorted by `at`, not overlapping
    uint64_t length = 0;        // of the larger file
    uint64_t missingAt = UINT64_MAX;

    // The piece holding byte `pos`, or null.
    const Piece* Holding(uint64_t pos) const;
};

// Read-only file. Reads go through a buffer so that the reader's one-byte field
// reads cost no system call each; large reads bypass it. Every read is positioned
// (pread), so seeking costs nothing. Failures of the operating system throw
// CFileException*; reading at or beyond the end copies fewer bytes and is no error.
class CFile {
  public:
    enum OpenFlags : unsigned { modeRead = 0x0000, shareDenyWrite = 0x0020 };
    enum SeekPosition { begin = 0, current = 1, end = 2 };
    static constexpr int hFileNull = -1;

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens a regular file for reading. Returns false, with the reason in errno (and
    // in `error` when given), on every failure; throws nothing. Linux has no share modes:
    // shareDenyWrite is accepted and has no effect.
    bool Open(const char* path, unsigned flags, CFileException* error = nullptr);
    // Reads from now on are of the larger file `pieces` maps into this one (which
    // must outlive the reads); null: of this file itself.
    void MapPieces(FilePieces* pieces);
    uint64_t GetLength() const;
    uint64_t Seek(int64_t offset, SeekPosition from);
    // Copies at most `count` bytes from the current position; returns how many.
    uint32_t Read(void* buf, uint32_t count);
    void Close();
    // The full path of the open file.
    const std::string& GetFilePath() const { return m_strFilePath; }

    int m_hFile = hFileNull;

  private:
    size_t PreadAll(void* buf, size_t count, uint64_t pos);
    size_t PreadRaw(void* buf, size_t count, uint64_t pos);  // of this file itself
    // Through the pieces: up to `count` bytes from `pos`, stopping at a gap.
    size_t PreadPieces(void* buf, size_t count, uint64_t pos);
    // Throws when [pos, pos + count) holds a byte of the larger file that no piece has.
    void NeedPieces(uint64_t pos, uint64_t count);

    // Two windows, so that walking the central directory and reading the entries
    // it points to do not evict each other.
    struct Window {
        unsigned char* data = nullptr;
        uint64_t pos = 0;  // file position of data[0]
        size_t len = 0;    // valid bytes
    };
    static constexpr size_t kBufSize = 16384;
    std::string m_strFilePath;
    uint64_t pos_ = 0;
    unsigned char* buf_ = nullptr;  // both windows' storage
    Window win_[2];
    int recent_ = 0;  // the window used last
    FilePieces* pieces_ = nullptr;
};
