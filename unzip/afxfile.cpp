/*
 * A read-only file reader with two buffer windows, and the exception and run-time class records
 * that go with it. Open reports failure by its result and errno, whereas seeking, reading and
 * closing throw a CFileException. Read serves bytes from a window or goes through PreadAll, which
 * reads the descriptor directly or through a FilePieces map from logical ranges to stored offsets.
 * The position is kept in pos_, not in the descriptor, because the reads use pread. Open,
 * MapPieces and Close empty the windows, whose contents hold for one file and one mapping only.
 */
#include "unzip/afxfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/msgbox.h"

// Walks the base links up to the null that ends the chain at CObject. A class counts as derived
// from itself.
bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass) {
        if (c == base)
            return true;
    }
    return false;
}

const CRuntimeClass CObject::classCObject = {"CObject", nullptr};
const CRuntimeClass CException::classCException = {"CException", &CObject::classCObject};
const CRuntimeClass CFileException::classCFileException = {"CFileException",
                                                           &CException::classCException};

const CRuntimeClass* CObject::GetRuntimeClass() const {
    return &classCObject;
}

const CRuntimeClass* CException::GetRuntimeClass() const {
    return &classCException;
}

bool CException::GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext) {
    // The cast selects the const overload; without it this function would call itself without end.
    return static_cast<const CException*>(this)->GetErrorMessage(buf, maxLen, helpContext);
}

bool CException::GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext) const {
    if (buf && maxLen > 0)
        buf[0] = '\0';
    if (helpContext)
        *helpContext = 0;
    return false;
}

int CException::ReportError(unsigned flags, unsigned /*messageId*/) {
    char text[512];
    if (!GetErrorMessage(text, sizeof text))
        snprintf(text, sizeof text, "No error message is available.");
    return platform::MessageBox(text, "Error", flags);
}

void CException::Delete() {
    // The object must have come from new if the flag is set, and the caller must not touch it
    // after this call.
    if (m_bAutoDelete)
        delete this;
}

const CRuntimeClass* CFileException::GetRuntimeClass() const {
    return &classCFileException;
}

bool CFileException::GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext) {
    return static_cast<const CFileException*>(this)->GetErrorMessage(buf, maxLen, helpContext);
}

bool CFileException::GetErrorMessage(char* buf, unsigned maxLen, unsigned* helpContext) const {
    if (helpContext)
        *helpContext = 0;
    if (!buf || maxLen == 0)
        return false;
    snprintf(buf, maxLen, "%s: %s", m_strFileName.c_str(), strerror(m_lOsError));
    return true;
}

// Throws a pointer to a new object, so a handler must catch CFileException* and see to its
// release. Error numbers without a case keep the generic cause, but the exact number is still
// stored for the message.
void CFileException::ThrowOsError(int osError, const std::string& fileName) {
    int cause = generic;
    switch (osError) {
        case ENOENT:
            cause = fileNotFound;
            break;
        case EACCES:
        case EPERM:
            cause = accessDenied;
            break;
        case EINVAL:
        case ESPIPE:
            cause = badSeek;
            break;
        case EIO:
            cause = hardIO;
            break;
        default:
            break;
    }
    throw new CFileException(cause, osError, fileName);
}

bool CPtrList::RemoveFirst(void* p) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (*it == p) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

CFile::~CFile() {
    // Closes the descriptor directly because Close can throw, which a destructor must not do.
    if (m_hFile != hFileNull)
        ::close(m_hFile);
    free(buf_);
}

bool CFile::Open(const char* path, unsigned /*flags*/, CFileException* error) {
    // errno says why as well, for callers that get no exception record.
    auto fail = [&](int err) {
        errno = err;
        if (error) {
            error->m_lOsError = err;
            error->m_cause = err == ENOENT   ? CFileException::fileNotFound
                             : err == EACCES ? CFileException::accessDenied
                                             : CFileException::generic;
            error->m_strFileName = path ? path : "";
        }
        return false;
    };
    // An object that is already open is refused, since replacing m_hFile would leak the
    // descriptor.
    if (m_hFile != hFileNull || !path)
        return fail(EINVAL);
    // Non-blocking, so that a named pipe without a writer is refused below instead of
    // holding up the open; reads of a regular file are not affected by the flag.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(errno);
    struct stat st;
    // Only a regular file can be an archive; a directory or a pipe cannot be read at
    // arbitrary positions.
    int err = fstat(fd, &st) != 0    ? errno
              : S_ISDIR(st.st_mode)  ? EISDIR
              : !S_ISREG(st.st_mode) ? EINVAL
                                     : 0;
    if (err != 0) {
        ::close(fd);
        // `err` was saved before the close above, and fail puts it back into errno, so the real
        // cause is what the caller sees.
        return fail(err);
    }
    // One allocation holds both windows. It outlives Close and is reused by a later Open; the
    // destructor frees it.
    if (!buf_) {
        buf_ = static_cast<unsigned char*>(malloc(2 * kBufSize));
        if (!buf_) {
            ::close(fd);
            return fail(ENOMEM);
        }
    }
    char* full = realpath(path, nullptr);
    // If the path cannot be resolved, the name as given still serves for error messages.
    m_strFilePath = full ? full : path;
    free(full);
    m_hFile = fd;
    pos_ = 0;
    for (int i = 0; i < 2; ++i)
        win_[i] = {buf_ + i * kBufSize, 0, 0};
    return true;
}

// Needs the pieces sorted by `at` and not overlapping, as it tests a single candidate. With pieces
// at 0 (size 100) and 200 (size 50), position 210 is 10 into the second and is found; position 120
// falls back to the first, is past its 100 bytes, and gives null.
const FilePieces::Piece* FilePieces::Holding(uint64_t pos) const {
    // The last piece starting at or before `pos`.
    auto it = std::upper_bound(pieces.begin(), pieces.end(), pos,
                               [](uint64_t p, const Piece& piece) { return p < piece.at; });
    if (it == pieces.begin())
        return nullptr;
    --it;
    return pos - it->at < it->size ? &*it : nullptr;
}

// The map is not copied or freed here, so it must outlive its use; null returns to plain reading.
// The windows are emptied because their bytes were read under the former mapping.
void CFile::MapPieces(FilePieces* pieces) {
    pieces_ = pieces;
    win_[0].len = win_[1].len = 0;
}

uint64_t CFile::GetLength() const {
    if (pieces_)
        return pieces_->length;
    struct stat st;
    if (fstat(m_hFile, &st) != 0)
        CFileException::ThrowOsError(errno, m_strFilePath);
    return static_cast<uint64_t>(st.st_size);
}

uint64_t CFile::Seek(int64_t offset, SeekPosition from) {
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(EBADF, m_strFilePath);
    int64_t base = 0;
    if (from == current)
        base = static_cast<int64_t>(pos_);
    else if (from == end)
        base = static_cast<int64_t>(GetLength());
    // Positions beyond the end are allowed; negative ones and overflow are not.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
        CFileException::ThrowOsError(EINVAL, m_strFilePath);
    // Reached only when both checks pass, so a refused seek, such as -20 from position 10, leaves
    // the position as it was.
    pos_ = static_cast<uint64_t>(base + offset);
    return pos_;
}

// Joins neighbouring pieces into one read. With a piece at 0 (size 100, stored at 500) and one at
// 100 (size 50, stored at 900), 40 bytes from position 80 come as 20 from offset 580 and 20 from
// offset 900.
size_t CFile::PreadPieces(void* buf, size_t count, uint64_t pos) {
    size_t done = 0;
    while (done < count && pos + done < pieces_->length) {
        const FilePieces::Piece* piece = pieces_->Holding(pos + done);
        if (!piece)
            break;
        const uint64_t into = pos + done - piece->at;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, piece->size - into));
        const size_t got = PreadRaw(static_cast<char*>(buf) + done, n, piece->stored + into);
        done += got;
        // The stored bytes ended early; going on would put the next piece's bytes in the wrong
        // place.
        if (got < n)
            break;
    }
    return done;
}

// Checks the whole range before Read copies a byte or moves pos_, so a read that throws for a
// missing piece can be repeated once the piece is there.
void CFile::NeedPieces(uint64_t pos, uint64_t count) {
    // Clips the range to the mapped length: with length 1000, 100 bytes at 950 need pieces up to
    // 1000 only. The max makes the range empty for a start past the end, which is not an error.
    const uint64_t stop = std::min(pos + count, std::max(pos, pieces_->length));
    for (uint64_t at = pos; at < stop;) {
        const FilePieces::Piece* piece = pieces_->Holding(at);
        if (!piece) {
            // Recorded before the throw, so that the handler can tell which position was lacking.
            pieces_->missingAt = at;
            CFileException::ThrowOsError(ENODATA, m_strFilePath);
        }
        at = piece->at + piece->size;
    }
}

size_t CFile::PreadAll(void* buf, size_t count, uint64_t pos) {
    return pieces_ ? PreadPieces(buf, count, pos) : PreadRaw(buf, count, pos);
}

// Repeats short and interrupted reads, so a result below `count` means the end of the file or of
// the offsets that off_t can express.
size_t CFile::PreadRaw(void* buf, size_t count, uint64_t pos) {
    size_t done = 0;
    while (done < count) {
        if (pos + done > static_cast<uint64_t>(INT64_MAX))
            break;
        ssize_t n = ::pread(m_hFile, static_cast<char*>(buf) + done, count - done,
                            static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CFileException::ThrowOsError(errno, m_strFilePath);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

uint32_t CFile::Read(void* buf, uint32_t count) {
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(EBADF, m_strFilePath);
    if (count == 0)
        return 0;
    auto* out = static_cast<unsigned char*>(buf);
    if (pieces_)
        NeedPieces(pos_, count);
    // Served from a window when one holds the whole range.
    for (int i = 0; i < 2; ++i) {
        const Window& w = win_[i];
        // The order of the tests keeps the unsigned subtractions from wrapping. A window at 1000
        // with 500 bytes serves 300 bytes from 1200 exactly, but not 301.
        if (pos_ >= w.pos && pos_ - w.pos <= w.len && w.len - (pos_ - w.pos) >= count) {
            memcpy(out, w.data + (pos_ - w.pos), count);
            pos_ += count;
            recent_ = i;
            return count;
        }
    }
    size_t n;
    // Large reads go straight into the caller's buffer and leave both windows as they are.
    if (count >= kBufSize) {
        n = PreadAll(out, count, pos_);
    } else {
        // Refills the window not used last, so reads that alternate between two areas of the file
        // keep a window for each.
        recent_ = 1 - recent_;
        Window& w = win_[recent_];
        // Emptied first because PreadAll may throw after overwriting part of the data; the old
        // length would then vouch for wrong bytes.
        w.len = 0;
        w.pos = pos_;
        w.len = PreadAll(w.data, kBufSize, pos_);
        // Near the end of the file fewer bytes than asked for are returned, without an exception.
        n = w.len < count ? w.len : count;
        memcpy(out, w.data, n);
    }
    pos_ += n;
    return static_cast<uint32_t>(n);
}

void CFile::Close() {
    if (m_hFile == hFileNull)
        return;
    int fd = m_hFile;
    // Cleared before the close, so that even if this throws the object counts as closed and the
    // destructor does not close the same number again.
    m_hFile = hFileNull;
    win_[0].len = win_[1].len = 0;
    if (::close(fd) != 0 && errno != EINTR)
        CFileException::ThrowOsError(errno, m_strFilePath);
}
