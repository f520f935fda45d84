// Signed patch sets end to end: an operator signs with orv-publish, nginx serves the
// set, orv-patch updates an installation that trusts the operator's key. Then each
// attack on the served set (or on what the installation has seen) must be refused
// before the attacked bytes land, with the version unchanged and its own text.
//
// ORV_PATCH_UNDER_TEST in the environment replaces the orv-patch that is run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/unzip/zipfixture.h"
#include "tests/update/listrewrite.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"
#include "transfer/keptcopy.h"

namespace {

namespace fs = std::filesystem;
using update_test::InstalledTree;
using update_test::RunTool;
using update_test::ServerProcess;
using update_test::ToolResult;
using TempDir = update_test::ScratchDir;
using update_test::RecordedVersion;
using Tree = std::map<std::string, std::string>;

std::string OrvPatch() {
    const char* other = std::getenv("ORV_PATCH_UNDER_TEST");
    return other && *other ? other : ORV_PATCH_TOOL;
}

ToolResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORV_PUBLISH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

const std::string kArchive = "data_ui_pack.zip";
const std::string kPlain = "sound_bells.txt";

std::string ArchiveBytes() {
    zipfixture::Archive a;
    a.entries.push_back({.name = "ui_a.bmp", .data = zipfixture::Pattern(20000, 3), .method = 8});
    a.entries.push_back({.name = "readme.txt", .data = "patch 10095\r\n"});
    return zipfixture::Build(a);
}

std::string PlainBytes() {
    std::string s;
    for (int i = 0; i < 200; ++i)
        s += "ding dong " + std::to_string(i) + "\n";
    return s;
}

// Both files belong to one version, so that whichever of them is attacked, no
// version is recorded; the attacked one comes first, so that nothing lands.
void WriteSet(const TempDir& served, bool archiveFirst) {
    served.Write(kArchive, ArchiveBytes());
    served.Write(kPlain, PlainBytes());
    const std::string a = "10095 " + kArchive + "\n", p = "10095 " + kPlain + "\n";
    served.Write("update1.htm", "10050\n" + (archiveFirst ? a + p : p + a));
}

// The tree a run of the set installs over an empty installation.
Tree SetTree() {
    return {{"ui/", ""},
            {"ui/a.bmp", zipfixture::Pattern(20000, 3)},
            {"readme.txt", "patch 10095\r\n"},
            {"sound/", ""},
            {"sound/bells.txt", PlainBytes()}};
}

class Operator {
  public:
    Operator() {
        for (const char* name : {"a", "b"}) {
            const ToolResult r =
                Publish({"keygen", "--secret", keys_.File(std::string(name) + ".key"), "--public",
                         keys_.File(std::string(name) + ".pub")});
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
    std::string Secret(const char* name) const { return keys_.File(std::string(name) + ".key"); }
    std::string PublicLine(const char* name) const {
        return keys_.Read(std::string(name) + ".pub");
    }
    void Sign(const std::string& dir, const char* key = "a",
              const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"sign", "--key", Secret(key)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir);
        const ToolResult r = Publish(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

  private:
    TempDir keys_;
};

std::vector<std::string> PatchRequests(const std::vector<std::string>& requests) {
    std::vector<std::string> patch;
    for (const auto& r : requests) {
        if (r.find("/update1.htm ") == std::string::npos &&
            r.find("/update1.sig ") == std::string::npos)
            patch.push_back(r);
    }
    return patch;
}

TEST(SignedSets, ASignedSetInstallsAndAnUnsignedOneStillDoesWithoutKeys) {
    Operator op;
    for (const bool signedSet : {true, false}) {
        SCOPED_TRACE(signedSet ? "signed, key trusted" : "unsigned, no key");
        TempDir served, inst;
        WriteSet(served, true);
        if (signedSet)
            op.Sign(served.path());
        ServerProcess nginx("nginx", served.path());
        update_test::MakeInstallation(inst.path(), nginx.Url("/"));
        if (signedSet)
            inst.Write("publisher.pub", op.PublicLine("a"));
        const Tree before = InstalledTree(inst.path());

        const ToolResult r = RunTool({OrvPatch(), "--dir", inst.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(RecordedVersion(inst.path()), 10095);
        Tree expected = before;
        for (const auto& [name, bytes] : SetTree())
            expected[name] = bytes;
        Tree got = InstalledTree(inst.path());
        EXPECT_EQ(got.erase("orv-launcher.sig"), signedSet ? 1u : 0u);
        // Kept for the next start's conditional requests once the list is accepted,
        // unless the server's validators are of the last second.
        got.erase(transfer::kKeptManifestFile);
        got.erase(transfer::kKeptListFile);
        got.erase("Config.bin");
        expected.erase("Config.bin");
        EXPECT_EQ(got, expected);
        const bool saysUnverified = r.err.find("not verified") != std::string::npos;
        EXPECT_EQ(saysUnverified, !signedSet) << r.err;
        const auto requests = nginx.Requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /update1.sig HTTP/1.1"),
                  signedSet ? 1 : 0);
    }
}

struct Attack {
    const char* name;
    bool archiveFirst = true;
    // Changes the signed set in `served` (and may run the installation once
    // against another state of the server first, through `seen`).
    std::function<void(const Operator&, const TempDir& served, const std::function<void()>& seen)>
        attack;
    const char* text;     // the box's text, on standard error
    bool beforeAnyPatch;  // refused before any patch file is requested
};

// Flips one byte in the middle of a file: same size, other contents.
void FlipByte(const TempDir& dir, const std::string& name) {
    std::string bytes = dir.Read(name);
    bytes[bytes.size() / 2] ^= 0x20;
    dir.Write(name, bytes);
}

std::vector<Attack> Attacks() {
    const char* notPublished = "A patch file is not the published one.";
    return {
        {"a byte changed in an archive, same size", true,
         [](const Operator&, const TempDir& s, const auto&) { FlipByte(s, kArchive); },
         notPublished, false},
        {"a byte changed in a plain file, same size", false,
         [](const Operator&, const TempDir& s, const auto&) { FlipByte(s, kPlain); }, notPublished,
         false},
        {"a file longer than listed", false,
         [](const Operator&, const TempDir& s, const auto&) {
             s.Write(kPlain, PlainBytes() + std::string(100000, 'x'));
         },
         notPublished, false},
        {"a line added to the manifest, under a list without the manifest's bytes", true,
         [](const Operator& op, const TempDir& s, const auto&) {
             // A list that carries the bytes is its own manifest; an older one is
             // bound to update1.htm as served.
             update_test::RewriteList(s.File("update1.sig"), op.Secret("a"),
                                      update_test::WithoutManifestBytes);
             s.Write("extra.txt", "extra");
             s.Write("update1.htm", s.Read("update1.htm") + "10096 extra.txt\n");
         },
         "The patch list does not match the manifest.(update1.htm)", true},
        {"the list removed", true,
         [](const Operator&, const TempDir& s, const auto&) { fs::remove(s.File("update1.sig")); },
         "Can't get the signed patch list.(update1.sig)", true},
        {"a list signed by another key", true,
         [](const Operator& op, const TempDir& s, const auto&) {
             fs::remove(s.File("update1.sig"));
             fs::remove(s.File("update1.history"));
             op.Sign(s.path(), "b");
         },
         "The patch list is not signed by the game's publisher.(update1.sig)", true},
        {"an expired list", true,
         [](const Operator& op, const TempDir& s, const auto&) {
             // orv-publish refuses to sign one; the key can all the same.
             update_test::RewriteList(s.File("update1.sig"), op.Secret("a"),
                                      [](trust::SignedList& l) { l.expires = 1622505600; });
         },
         "The patch list has expired.(update1.sig)", true},
        {"an older serial after a newer one was seen", true,
         [](const Operator& op, const TempDir& s, const auto& seen) {
             // The attacker keeps serial 1 of the real set; the installation then
             // sees serial 2 of a set that brings nothing, and is served serial 1.
             const std::string manifest = s.Read("update1.htm"), list = s.Read("update1.sig");
             s.Write("update1.htm", "10050\n");
             op.Sign(s.path());
             seen();
             s.Write("update1.htm", manifest);
             s.Write("update1.sig", list);
         },
         "The patch list is older than one this installation has used.(update1.sig)", true},
        {"an equal serial with other contents", true,
         [](const Operator& op, const TempDir& s, const auto& seen) {
             // Serial 1 of a set that brings nothing is seen; then another serial 1.
             TempDir other;
             other.Write("update1.htm", "10050\n");
             op.Sign(other.path());
             const std::string manifest = s.Read("update1.htm"), list = s.Read("update1.sig");
             s.Write("update1.htm", other.Read("update1.htm"));
             s.Write("update1.sig", other.Read("update1.sig"));
             seen();
             s.Write("update1.htm", manifest);
             s.Write("update1.sig", list);
         },
         "The patch list is older than one this installation has used.(update1.sig)", true},
        {"a list from another set (mix and match), without the manifest's bytes", true,
         [](const Operator& op, const TempDir& s, const auto&) {
             TempDir other;
             WriteSet(other, false);  // the same files, listed in another order
             op.Sign(other.path());
             op.Sign(other.path());
             update_test::RewriteList(other.File("update1.sig"), op.Secret("a"),
                                      update_test::WithoutManifestBytes);
             s.Write("update1.sig", other.Read("update1.sig"));
         },
         "The patch list does not match the manifest.(update1.htm)", true},
    };
}

TEST(SignedSets, EachAttackIsRefusedWithNothingInstalled) {
    Operator op;
    for (const Attack& a : Attacks()) {
        SCOPED_TRACE(a.name);
        TempDir served, inst;
        WriteSet(served, a.archiveFirst);
        op.Sign(served.path());
        ServerProcess nginx("nginx", served.path());
        update_test::MakeInstallation(inst.path(), nginx.Url("/"));
        inst.Write("publisher.pub", op.PublicLine("a"));
        const auto seen = [&] {
            const ToolResult r = RunTool({OrvPatch(), "--dir", inst.path()});
            EXPECT_EQ(r.status, 0) << r.err;
        };
        a.attack(op, served, seen);
        // A list that passed every check is kept, whatever a file then does.
        const auto tree = [&] {
            Tree t = InstalledTree(inst.path());
            if (!a.beforeAnyPatch) {
                t.erase("orv-launcher.sig");
                t.erase(transfer::kKeptManifestFile);
                t.erase(transfer::kKeptListFile);
            }
            return t;
        };
        const Tree before = tree();
        const size_t requestsBefore = nginx.Requests().size();

        const ToolResult r = RunTool({OrvPatch(), "--dir", inst.path()});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(a.text), std::string::npos) << r.err;
        EXPECT_EQ(RecordedVersion(inst.path()), 10094);
        EXPECT_EQ(tree(), before);

        auto requests = nginx.Requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<long>(requestsBefore));
        const auto patch = PatchRequests(requests);
        if (a.beforeAnyPatch) {
            EXPECT_TRUE(patch.empty()) << patch.front();
        } else {
            // The attacked file was asked for twice, the second time past any cache,
            // and the run stopped at it; a file fetched ahead of the worker may have
            // been asked for too, but nothing was put in place (the tree above).
            const std::string first = a.archiveFirst ? kArchive : kPlain;
            EXPECT_EQ(std::count(patch.begin(), patch.end(), "GET /" + first + " HTTP/1.1"), 2)
                << ::testing::PrintToString(patch);
        }
    }
}

// With a key the list is a start's first request: a server out of reach is still
// told as one, not as a missing list.
TEST(SignedSets, AServerOutOfReachIsToldAsOne) {
    Operator op;
    TempDir inst;
    update_test::MakeInstallation(inst.path(), "http://127.0.0.1:1/");
    inst.Write("publisher.pub", op.PublicLine("a"));
    const ToolResult r = RunTool({OrvPatch(), "--dir", inst.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
    EXPECT_EQ(RecordedVersion(inst.path()), 10094);
}

}  // namespace
