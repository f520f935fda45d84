/*
 * Runs programs in child processes and builds and inspects the installations they work on.
 * ToolProcess sends a child's output to files in a temporary folder; Wait reaps the child, reads
 * them into a ToolResult, and the destructor removes the folder. MakeInstallation writes the
 * Config.bin whose first two bytes RecordedVersion reads back, and InstalledTree turns a folder
 * into a map that tests can compare whole. OnTmpfs forks so that its mount stays out of the test
 * process.
 */
#include "tests/update/toolrun.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace update_test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    // A file that cannot be opened reads as "", which RecordedVersion turns into -1.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& argv) {
    std::string tmpl = fs::temp_directory_path().string() + "/orv-tool-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // With files instead of pipes, the tool can write any amount while nobody reads, and Wait
        // only has to poll for its end.
        int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Failures at once, as in every test program (tests/support); a test of the
        // retries sets its own waits.
        setenv("ORV_RETRY_WAITS_MS", "none", 0);
        // execv does no PATH search, so argv[0] must be a path. A retry setting already in the
        // environment is kept, because setenv was told not to overwrite.
        execv(args[0], args.data());
        _exit(127);
    }
}

ToolProcess::~ToolProcess() {
    // Wait sets pid_ to -1 once the child is reaped. The test matters: kill with -1 would signal
    // every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

ToolResult ToolProcess::Wait(std::chrono::seconds limit) {
    ToolResult r;
    // The limit counts from the start of the process, not from this call, so time spent between
    // the two is used up already.
    const auto deadline = start_ + limit;
    int st = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &st, WNOHANG);
        if (done == pid_) {
            // A run ended by signal 9 gives 128 + 9 = 137.
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            r.status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    r.out = ReadAll(dir_ + "/out");
    r.err = ReadAll(dir_ + "/err");
    return r;
}

ToolResult RunTool(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    ToolProcess p(argv);
    return p.Wait(limit);
}

ScratchDir::ScratchDir() {
    std::string tmpl = fs::temp_directory_path().string() + "/orv-tool-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(File(name)).parent_path());
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
}

std::string ScratchDir::Read(const std::string& name) const {
    return ReadAll(File(name));
}

std::string OnTmpfs(const std::string& dir, const char* size,
                    const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Ends the child here with _exit, so it never returns into the test or runs the exit
        // handlers it inherited.
        auto say = [&](const std::string& text) {
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        };
        const std::string options = std::string("size=") + size;
        // The new namespace alone is not enough: if "/" is shared, mounts still spread to the
        // parent's namespace, so all of it is made private first. The tmpfs goes away with the
        // child.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            say("no tmpfs");
        // body runs on the child's copy of memory: changes it makes to captured variables are
        // lost, and only the returned string reaches the caller.
        say(body());
    }
    // The read loop ends only when no write end is left open, this one included.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Waiting comes after the reading, since a child with more text than the pipe holds would
    // block in write and never exit.
    waitpid(pid, nullptr, 0);
    return out;
}

int RecordedVersion(const std::string& inst) {
    const std::string cfg = ReadAll(inst + "/Config.bin");
    // Low byte first, as a signed 16-bit number: 6E 27 is 110 + 39 * 256 = 10094. The bytes FF FF
    // also give -1, the same as a file that is too short.
    return cfg.size() < 2 ? -1 : static_cast<int16_t>(uint8_t(cfg[0]) | uint8_t(cfg[1]) << 8);
}

void MakeInstallation(const std::string& dir, const std::string& baseUrl, int version,
                      const std::map<std::string, std::string>& files) {
    std::string config;
    const int fields[16] = {version, 7, 2, 100, 100, 0, 57, 2, 1, 0, 1, 0, 0, 0, 1, 2};
    // Each field takes two bytes, low byte first, so the 16 fields make a file of 32 bytes with
    // the version at its start.
    for (int f : fields) {
        config += static_cast<char>(f & 0xFF);
        config += static_cast<char>((f >> 8) & 0xFF);
    }
    WriteFile(dir + "/Config.bin", config);
    std::string settings = baseUrl + " regular server\r\n";
    for (int i = 2; i <= 12; ++i)
        settings += "line " + std::to_string(i) + "\r\n";
    settings += "Version %d.%d\r\n";
    WriteFile(dir + "/Settings.txt", settings);
    // Written last, so an entry named Config.bin or Settings.txt replaces the generated one.
    for (const auto& [name, bytes] : files)
        WriteFile(dir + "/" + name, bytes);
}

std::map<std::string, std::string> InstalledTree(const std::string& dir) {
    // Matched against the whole relative name, so a file called Config.bin in a subfolder is still
    // listed.
    static const std::set<std::string> kOwn = {
        "Config.bin", "Settings.txt", "Music.txt", "sound.txt", "orv-launcher.log",
        "orv-launcher.log.1", ".orv-launcher.lock", ".orv-preload.lock",
        // The launcher's own records: what it installed, kept download parts, settings.
        ".orv-installed", ".orv-installed.journal", "orv-launcher.ini",
        // Copies of the manifest and the signed list kept for conditional requests.
        ".orv-kept-update1.htm", ".orv-kept-update1.sig"};
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Skipping the folder's entry does not stop the iterator from descending into it, hence
        // the prefix test for its contents.
        if (kOwn.count(rel) || rel == ".orv-parts" || rel.starts_with(".orv-parts/"))
            continue;
        // The slash keeps an empty folder apart from an empty file, as both map to "".
        if (e.is_directory())
            tree[rel + "/"] = "";
        else
            tree[rel] = ReadAll(e.path().string());
    }
    return tree;
}

}  // namespace update_test
