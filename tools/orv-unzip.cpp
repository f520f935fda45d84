// orv-unzip: the launcher's ZIP reader and unpacking as a command, for operators who
// check a patch archive before publishing it.
//
//   orv-unzip [--raw] -l ARCHIVE              list the entries and where each goes
//   orv-unzip [--raw] -t ARCHIVE              check it as the launcher would unpack it
//   orv-unzip [--raw] [-j N] -d DIR ARCHIVE   unpack under DIR, N entries at a time
//
// Without --raw, names follow the launcher's rules ('_' and '\' separate directories,
// names equal but for ASCII case are one file, the last entry of a name wins, unsafe
// names refuse the archive): DIR gets exactly what an installation would. With --raw
// the names are taken as stored. Exit status 0 on success (and for --help and
// --version, on standard output), 1 on failure (one line on standard error naming
// the archive, the entry and the cause), 2 on bad usage.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "unzip/catalog.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "unzip/unzipfile.h"

namespace {

// Pieces large enough that the per-call cost vanishes against inflate, small enough
// that CRC-32 and write() still find the bytes in the L2 cache.
constexpr uint32_t kPiece = 1 << 18;

struct Args {
    std::string mode;  // "-l", "-t" or "-d"
    std::string dir;
    std::string archive;
    unsigned threads = 1;
    bool raw = false;
};

int Fail(const Args& args, const platform::Error& why) {
    std::fprintf(stderr, "orv-unzip: %s: %s\n", platform::Printable(args.archive).c_str(),
                 why.Message().c_str());
    return 1;
}

unzip::NameRule Rule(const Args& args) {
    return args.raw ? unzip::NameRule::kStored : unzip::NameRule::kInstalled;
}

// Where the launcher puts an entry: its path ("dir/" for a directory entry), "-" for
// an entry it skips, "(superseded)" when a later entry names the same file.
std::string InstalledColumn(const unzip::CatalogEntry& e, const Args& args,
                            const std::unordered_map<uint32_t, bool>& written) {
    auto local = unzip::MapEntryName(e.name, Rule(args));
    if (!local)
        return "(refused)";
    if (local->path.empty())
        return "-";
    if (local->directory)
        return local->path + "/";
    auto it = written.find(e.index);
    if (it != written.end() && !it->second)
        return "(superseded)";
    return local->path;
}

int List(const Args& args) {
    std::vector<unzip::CatalogEntry> entries;
    try {
        CUnzipFile zip(args.archive.c_str());
        if (!zip.bOpened)
            return Fail(args, platform::Error::FromErrno(errno, "opening the archive"));
        auto catalog = unzip::ReadCatalog(zip, false);
        if (!catalog)
            return Fail(args, catalog.error());
        entries = std::move(*catalog);
        zip.CloseArchive();
    } catch (CException* e) {
        return Fail(args, unzip::ErrorFromException(e));
    }

    // The names alone decide where entries go: the local headers are not read here.
    std::vector<unzip::PlanEntry> planned;
    for (const unzip::CatalogEntry& e : entries)
        planned.push_back({e.index, e.name, e.headerOffset, 0});
    unzip::PlanOptions options;
    options.rule = Rule(args);
    options.checkLayout = false;
    auto plan = unzip::PlanUnpack(planned, options);
    std::unordered_map<uint32_t, bool> written;  // entry index -> written
    if (plan) {
        for (const unzip::UnpackJob& job : plan->jobs)
            written[job.index] = job.write;
    }

    for (const unzip::CatalogEntry& e : entries) {
        const ZipEntryInfo& info = e.info;
        char method[32] = "stored";
        if (info.nMethod == 8)
            std::snprintf(method, sizeof method, "deflated");
        else if (info.nMethod != 0)
            std::snprintf(method, sizeof method, "method%" PRIu32, info.nMethod);
        char when[32] = "-";
        time_t t = static_cast<time_t>(info.timeModified);
        struct tm lt;
        if (localtime_r(&t, &lt))
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);
        std::string names = platform::Printable(e.name);
        if (!args.raw)
            names += "\t" + platform::Printable(InstalledColumn(e, args, written));
        std::printf("%s\t%" PRIu32 "\t%" PRIu32 "\t%s\t%08" PRIx32 "\t%s\n", names.c_str(),
                    info.nUncompressedSize, info.nCompressedSize, method, info.nCrc, when);
    }
    std::fflush(stdout);
    return plan ? 0 : Fail(args, plan.error());
}

int Unpack(const Args& args) {
    std::string archive = args.archive;
    unzip::RunOptions run;
    run.workers = args.threads;
    run.block = kPiece;
    run.checkOnly = args.mode == "-t";
    if (!run.checkOnly) {
        // DIR stands for the installation directory: names resolve in it as they do
        // there, without regard to case.
        if (auto made = platform::MakeDirectories(args.dir); !made)
            return Fail(args, made.error());
        if (!archive.empty() && archive[0] != '/') {
            std::vector<char> cwd(4096);
            if (!getcwd(cwd.data(), cwd.size()))
                return Fail(args,
                            platform::Error::FromErrno(errno, "finding the current directory"));
            archive = std::string(cwd.data()) + "/" + archive;
        }
        if (chdir(platform::ResolveName(args.dir).c_str()) != 0)
            return Fail(args, platform::Error::FromErrno(errno, "entering " + args.dir));
    }
    unzip::PlanOptions plan;
    plan.rule = Rule(args);
    auto done = unzip::UnpackArchive(archive, plan, run);
    if (!done)
        return Fail(args, done.error());
    if (run.checkOnly)
        std::printf("%s: %zu entries, no errors\n", platform::Printable(args.archive).c_str(),
                    done->entries);
    return 0;
}

constexpr char kUsage[] =
    "usage: orv-unzip [--raw] -l ARCHIVE\n"
    "       orv-unzip [--raw] -t ARCHIVE\n"
    "       orv-unzip [--raw] [-j N] -d DIR ARCHIVE\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The reader converts every header's DOS stamp with mktime. With TZ unset, glibc
    // checks /etc/localtime for changes at each call; naming the same zone once
    // saves a system call per header.
    if (!getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 0);
    std::vector<std::string> rest(argv + 1, argv + argc);
    if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (rest.size() == 1 && rest[0] == "--version") {
        std::printf("orv-unzip %s\n", ORV_VERSION);
        return 0;
    }
    Args args;
    unsigned cores = std::thread::hardware_concurrency();
    args.threads = cores == 0 ? 1 : cores > 4 ? 4 : cores;
    bool threadsGiven = false;
    while (!rest.empty() && (rest[0] == "--raw" || rest[0] == "-j")) {
        if (rest[0] == "--raw") {
            args.raw = true;
            rest.erase(rest.begin());
            continue;
        }
        if (rest.size() < 2)
            return Usage();
        char* end = nullptr;
        long n = std::strtol(rest[1].c_str(), &end, 10);
        if (*end != '\0' || n < 1 || n > 64)
            return Usage();
        args.threads = static_cast<unsigned>(n);
        threadsGiven = true;
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    args.mode = rest.empty() ? "" : rest[0];
    if ((args.mode == "-l" || args.mode == "-t") && rest.size() == 2 && !threadsGiven) {
        args.archive = rest[1];
    } else if (args.mode == "-d" && rest.size() == 3) {
        args.dir = rest[1];
        args.archive = rest[2];
    } else {
        return Usage();
    }
    return args.mode == "-l" ? List(args) : Unpack(args);
}
