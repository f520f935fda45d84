// Fuzz target: opens an archive made of arbitrary bytes and reads every entry the
// way the patch worker does. Any crash, sanitizer report or broken invariant is a
// bug in the reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "unzip/unzipfile.h"

namespace {

// Output per input is capped so that small deflate bombs keep the fuzzer fast.
constexpr uint64_t kMaxOutput = 4 << 20;

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

// The archive lives in a memory file, reached by path as the reader requires.
const std::string& ArchivePath(const uint8_t* data, size_t size) {
    static int fd = memfd_create("orv-unzip-fuzz", MFD_CLOEXEC);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    Check(fd >= 0, "memfd_create");
    Check(ftruncate(fd, 0) == 0, "ftruncate");
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        Check(n > 0, "pwrite");
        done += static_cast<size_t>(n);
    }
    return path;
}

bool Try(void (*op)(CUnzipFile&, uint64_t&), CUnzipFile& zip, uint64_t& budget) {
    try {
        op(zip, budget);
        return true;
    } catch (CZipException* e) {
        Check(e->nCause >= causeGeneric && e->nCause <= causeCrcMismatch, "cause in range");
        e->Delete();
    }
    return false;
}

void ReadCurrent(CUnzipFile& zip, uint64_t& budget) {
    ZipEntryInfo info;
    char name[64], extra[16], comment[16];
    zip.GetEntryInfo(&info, name, sizeof name, extra, sizeof extra, comment, sizeof comment);
    zip.OpenEntry();
    static char buf[8192];
    uint64_t delivered = 0;
    for (;;) {
        if (budget < sizeof buf)
            return;  // left open: CloseArchive and destruction must cope
        int n = zip.ReadEntry(buf, sizeof buf);
        Check(n >= 0 && static_cast<size_t>(n) <= sizeof buf, "count within the piece");
        delivered += static_cast<uint64_t>(n);
        budget -= static_cast<uint64_t>(n);
        Check(delivered <= info.nUncompressedSize, "no more than declared");
        if (static_cast<size_t>(n) < sizeof buf)
            break;
    }
    Check(delivered == info.nUncompressedSize, "a short count only at the end");
    zip.CloseEntry();
}

void Walk(CUnzipFile& zip, uint64_t& budget) {
    do {
        Try(ReadCurrent, zip, budget);
    } while (zip.GoNextEntry());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = ArchivePath(data, size);
    try {
        CUnzipFile zip(path.c_str());
        Check(zip.bOpened == 1, "the memory file opens");
        uint64_t budget = kMaxOutput;
        Try(Walk, zip, budget);
        Try([](CUnzipFile& z, uint64_t&) { z.CloseArchive(); }, zip, budget);
    } catch (CZipException* e) {
        Check(e->nCause == causeBadArchive, "opening fails only with causeBadArchive");
        e->Delete();
    }
    return 0;
}
