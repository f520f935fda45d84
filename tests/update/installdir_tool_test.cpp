// orv-patch on the directory it is given, as an operator sets one up: the base
// URL of its Settings.txt and a directory that does not hold the game.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"

namespace {

namespace fs = std::filesystem;
using update_test::RunTool;
using update_test::ScratchDir;
using update_test::ServerProcess;

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A base URL written without its last '/' names the same folder as with it: the
// manifest and the files are asked for inside it.
TEST(InstallDirTool, ABaseUrlWithoutItsLastSlashNamesItsFolder) {
    ScratchDir served, inst;
    served.Write("update_regular6/update1.htm", "10050\n10095 a.txt\n");
    served.Write("update_regular6/a.txt", "a");
    ServerProcess server("nginx", served.path());
    update_test::MakeInstallation(inst.path(), server.Url("/update_regular6"));

    const auto r = RunTool({ORV_PATCH_TOOL, "--dir", inst.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> requests = server.Requests();
    EXPECT_TRUE(Has(requests, "GET /update_regular6/update1.htm HTTP/1.1"));
    EXPECT_TRUE(Has(requests, "GET /update_regular6/a.txt HTTP/1.1"));
    EXPECT_EQ(inst.Read("a.txt"), "a");
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10095);
}

// A directory with neither Settings.txt nor ORV.EXE is no installation: the run says
// so and where it looked, fails, and leaves nothing there but the log's line; with
// either file (in any case) it goes on to the update server as before.
TEST(InstallDirTool, ADirectoryWithoutTheGameIsNamedAndLeftAlone) {
    // Requests for the built-in server go to this one, as to a proxy.
    ScratchDir nothingServed;
    ServerProcess proxy("nginx", nothingServed.path());
    testing_support::ScopedEnv viaProxy("http_proxy", proxy.Url("").c_str());
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> args;
        bool refused;
    } cases[] = {
        {"an update in an empty directory", {}, {}, true},
        {"--verify in an empty directory", {}, {"--verify"}, true},
        {"--repair beside files of another program", {"readme.txt"}, {"--repair"}, true},
        {"an update beside the game", {"orv.exe"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir inst;
        for (const std::string& file : c.files)
            inst.Write(file, "x");
        std::vector<std::string> argv{ORV_PATCH_TOOL, "--dir", inst.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const size_t asked = proxy.Requests().size();

        const auto r = RunTool(argv, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 1) << r.err;
        const bool named =
            r.err.find("The game's files are not here.\nneither Settings.txt nor ORV.EXE is in " +
                       inst.path() + "\n") != std::string::npos;
        EXPECT_EQ(named, c.refused) << r.err;
        if (c.refused) {
            std::vector<std::string> left = c.files;
            left.push_back("orv-launcher.log");
            std::sort(left.begin(), left.end());
            EXPECT_EQ(Names(inst.path()), left);
            EXPECT_EQ(proxy.Requests().size(), asked);
        } else {
            EXPECT_GT(proxy.Requests().size(), asked) << "the update server was not asked";
        }
    }
}

}  // namespace
