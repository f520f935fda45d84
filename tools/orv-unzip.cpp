// orv-unzip: the launcher's ZIP reader as a command, for operators who check a
// patch archive before publishing it.
//
//   orv-unzip -l ARCHIVE         list the entries
//   orv-unzip -t ARCHIVE         read every entry and check its CRC-32
//   orv-unzip -d DIR ARCHIVE     extract under DIR
//
// Exit status 0 on success; otherwise one line on standard error naming the
// archive, the entry and the cause.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "unzip/unzipfile.h"

namespace {

// Large pieces keep the per-call overhead small against inflate itself.
constexpr uint32_t kPiece = 1 << 20;

const char* g_archive = "";
std::string g_entry;  // the entry being worked on, empty before the first

// Entry names are arbitrary bytes: keep the message on one readable line.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int Fail(const std::string& what) {
    if (g_entry.empty())
        fprintf(stderr, "orv-unzip: %s: %s\n", Printable(g_archive).c_str(), what.c_str());
    else
        fprintf(stderr, "orv-unzip: %s: %s: %s\n", Printable(g_archive).c_str(),
                Printable(g_entry).c_str(), what.c_str());
    return 1;
}

// Moves to the next entry; a failure there is reported against the header's number,
// since its name was never read.
bool Next(CUnzipFile& zip) {
    g_entry = "central directory header " + std::to_string(zip.state.nEntryIndex + 2);
    return zip.GoNextEntry();
}

int Usage() {
    fprintf(stderr,
            "usage: orv-unzip -l ARCHIVE\n"
            "       orv-unzip -t ARCHIVE\n"
            "       orv-unzip -d DIR ARCHIVE\n");
    return 2;
}

std::string EntryName(CUnzipFile& zip, ZipEntryInfo& info) {
    std::vector<char> name(65536);
    zip.GetEntryInfo(&info, name.data(), static_cast<uint32_t>(name.size()));
    return std::string(name.data(), info.nNameLength);
}

const char* MethodName(uint32_t method, char* buf, size_t size) {
    if (method == 0)
        return "stored";
    if (method == 8)
        return "deflated";
    snprintf(buf, size, "method%" PRIu32, method);
    return buf;
}

// Why a name must not be written under DIR; nullptr when it may.
const char* UnsafeName(const std::string& name) {
    if (name.empty())
        return "empty name";
    if (name.find('\0') != std::string::npos)
        return "NUL in name";
    if (name[0] == '/' || name[0] == '\\')
        return "absolute name";
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "drive letter in name";
    // Archives made on Windows may separate with backslashes: '..' counts either way.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return "'..' in name";
        start = end + 1;
    }
    return nullptr;
}

// Reads the open entry to its end, handing each piece to `sink`; CloseEntry checks
// the CRC-32.
template <class Sink>
bool Drain(CUnzipFile& zip, std::vector<char>& buf, Sink sink) {
    zip.OpenEntry();
    for (;;) {
        int n = zip.ReadEntry(buf.data(), static_cast<uint32_t>(buf.size()));
        if (n > 0 && !sink(buf.data(), static_cast<size_t>(n)))
            return false;
        if (static_cast<size_t>(n) < buf.size())
            break;
    }
    zip.CloseEntry();
    return true;
}

int List(CUnzipFile& zip) {
    g_entry = "central directory header 1";
    zip.GoFirstEntry();
    do {
        ZipEntryInfo info;
        std::string name = EntryName(zip, info);
        g_entry = name.empty() ? "(empty name)" : name;
        char method[32];
        char when[32] = "-";
        time_t t = static_cast<time_t>(info.timeModified);
        struct tm lt;
        if (localtime_r(&t, &lt))
            strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);
        printf("%s\t%" PRIu32 "\t%" PRIu32 "\t%s\t%08" PRIx32 "\t%s\n", Printable(name).c_str(),
               info.nUncompressedSize, info.nCompressedSize,
               MethodName(info.nMethod, method, sizeof method), info.nCrc, when);
    } while (Next(zip));
    return 0;
}

int Test(CUnzipFile& zip) {
    std::vector<char> buf(kPiece);
    unsigned count = 0;
    g_entry = "central directory header 1";
    zip.GoFirstEntry();
    do {
        ZipEntryInfo info;
        g_entry = EntryName(zip, info);
        if (g_entry.empty())
            g_entry = "(empty name)";
        Drain(zip, buf, [](const char*, size_t) { return true; });
        ++count;
    } while (Next(zip));
    g_entry.clear();
    printf("%s: %u entries, no errors\n", Printable(g_archive).c_str(), count);
    return 0;
}

int Extract(CUnzipFile& zip, const std::string& dir) {
    std::vector<char> buf(kPiece);
    if (!platform::MakeDirs(dir))
        return Fail("cannot create " + dir + ": " + strerror(errno));
    g_entry = "central directory header 1";
    zip.GoFirstEntry();
    do {
        ZipEntryInfo info;
        std::string name = EntryName(zip, info);
        g_entry = name.empty() ? "(empty name)" : name;
        if (const char* why = UnsafeName(name))
            return Fail(std::string("refused: ") + why);
        std::string target = dir + "/" + name;
        if (name.back() == '/' || name.back() == '\\') {
            if (!platform::MakeDirs(target))
                return Fail("cannot create directory: " + std::string(strerror(errno)));
            continue;
        }
        size_t slash = target.rfind('/');
        if (!platform::MakeDirs(target.substr(0, slash)))
            return Fail("cannot create directory: " + std::string(strerror(errno)));
        platform::AtomicFile out;
        if (!out.Open(target))
            return Fail("cannot create " + target + ": " + strerror(errno));
        if (!Drain(zip, buf, [&](const char* p, size_t n) { return out.Write(p, n); }))
            return Fail("cannot write " + target + ": " + strerror(errno));
        // Not durable: an fsync per file would make extraction many times slower,
        // and a crash still leaves every file old or complete, never torn.
        if (!out.Commit(false))
            return Fail("cannot write " + target + ": " + strerror(errno));
    } while (Next(zip));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc >= 2 ? argv[1] : "";
    std::string dir;
    if ((mode == "-l" || mode == "-t") && argc == 3) {
        g_archive = argv[2];
    } else if (mode == "-d" && argc == 4) {
        dir = argv[2];
        g_archive = argv[3];
    } else {
        return Usage();
    }
    try {
        CUnzipFile zip(g_archive);
        if (!zip.bOpened)
            return Fail(std::string("cannot open: ") + strerror(errno));
        int rc = mode == "-l" ? List(zip) : mode == "-t" ? Test(zip) : Extract(zip, dir);
        if (rc == 0) {
            g_entry.clear();
            zip.CloseArchive();
        }
        return rc;
    } catch (CZipException* e) {
        int rc = Fail(ZipCauseName(e->nCause));
        e->Delete();
        return rc;
    } catch (CFileException* e) {
        int rc = Fail(std::string("read error: ") + strerror(e->m_lOsError));
        e->Delete();
        return rc;
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    }
}
