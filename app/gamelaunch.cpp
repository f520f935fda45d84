#include "app/gamelaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/gameconfig.h"
#include "platform/fs.h"

extern char** environ;

namespace {

std::vector<std::string> g_arguments;

bool Spawn(const std::string& program, const std::vector<std::string>& args, int& error) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    return error == 0;
}

bool IsWindowsProgram(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char magic[2] = {0, 0};
    const bool mz = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    std::fclose(f);
    return mz;
}

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

void SetLauncherArguments(int argc, char** argv) {
    g_arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& LauncherArguments() {
    return g_arguments;
}

bool RunGame(const std::string& path) {
    std::vector<std::string> args = g_arguments;
    if (args.empty())
        args.push_back(path);
    int error = 0;
    if (Spawn(path, args, error))
        return true;
    if ((error == ENOEXEC || error == EACCES) && IsWindowsProgram(path)) {
        const std::string wine = FindOnPath("wine");
        if (!wine.empty()) {
            // Wine takes the program, then the game's own arguments.
            std::vector<std::string> wineArgs{wine, path};
            wineArgs.insert(wineArgs.end(), args.begin() + 1, args.end());
            return Spawn(wine, wineArgs, error);
        }
    }
    return false;
}

void CopyServerList() {
    char source[32];
    std::snprintf(source, sizeof source, "serverlist.%d", GameConfig.nServerIndex);
    FILE* in = platform::OpenFile(source, "rb");
    if (!in)
        return;
    // The game never sees a half-copied list: the copy replaces it when complete.
    platform::AtomicFile out;
    if (out.Open("serverlist.bin")) {
        char buf[8192];
        size_t n = 0;
        bool ok = true;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
            ok = ok && out.Write(buf, n);
        if (ok && !std::ferror(in))
            out.Commit(false);
    }
    std::fclose(in);
}
