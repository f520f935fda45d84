// The full check's side of the verify benchmark (driven by bench.py):
//   verifybench gen DIR MB        writes DIR/list.txt and the files under DIR/install
//   verifybench evict DIR         drops the files' pages from this machine's page cache
//   verifybench verify DIR N      the launcher's full check on N threads, against the list
//   verifybench read DIR N        the same files read as the check reads them (64 KB
//                                 reads, N threads), without hashing: what the disk gives
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "repair/installrecord.h"
#include "repair/verify.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"

namespace fs = std::filesystem;

namespace {

// Ends the process with status 1 from any depth, so the functions below need no error path of
// their own; status 2 is left for bad usage.
[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "verifybench: %s\n", why.c_str());
    std::exit(1);
}

struct Listed {
    std::string name;  // '_' between directories, as a manifest names files
    uint64_t size;
    std::string sha;
};

// Reads whitespace-separated triples, so a name cannot hold a space. Reading stops at the first
// triple that does not parse.
std::vector<Listed> ReadList(const std::string& dir) {
    std::ifstream in(dir + "/list.txt");
    std::vector<Listed> out;
    Listed l;
    while (in >> l.name >> l.size >> l.sha)
        out.push_back(l);
    // A list that could not be opened also ends here, because its first extraction fails.
    if (out.empty())
        Die("no list in " + dir);
    return out;
}

// Half the bytes in a few large files (textures, sound banks), half in many small
// ones (a game's scripts and icons).
int Generate(const std::string& dir, uint64_t mb) {
    // Shifting by 19 rather than 20 halves the megabytes while turning them into bytes: 1024 gives
    // 512 MB for each half, which is 8 big files and 2048 small ones.
    const uint64_t half = mb << 19;
    std::vector<std::pair<std::string, uint64_t>> files;
    const uint64_t big = 64 << 20, small = 256 << 10;
    // Counts round up to whole files: for 100 MB, half is 50 MB, which still takes one 64 MB file.
    for (uint64_t i = 0; i * big < half; ++i)
        files.emplace_back("big_b" + std::to_string(i) + ".pak", big);
    // At most 128 small files share a directory; file 400 is listed as d3_f400.dat and stored as
    // d3/f400.dat.
    for (uint64_t i = 0; i * small < half; ++i)
        files.emplace_back("d" + std::to_string(i / 128) + "_f" + std::to_string(i) + ".dat",
                           small);
    // Opened before any directory is created, so dir itself must already exist.
    std::ofstream list(dir + "/list.txt");
    // The fixed seed makes every run with the same size produce the same bytes and hashes.
    std::mt19937_64 rng(7);
    // 8192 words of 8 bytes make a 64 KB block, and both file sizes are whole multiples of it.
    std::vector<uint64_t> block(8192);
    for (const auto& [name, size] : files) {
        std::string relative = name;
        for (char& c : relative)
            c = c == '_' ? '/' : c;
        const std::string path = dir + "/install/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        trust::Sha256 hash;
        for (uint64_t done = 0; done < size;) {
            for (uint64_t& w : block)
                w = rng();
            const size_t n = std::min<uint64_t>(size - done, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            hash.Update(block.data(), n);
            done += n;
        }
        auto digest = hash.Final();
        if (!digest || !out)
            Die("cannot write " + path);
        list << name << " " << size << " " << trust::ToHex(*digest) << "\n";
    }
    sync();
    std::printf("%zu files, %llu MB\n", files.size(), static_cast<unsigned long long>(mb));
    return 0;
}

int Evict(const std::string& dir) {
    // POSIX_FADV_DONTNEED does not drop dirty pages, so they have to be written out first.
    sync();
    for (const auto& e : fs::recursive_directory_iterator(dir + "/install")) {
        if (!e.is_regular_file())
            continue;
        const int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        // A length of 0 means up to the end of the file. The call returns its error number instead
        // of setting errno.
        if (fd < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
            Die("cannot evict " + e.path().string());
        close(fd);
    }
    return 0;
}

// Builds the list in memory from list.txt, then times only the call to repair::Verify. The list is
// read before chdir because a relative dir would no longer resolve afterwards.
int Verify(const std::string& dir, unsigned threads) {
    trust::SignedList list;
    for (const Listed& l : ReadList(dir)) {
        auto sha = trust::DigestFromHex(l.sha);
        if (!sha)
            Die("bad hash in the list");
        list.files.push_back({l.name, l.size, *sha, {}});
    }
    if (chdir((dir + "/install").c_str()) != 0)
        Die("cannot enter " + dir + "/install");
    repair::InstallRecord record;
    if (!record.Open())
        Die("cannot open the record");
    repair::VerifyOptions options;
    options.depth = repair::Depth::kFull;
    options.threads = threads;
    options.list = &list;
    const auto start = std::chrono::steady_clock::now();
    auto report = repair::Verify(record, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report)
        Die(report.error().Message());
    // Problems found in the files end the run without a timing line.
    if (!report->sound())
        Die(report->problems[0].Describe());
    // Seconds, files and bytes come in the same order as in Read, so the two results can be set
    // side by side.
    std::printf("%.3f %zu %llu\n", seconds, report->hashed,
                static_cast<unsigned long long>(report->bytesHashed));
    return 0;
}

// The threads share one counter instead of fixed portions, so a thread that drew small files goes
// on to take more.
int Read(const std::string& dir, unsigned threads) {
    const std::vector<Listed> files = ReadList(dir);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> total{0};
    auto work = [&] {
        std::vector<char> buf(64 * 1024);
        // fetch_add hands each index to exactly one thread. A thread stops when its index is past
        // the end, so the counter finishes above files.size().
        for (size_t k; (k = next.fetch_add(1)) < files.size();) {
            std::string relative = files[k].name;
            for (char& c : relative)
                c = c == '_' ? '/' : c;
            const int fd = open((dir + "/install/" + relative).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                Die("cannot open " + relative);
            for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
                total += static_cast<uint64_t>(n);
            close(fd);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    {
        // The calling thread is a worker too, so 4 threads start 3 others, and 0 or 1 starts none.
        // The jthread destructors join at the closing brace, which keeps the clock from being read
        // before the last file is done.
        std::vector<std::jthread> others;
        for (unsigned i = 1; i < threads; ++i)
            others.emplace_back(work);
        work();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %zu %llu\n", seconds, files.size(),
                static_cast<unsigned long long>(total.load()));
    return 0;
}

}  // namespace

// Both the word and the argument count must match, otherwise the usage text is printed.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "gen") == 0)
        return Generate(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 3 && std::strcmp(argv[1], "evict") == 0)
        return Evict(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "verify") == 0)
        return Verify(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    if (argc == 4 && std::strcmp(argv[1], "read") == 0)
        return Read(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    std::fprintf(stderr, "usage: verifybench gen DIR MB | evict DIR | verify|read DIR THREADS\n");
    return 2;
}
