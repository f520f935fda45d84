// orv-unzip: the launcher's ZIP reader as a command, for operators who check a
// patch archive before publishing it.
//
//   orv-unzip -l ARCHIVE              list the entries
//   orv-unzip -t ARCHIVE              read every entry and check its CRC-32
//   orv-unzip [-j N] -d DIR ARCHIVE   extract under DIR, N entries at a time
//
// Exit status 0 on success; otherwise one line on standard error naming the
// archive, the entry and the cause.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "unzip/unzipfile.h"

namespace {

// Pieces large enough that the per-call cost vanishes against inflate, small enough
// that CRC-32 and write() still find the bytes in the L2 cache.
constexpr uint32_t kPiece = 1 << 18;

std::string g_archive;

// Entry names are arbitrary bytes: keep the message on one readable line.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The one line that reports a failure; `entry` empty when no entry is concerned.
std::string FailureLine(const std::string& entry, const std::string& what) {
    std::string line = "orv-unzip: " + Printable(g_archive) + ": ";
    if (!entry.empty())
        line += Printable(entry) + ": ";
    return line + what;
}

std::string HeaderLabel(uint32_t index) {
    return "central directory header " + std::to_string(index + 1);
}

std::string Describe(CZipException* e) {
    std::string s = ZipCauseName(e->nCause);
    e->Delete();
    return s;
}

std::string Describe(CFileException* e) {
    std::string s = std::string("read error: ") + strerror(e->m_lOsError);
    e->Delete();
    return s;
}

// Runs `op`; on failure returns false with the cause in `what`.
template <class Op>
bool Guard(Op op, std::string& what) {
    try {
        op();
        return true;
    } catch (CZipException* e) {
        what = Describe(e);
    } catch (CFileException* e) {
        what = Describe(e);
    } catch (const std::bad_alloc&) {
        what = "out of memory";
    }
    return false;
}

std::string EntryName(CUnzipFile& zip, ZipEntryInfo& info) {
    // Sized by the header that GoFirstEntry or GoNextEntry has read.
    std::string name(zip.state.info.nNameLength, '\0');
    zip.GetEntryInfo(&info, name.data(), static_cast<uint32_t>(name.size()));
    return name;
}

int Report(const std::string& entry, const std::string& what) {
    fprintf(stderr, "%s\n", FailureLine(entry, what).c_str());
    return 1;
}

// Walks the central directory from the first entry and hands each entry's record and
// name to `visit`. `entry` follows the walk, so that a failure names the header or
// entry concerned. False when the reader fails (the cause in `what`) or when `visit`
// returns false (it fills `what` itself).
template <class Visit>
bool ForEachEntry(CUnzipFile& zip, std::string& entry, std::string& what, Visit visit) {
    bool stopped = false;
    entry = HeaderLabel(0);
    bool ok = Guard(
        [&] {
            zip.GoFirstEntry();
            do {
                ZipEntryInfo info;
                std::string name = EntryName(zip, info);
                entry = name.empty() ? "(empty name)" : name;
                if (!visit(info, name)) {
                    stopped = true;
                    return;
                }
                entry = HeaderLabel(zip.state.nEntryIndex + 1);
            } while (zip.GoNextEntry());
            entry.clear();
        },
        what);
    return ok && !stopped;
}

// Reads the open entry to its end, handing each piece to `sink`; CloseEntry checks
// the CRC-32. False when the sink fails.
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
    std::string entry, what;
    bool ok = ForEachEntry(zip, entry, what, [](const ZipEntryInfo& info, const std::string& name) {
        char method[32] = "stored";
        if (info.nMethod == 8)
            snprintf(method, sizeof method, "deflated");
        else if (info.nMethod != 0)
            snprintf(method, sizeof method, "method%" PRIu32, info.nMethod);
        char when[32] = "-";
        time_t t = static_cast<time_t>(info.timeModified);
        struct tm lt;
        if (localtime_r(&t, &lt))
            strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);
        printf("%s\t%" PRIu32 "\t%" PRIu32 "\t%s\t%08" PRIx32 "\t%s\n", Printable(name).c_str(),
               info.nUncompressedSize, info.nCompressedSize, method, info.nCrc, when);
        return true;
    });
    if (!ok || !Guard([&] { zip.CloseArchive(); }, what))
        return Report(entry, what);
    return 0;
}

int Test(CUnzipFile& zip) {
    std::vector<char> buf(kPiece);
    unsigned count = 0;
    std::string entry, what;
    bool ok = ForEachEntry(zip, entry, what, [&](const ZipEntryInfo&, const std::string&) {
        Drain(zip, buf, [](const char*, size_t) { return true; });
        ++count;
        return true;
    });
    if (!ok || !Guard([&] { zip.CloseArchive(); }, what))
        return Report(entry, what);
    printf("%s: %u entries, no errors\n", Printable(g_archive).c_str(), count);
    return 0;
}

// The parts of `name` between the separators in `seps`, empty ones included.
std::vector<std::string_view> Components(const std::string& name, const char* seps) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(seps, start);
        if (end == std::string::npos)
            end = name.size();
        parts.emplace_back(name.data() + start, end - start);
        start = end + 1;
    }
    return parts;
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
    for (std::string_view part : Components(name, "/\\")) {
        if (part == "..")
            return "'..' in name";
    }
    return nullptr;
}

// The file a safe name stands for, relative to DIR: "a//b" and "./a/b" are "a/b".
std::string PathOf(const std::string& name) {
    std::string path;
    for (std::string_view part : Components(name, "/")) {
        if (part.empty() || part == ".")
            continue;
        if (!path.empty())
            path += '/';
        path += part;
    }
    return path;
}

struct Job {
    std::string name;  // as stored, for messages
    std::string path;  // relative to DIR
    std::string temp;  // relative to DIR; written first, renamed to `path`
    bool write;        // false: a directory, or a file that a later entry of the same path replaces
};

// Extraction shares one failure slot among the workers; the first failure wins and
// stops the others.
class Extraction {
  public:
    Extraction(std::string dir, std::vector<Job> jobs)
        : dir_(std::move(dir)), jobs_(std::move(jobs)) {}

    void Worker() {
        std::string what;
        std::string entry;
        std::vector<char> buf(kPiece);
        bool ok = Guard(
            [&] {
                CUnzipFile zip(g_archive.c_str());
                if (!zip.bOpened)
                    throw new CFileException(CFileException::generic, errno, g_archive);
                uint32_t at = 0;  // the reader's current entry
                for (;;) {
                    uint32_t k = next_.fetch_add(1);
                    if (k >= jobs_.size() || failed_.load())
                        break;
                    entry = HeaderLabel(at + 1);
                    while (at < k) {
                        // Fewer entries than the first pass saw: the file was replaced.
                        if (!zip.GoNextEntry()) {
                            Fail(entry, "archive changed while it was extracted");
                            return;
                        }
                        ++at;
                    }
                    entry = jobs_[k].name;
                    if (!Extract(zip, jobs_[k], buf, what)) {
                        Fail(entry, what);
                        return;
                    }
                }
                entry.clear();
                zip.CloseArchive();
            },
            what);
        if (!ok)
            Fail(entry, what);
    }

    bool failed() const { return failed_.load(); }
    const std::string& failure() const { return failure_; }

  private:
    bool Extract(CUnzipFile& zip, const Job& job, std::vector<char>& buf, std::string& what) {
        if (!job.write) {
            // Still read: a damaged entry fails the run even when it is not written.
            Drain(zip, buf, [](const char*, size_t) { return true; });
            return true;
        }
        std::string target = dir_ + "/" + job.path;
        std::string temp = dir_ + "/" + job.temp;
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            what = "cannot create " + temp + ": " + strerror(errno);
            return false;
        }
        int err = 0;
        bool done = false;
        try {
            done = Drain(zip, buf, [&](const char* p, size_t n) {
                while (n > 0) {
                    ssize_t w = write(fd, p, n);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        err = w < 0 ? errno : EIO;
                        return false;
                    }
                    p += w;
                    n -= static_cast<size_t>(w);
                }
                return true;
            });
        } catch (...) {
            close(fd);
            unlink(temp.c_str());
            throw;
        }
        // Not synced: an fsync per file would make extraction many times slower, and
        // a crash still leaves every target either absent, old or complete.
        if (close(fd) != 0 && done) {
            err = errno;
            done = false;
        }
        // Renamed into place only now that CloseEntry has checked the CRC-32.
        if (done && rename(temp.c_str(), target.c_str()) != 0) {
            err = errno;
            done = false;
        }
        if (!done) {
            unlink(temp.c_str());
            what = "cannot write " + target + ": " + strerror(err);
        }
        return done;
    }

    void Fail(const std::string& entry, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_.exchange(true))
            failure_ = FailureLine(entry, what);
    }

    std::string dir_;
    std::vector<Job> jobs_;
    std::atomic<uint32_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::string failure_;
};

// Why a directory could not be made: EEXIST there means that something other than a
// directory is in the way.
const char* DirError() {
    return strerror(errno == EEXIST ? ENOTDIR : errno);
}

bool MakeDir(const std::string& path, std::string& what) {
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    struct stat st;
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    what = "cannot create directory " + path + ": " + DirError();
    return false;
}

int ExtractAll(CUnzipFile& zip, const std::string& dir, unsigned threads) {
    // First pass: every name is checked and every directory made before any file is
    // written, so that an unsafe name leaves nothing behind.
    std::vector<Job> jobs;
    std::set<std::string> dirs;
    std::map<std::string, size_t> lastOf;  // path of a file -> its last job
    std::string entry, what;
    bool ok = ForEachEntry(zip, entry, what, [&](const ZipEntryInfo&, const std::string& name) {
        const char* why = UnsafeName(name);
        std::string path = PathOf(name);
        bool isDir = name.back() == '/' || name.back() == '\\';
        if (!why && path.empty() && !isDir)
            why = "no file name";
        if (why) {
            what = std::string("refused: ") + why;
            return false;
        }
        for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1))
            dirs.insert(path.substr(0, s));
        if (name.back() == '/')
            dirs.insert(path);
        if (!isDir) {
            // Parallel workers must never write one file twice at once.
            auto [it, fresh] = lastOf.emplace(path, jobs.size());
            if (!fresh) {
                jobs[it->second].write = false;
                it->second = jobs.size();
            }
        }
        jobs.push_back({name, path, "", !isDir});
        return true;
    });
    if (!ok)
        return Report(entry, what);
    // A temporary name that no entry uses: renaming one entry into place must not
    // replace another's temporary file, nor writing a temporary file an extracted one.
    for (Job& job : jobs) {
        if (!job.write)
            continue;
        job.temp = platform::AtomicFile::TempNameFor(job.path);
        while (lastOf.count(job.temp) || dirs.count(job.temp))
            job.temp += '~';
    }
    if (!platform::MakeDirs(dir))
        return Report("", "cannot create " + dir + ": " + DirError());
    // Sorted, so that a parent comes before its children.
    for (const std::string& d : dirs) {
        if (!d.empty() && !MakeDir(dir + "/" + d, what))
            return Report(d + "/", what);
    }
    zip.CloseArchive();

    // Workers with a reader each take the next entry in turn.
    Extraction run(dir, std::move(jobs));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i)
        workers.emplace_back([&run] { run.Worker(); });
    run.Worker();
    for (auto& w : workers)
        w.join();
    if (run.failed()) {
        fprintf(stderr, "%s\n", run.failure().c_str());
        return 1;
    }
    return 0;
}

int Usage() {
    fprintf(stderr,
            "usage: orv-unzip -l ARCHIVE\n"
            "       orv-unzip -t ARCHIVE\n"
            "       orv-unzip [-j N] -d DIR ARCHIVE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The reader converts every header's DOS stamp with mktime. With TZ unset, glibc
    // checks /etc/localtime for changes at each call; naming the same zone once
    // saves a system call per header.
    if (!getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned threads = std::thread::hardware_concurrency();
    threads = threads == 0 ? 1 : threads > 4 ? 4 : threads;
    if (args.size() >= 2 && args[0] == "-j") {
        char* end = nullptr;
        long n = strtol(args[1].c_str(), &end, 10);
        if (*end != '\0' || n < 1 || n > 64)
            return Usage();
        threads = static_cast<unsigned>(n);
        args.erase(args.begin(), args.begin() + 2);
        if (args.empty() || args[0] != "-d")
            return Usage();
    }
    std::string mode = args.empty() ? "" : args[0];
    std::string dir;
    if ((mode == "-l" || mode == "-t") && args.size() == 2) {
        g_archive = args[1];
    } else if (mode == "-d" && args.size() == 3) {
        dir = args[1];
        g_archive = args[2];
    } else {
        return Usage();
    }
    int rc = 1;
    std::string what;
    bool ok = Guard(
        [&] {
            CUnzipFile zip(g_archive.c_str());
            if (!zip.bOpened) {
                what = std::string("cannot open: ") + strerror(errno);
                return;
            }
            rc = mode == "-l"   ? List(zip)
                 : mode == "-t" ? Test(zip)
                                : ExtractAll(zip, dir, threads);
        },
        what);
    if (!ok || !what.empty())
        return Report("", what);
    return rc;
}
