/*
 * Works out where the program lives from the /proc/self/exe link. An override replaces the
 * directory but keeps the executable's own file name; InstallDirectory picks it up through
 * ModuleFileName, while ProgramBaseName ignores it. The mutex guards the override alone.
 */
#include "platform/installdir.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_override;

std::string SelfExe() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink() adds no terminator; its result is the length to cut the buffer to.
    if (n <= 0)
        return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ModuleFileName() {
    std::string exe = SelfExe();
    std::lock_guard lock(g_mutex);
    if (g_override.empty())
        return exe;
    std::string dir = g_override;
    // "/opt/x//" becomes "/opt/x", but a lone "/" stays.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + BaseName(exe);
}

std::string InstallDirectory() {
    std::string exe = ModuleFileName();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return exe.substr(0, slash);
}

void SetInstallDirOverride(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    g_override = dir;
}

std::string ProgramBaseName() {
    std::string base = BaseName(SelfExe());
    size_t dot = base.rfind('.');
    // A leading dot starts no extension: ".tool" stays whole, "tool.bin" becomes "tool".
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    return base;
}

}  // namespace platform
