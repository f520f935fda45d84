// Writes held beneath the installation: a folder of it that is a link to
// elsewhere is never written through, whichever call writes.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/atomicfile.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchInstallDir;

// Every file below `dir` with its bytes, folders as "name/".
std::map<std::string, std::string> Tree(const std::string& dir) {
    // Keys are paths relative to dir and the map sorts them, so two snapshots compare equal when
    // names and bytes match, whatever order the iterator visits them in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_directory()) {
            out[rel + "/"] = "";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// A fresh directory outside the installation, removed with the object. Its entries are what the
// calls in Writes() aim at once `ui` links here: a.txt to replace, remove or rename, the empty d
// to remove, ro.txt to make writable.
struct Outside {
    std::string path;
    Outside() {
        // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/orv-outside-XXXXXX";
        path = mkdtemp(tmpl);
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before a test takes its snapshot.
        std::ofstream(path + "/a.txt") << "outside";
        fs::create_directory(path + "/d");
        std::ofstream(path + "/ro.txt") << "ro";
        // With only the owner's read bit set, the permission change has something to do.
        fs::permissions(path + "/ro.txt", fs::perms::owner_read);
    }
    ~Outside() { fs::remove_all(path); }
};

// One way of writing into the folder `ui`; the result is the error, or "" when
// the call succeeded.
struct Write {
    const char* what;
    std::function<std::string()> run;
};

// The call is made while the argument is evaluated, so errno is still its own when read here. A
// result of 0 ignores errno, which may be stale.
std::string Errno(int result) {
    return result == 0 ? "" : platform::Error::FromErrno(errno, "doing it").Message();
}

// The names are relative, so these must run with the scratch installation as the current
// directory. Several change the tree when they succeed, hence a new pair of directories for each
// run.
std::vector<Write> Writes() {
    return {
        {"an atomic replace",
         [] {
             platform::AtomicFile f;
             // The chain stops at the first step that fails, and f.error() then holds that step's
             // reason.
             if (f.Open("ui/a.txt") && f.Write("new") && f.Commit())
                 return std::string();
             return f.error().Message();
         }},
        {"a file opened for writing",
         [] {
             auto f = platform::OpenRegularFile("ui/a.txt", "wb");
             if (!f)
                 return f.error().Message();
             std::fclose(*f);
             return std::string();
         }},
        {"new folders",
         [] {
             auto made = platform::MakeDirectories("ui/sub/deeper");
             return made ? std::string() : made.error().Message();
         }},
        {"a removal", [] { return Errno(platform::UnlinkBeneath("ui/a.txt")); }},
        {"a folder's removal", [] { return Errno(platform::RemoveDirBeneath("ui/d")); }},
        {"a rename into it",
         [] {
             // The source has to exist first; otherwise the rename could fail for want of it and
             // say nothing about the linked destination.
             std::ofstream("mine.txt") << "mine";
             return Errno(platform::RenameBeneath("mine.txt", "ui/a.txt"));
         }},
        {"a rename out of it",
         [] { return Errno(platform::RenameBeneath("ui/a.txt", "here.txt")); }},
        {"a permission change",
         [] { return platform::MakeWritable("ui/ro.txt") ? std::string() : Errno(-1); }},
        {"a descriptor opened for writing",
         [] {
             const int fd =
                 platform::OpenBeneath("ui/new.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             // Closing only a valid descriptor leaves the errno of a failed open untouched for the
             // line below.
             if (fd >= 0)
                 close(fd);
             return Errno(fd < 0 ? -1 : 0);
         }},
    };
}

// Runs each test with openat2 switched on (true) and off (false), so both ways of resolving a path
// must give the results expected here.
class Beneath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { platform::testhooks::UseOpenat2(GetParam()); }
    // Set to true whatever the parameter was, since the switch outlasts the fixture and a run with
    // false would carry over into later tests.
    void TearDown() override { platform::testhooks::UseOpenat2(true); }
};

TEST_P(Beneath, NoWriteGoesThroughAFolderLinkedOut) {
    for (const bool absolute : {true, false}) {
        for (const Write& w : Writes()) {
            SCOPED_TRACE(std::string(w.what) + (absolute ? ", absolute link" : ", relative link"));
            Outside outside;
            ScratchInstallDir dir;
            // The relative form climbs out with "..": from /tmp/x to /tmp/y it is "../y". A check
            // for a leading slash alone would miss it.
            const std::string target =
                absolute ? outside.path : fs::relative(outside.path, dir.path()).string();
            ASSERT_EQ(symlink(target.c_str(), "ui"), 0);
            const auto before = Tree(outside.path);

            const std::string error = w.run();
            EXPECT_NE(error, "") << "the write went through";
            // An error alone is not enough: a missing file would give one too. The message has to
            // name the link and its exact target, which shows that the link was the reason for the
            // refusal.
            EXPECT_NE(error.find("ui is a symbolic link to " + target), std::string::npos) << error;
            EXPECT_EQ(Tree(outside.path), before);
        }
    }
}

TEST_P(Beneath, ClimbingOutByNameIsRefusedToo) {
    Outside outside;
    ScratchInstallDir dir;
    // No link is involved here; the ".." parts of the name itself lead out.
    const std::string out = fs::relative(outside.path, dir.path()).string() + "/a.txt";
    // O_TRUNC would empty the file on opening alone, so the content check at the end also catches
    // an open that got through without writing.
    const int fd = platform::OpenBeneath(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    // EXDEV is what openat2 reports for a path that leaves its starting directory; the walk has to
    // report the same.
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(platform::UnlinkBeneath(out.c_str()), -1);
    EXPECT_EQ(Tree(outside.path)["a.txt"], "outside");
}

TEST_P(Beneath, WhatStaysInsideIsWrittenAsBefore) {
    Outside outside;
    ScratchInstallDir dir;
    dir.Write("data/ui/a.txt", "old");
    // A file that is itself a link is replaced, not written through.
    ASSERT_EQ(symlink((outside.path + "/a.txt").c_str(), "data/ui/linked.txt"), 0);
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("data/ui/linked.txt") && f.Write("new") && f.Commit())
        << f.error().Message();
    EXPECT_EQ(dir.Read("data/ui/linked.txt"), "new");
    EXPECT_EQ(Tree(outside.path)["a.txt"], "outside");
    ASSERT_TRUE(platform::MakeDirectories("data/ui/sub"));
    // The order matters: the rename needs the new folder, and the folder can be removed only after
    // the file moved into it is gone.
    EXPECT_EQ(platform::RenameBeneath("data/ui/a.txt", "data/ui/sub/b.txt"), 0);
    EXPECT_EQ(dir.Read("data/ui/sub/b.txt"), "old");
    EXPECT_EQ(platform::UnlinkBeneath("data/ui/sub/b.txt"), 0);
    EXPECT_EQ(platform::RemoveDirBeneath("data/ui/sub"), 0);

    // A folder linked to another folder of the installation is followed (without
    // openat2 every link is refused: where one leads cannot be told safely).
    ASSERT_EQ(symlink("data", "Data2"), 0);
    platform::AtomicFile g;
    const bool written = g.Open("Data2/ui/c.txt") && g.Write("c") && g.Commit();
    EXPECT_EQ(written, GetParam()) << g.error().Message();
    // Read by the real folder's name, which shows that the write followed the link and landed in
    // `data`.
    if (written) {
        EXPECT_EQ(dir.Read("data/ui/c.txt"), "c");
    }
}

TEST_P(Beneath, NamesTheToolsChooseThemselvesAreTheirs) {
    Outside outside;
    ScratchInstallDir dir;
    ASSERT_EQ(symlink(outside.path.c_str(), "served"), 0);
    // Absolute names are the caller's own.
    platform::AtomicFile f;
    // This passes through the same kind of outward link that a relative name is refused for; only
    // the absolute form differs.
    ASSERT_TRUE(f.Open(dir.path() + "/served/a.txt") && f.Write("abs") && f.Commit());
    EXPECT_EQ(Tree(outside.path)["a.txt"], "abs");
    // A program that writes only where its user points turns the hold off.
    platform::SetWritesConfined(false);
    platform::AtomicFile g;
    // The file holds "abs" by now, so finding "rel" below proves that this second write arrived.
    const bool written = g.Open("served/a.txt") && g.Write("rel") && g.Commit();
    // Restored before the checks, because the setting is not tied to any object here and other
    // tests rely on the hold.
    platform::SetWritesConfined(true);
    EXPECT_TRUE(written) << g.error().Message();
    EXPECT_EQ(Tree(outside.path)["a.txt"], "rel");
}

// Bool() yields false and true, so each test appears twice, with the suffix "walk" or "openat2".
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Beneath, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "openat2" : "walk"; });

}  // namespace
