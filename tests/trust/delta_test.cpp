// Making and applying delta patches: round trips, and every way a patch, a base
// or a result can be wrong, each leaving the installed file as it was.
#include "delta/delta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "publish/deltamake.h"
#include "tests/trust/deltafixture.h"
#include "tests/trust/trustfixture.h"

namespace {

using delta::DeltaFault;
using trusttest::TempDir;

// A base, its new version and the patch between them, in a folder: base.dat is
// the installed copy, patch.zst the download.
struct Patched {
    TempDir dir;
    std::string base, target, patch;
    // Describes the patch as a signed list would. Tests may change it before Apply to make the
    // line disagree with the files.
    trust::ListedDelta line;

    // Makes the patch from old.dat and new.dat, which Apply never touches, and then puts a second
    // copy of the base at base.dat for Apply to replace.
    Patched(std::string b, std::string t, int level = publish::kDefaultDeltaLevel)
        : base(std::move(b)), target(std::move(t)) {
        dir.Write("old.dat", base);
        dir.Write("new.dat", target);
        publish::DeltaMakeOptions options;
        options.level = level;
        auto made = publish::MakeDelta(dir.File("old.dat"), dir.File("new.dat"),
                                       dir.File("patch.zst"), options);
        // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed setup throws and ends the test.
        if (!made)
            throw std::runtime_error(made.error().Message());
        patch = dir.Read("patch.zst");
        line = trusttest::DeltaLine("base.dat", base, target, patch);
        dir.Write("base.dat", base);
    }

    // On success base.dat holds the target, so a second call would find the wrong base.
    platform::Status Apply(const delta::DeltaControl& control = {}) const {
        return delta::ApplyDelta(dir.File("base.dat"), dir.File("patch.zst"), line, control);
    }
};

// The folder's names and bytes, to show a failure left nothing behind.
std::map<std::string, std::string> Listing(const TempDir& dir) {
    return trusttest::Snapshot(dir.path());
}

// The inode tells a file left alone from one replaced by equal bytes, which a comparison of
// contents cannot.
ino_t Inode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

TEST(DeltaTest, RoundTripsByteForByte) {
    const std::string small = trusttest::DataBytes(20000, 1);
    const std::string big = trusttest::DataBytes(6 << 20, 2);
    struct Case {
        const char* name;
        std::string base, target;
        double bestRatio;  // the patch at most this share of the target
    };
    // The edit swaps four bytes for four, so the size stays 20000. The shorter target is 3 MB out
    // of the middle of the base, so nearly all of it can be copied. The two empty files check that
    // neither side needs any bytes.
    const Case cases[] = {
        {"a few bytes edited", small, small.substr(0, 7000) + "edit" + small.substr(7004), 0.05},
        {"6 MB, 2% of its blocks and 70 KB new", big, trusttest::EditedVersion(big, 0.02, 70000, 3),
         0.05},
        {"the target is shorter", big, big.substr(1 << 20, 3 << 20), 0.01},
        {"no base at all", "", small, 1.1},
        {"nothing left", small, "", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Patched p(c.base, c.target);
        // The 64 bytes allow for the frame's own overhead. They matter for small targets: the
        // empty one has a share of 0 and may still take 64 bytes, while the edited 20000 bytes may
        // take 1064.
        EXPECT_LE(p.patch.size(), c.bestRatio * c.target.size() + 64);
        size_t decoderMemory = 0;
        uint64_t reported = 0;
        delta::DeltaControl control;
        control.decoderMemory = &decoderMemory;
        // The total must stay the target's size and the count must never go back. With the check
        // after Apply, the last report has to be the full size; for the empty target that holds
        // even without a report.
        control.progress = [&](uint64_t done, uint64_t total) {
            EXPECT_EQ(total, c.target.size());
            EXPECT_GE(done, reported);
            reported = done;
        };
        auto s = p.Apply(control);
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_EQ(p.dir.Read("base.dat"), c.target);
        EXPECT_EQ(reported, c.target.size());
        // The decoder holds about the target, not base and target and more.
        EXPECT_LE(decoderMemory, c.target.size() + (1 << 20));
        // The four are old.dat, new.dat, patch.zst and base.dat.
        auto files = Listing(p.dir);
        EXPECT_EQ(files.size(), 4u) << "a temporary was left behind";
    }
}

TEST(DeltaTest, EveryFailureLeavesTheInstalledFileAsItWas) {
    const std::string base = trusttest::DataBytes(300000, 4);
    // The sound patch that the cases damage. The spoil functions read it by reference and write
    // their changed copies into another folder.
    const Patched ok(base, trusttest::EditedVersion(base, 0.1, 5000, 5));
    struct Case {
        const char* name;
        // Damages the files, the line or both, in the case's own folder, before the patch is
        // applied.
        std::function<void(const TempDir&, trust::ListedDelta&)> spoil;
        delta::DeltaFault fault;
        std::string reason;
    };
    // Takes the string by value, so the shared base and patch stay whole. One bit changes and the
    // size does not, which leaves the finding to a hash or the decoder.
    auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    const Case cases[] = {
        {"the base changed by one byte",
         [&](const TempDir& d, trust::ListedDelta&) {
             d.Write("base.dat", flip(base, base.size() / 2));
         },
         delta::DeltaFault::kBaseChanged, "base.dat: the installed copy is not the patch's base"},
        {"the base has another size",
         [&](const TempDir& d, trust::ListedDelta&) { d.Write("base.dat", base + "x"); },
         delta::DeltaFault::kBaseChanged, "has 300001 bytes, the patch's base 300000"},
        {"a byte of the patch flipped",
         [&](const TempDir& d, trust::ListedDelta&) {
             // The line still lists the sound patch. The size agrees, so the patch's hash has to
             // refuse this.
             d.Write("patch.zst", flip(ok.patch, ok.patch.size() / 2));
         },
         delta::DeltaFault::kBadPatch, "is not the published one"},
        {"the patch cut short",
         [&](const TempDir& d, trust::ListedDelta&) {
             d.Write("patch.zst", ok.patch.substr(0, ok.patch.size() - 1));
         },
         delta::DeltaFault::kBadPatch, "has " + std::to_string(ok.patch.size() - 1) + " bytes"},
        // The bytes match their line (a publisher's fault, or the worker's own
        // download): the decoder and the target's hash are the checks left.
        {"a flipped patch byte that its line vouches for",
         [&](const TempDir& d, trust::ListedDelta& line) {
             const std::string bad = flip(ok.patch, ok.patch.size() / 2);
             d.Write("patch.zst", bad);
             // The line is made anew from the damaged bytes, so size and hash now agree and the
             // fault gets as far as the decoder.
             line = trusttest::DeltaLine("base.dat", ok.base, ok.target, bad);
         },
         delta::DeltaFault::kBadPatch, "the patch does not decode"},
        {"bytes after the frame",
         [&](const TempDir& d, trust::ListedDelta& line) {
             d.Write("patch.zst", ok.patch + "x");
             // The line counts the extra byte too, so the patch passes as the listed one and only
             // the end of the frame shows that something follows.
             line = trusttest::DeltaLine("base.dat", ok.base, ok.target, ok.patch + "x");
         },
         delta::DeltaFault::kBadPatch, "bytes follow the patch's frame"},
        {"a target of other bytes",
         [&](const TempDir&, trust::ListedDelta& line) {
             // Base and patch are both right here, so the fault can show only once the target has
             // been rebuilt. It must still be found before base.dat is replaced.
             line.targetSha256 = trust::HashBytes("other").value();
         },
         delta::DeltaFault::kWrongResult, "the rebuilt file is not the target"},
        {"no installed copy",
         [&](const TempDir& d, trust::ListedDelta&) { std::remove(d.File("base.dat").c_str()); },
         delta::DeltaFault::kNoBase, "no installed copy"},
        {"sizes beyond any window",
         [&](const TempDir&, trust::ListedDelta& line) { line.targetSize = uint64_t{1} << 40; },
         delta::DeltaFault::kUnsupported, "too large for a patch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so no damage carries over to the next.
        Patched p(ok.base, ok.target);
        c.spoil(p.dir, p.line);
        // Taken after the damage, so the comparison below shows only what Apply did. It covers the
        // names as well as the bytes, and a temporary left behind would show.
        const auto before = Listing(p.dir);
        const ino_t inode = Inode(p.dir.File("base.dat"));
        auto s = p.Apply();
        ASSERT_FALSE(s);
        EXPECT_EQ(delta::FaultOf(s.error()), c.fault) << s.error().Message();
        EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << s.error().Message();
        EXPECT_EQ(Listing(p.dir), before);
        // Without an installed copy there is no inode to keep.
        if (c.fault != delta::DeltaFault::kNoBase) {
            EXPECT_EQ(Inode(p.dir.File("base.dat")), inode);
        }
    }
}

TEST(DeltaTest, CancelledStopsAndKeepsTheOldFile) {
    const std::string base = trusttest::DataBytes(1 << 20, 6);
    Patched p(base, trusttest::EditedVersion(base, 0.05, 1000, 7));
    const auto before = Listing(p.dir);
    int polls = 0;
    delta::DeltaControl control;
    // The first three polls answer no and the fourth yes, so the cancel comes once Apply is
    // already under way and not at its first question.
    control.cancelled = [&] { return ++polls > 3; };
    auto s = p.Apply(control);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().IsCancelled()) << s.error().Message();
    EXPECT_EQ(Listing(p.dir), before);
}

// The decoder over hand-made frames: what a hostile patch could ask for.
struct Decoded {
    // What came of one decoding. The bytes and the memory are kept on failure too, since the tests
    // ask how far a bad patch got.
    platform::Status status;
    std::string out;
    size_t memory = 0;
};

// Calls the decoder directly, with no files, listed hashes or line in front of it, so a frame
// meets only the decoder's own checks.
Decoded Decode(const std::string& patch, uint64_t targetSize, int windowLog,
               const std::string& base = "base") {
    Decoded d;
    size_t at = 0;
    // Hands out the patch from where the last call stopped. At the end n is 0, which is how the
    // decoder learns that no more input comes.
    const delta::PatchReader read = [&](uint8_t* data, size_t size) -> platform::Expected<size_t> {
        const size_t n = std::min(size, patch.size() - at);
        std::copy_n(patch.data() + at, n, data);
        at += n;
        return n;
    };
    // Accepts whatever it is given without a limit, so d.out shows exactly what the decoder let
    // through to the target.
    const delta::TargetWriter write = [&](const uint8_t* data, size_t size) -> platform::Status {
        d.out.append(reinterpret_cast<const char*>(data), size);
        return {};
    };
    delta::DeltaControl control;
    control.decoderMemory = &d.memory;
    d.status = delta::DecodeDelta({reinterpret_cast<const uint8_t*>(base.data()), base.size()},
                                  read, targetSize, windowLog, write, control);
    return d;
}

TEST(DeltaTest, FrameHeadersPromiseOnlyWhatTheLineAllows) {
    using trusttest::RawFrame;
    const std::string body(100, 'b');
    // A window of 2^12 = 4096 bytes, a stated content size of 100, and one block marked as the
    // last. The other frames built here differ from this one in a single point.
    const std::string valid = RawFrame(12, 100, {{body, true}});
    struct Case {
        const char* name;
        std::string head;
        const char* reason;  // nullptr: accepted
    };
    // The second case has no blocks and still passes, since only the header is looked at. The
    // window one step up, 2^13 = 8192, is already refused against the 4096 allowed.
    const Case cases[] = {
        {"as the line says", valid, nullptr},
        {"the window the sizes need", RawFrame(12, 100, {}), nullptr},
        {"a larger window", RawFrame(13, 100, {{body, true}}), "asks for a window of 8192 bytes"},
        {"beyond zstd's largest window", RawFrame(41, 100, {{body, true}}),
         "Frame requires too much memory"},
        {"no content size", RawFrame(12, std::nullopt, {{body, true}}),
         "does not state its content size"},
        {"another content size", RawFrame(12, 99, {{body, true}}), "rebuilds 99 bytes"},
        {"a skippable frame", std::string("\x50\x2A\x4D\x18\x04\0\0\0abcd", 12), "skippable"},
        {"a dictionary", "\x28\xB5\x2F\xFD\x01\x10\x07", "names a dictionary"},
        {"no zstd frame", "PK\x03\x04 not zstd", "not a zstd frame"},
        {"cut inside the header", valid.substr(0, 7), "ends inside its frame header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At most kDeltaHeaderMax bytes are passed on, so the verdict must come from the start of
        // the patch alone. 100 and 12 are the target size and window log that the line allows.
        auto s = delta::CheckDeltaHeader(c.head.substr(0, delta::kDeltaHeaderMax), 100, 12);
        if (!c.reason) {
            EXPECT_TRUE(s) << s.error().Message();
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(delta::FaultOf(s.error()), delta::DeltaFault::kBadPatch);
        EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << s.error().Message();
    }
}

TEST(DeltaTest, HostilePatchesAreStoppedEarly) {
    using trusttest::RawFrame;
    // A 64 MB window with no content size: refused before the decoder sizes its
    // buffers for it.
    const Decoded window = Decode(RawFrame(26, std::nullopt, {{"0123456789", true}}), 10, 12);
    ASSERT_FALSE(window.status);
    EXPECT_EQ(delta::FaultOf(window.status.error()), delta::DeltaFault::kBadPatch);
    // Under 1 MB against the 64 MB asked for shows that the refusal came before the buffers were
    // set up.
    EXPECT_LT(window.memory, 1u << 20);
    EXPECT_TRUE(window.out.empty());

    // Blocks that are not the last go on past the 150 bytes the line allows, with
    // the header stating that size (zstd's own buffer is then no larger) or not
    // stating any: neither gets a byte past the limit to the target.
    const std::string block(100, 'x');
    // Five blocks of 100 bytes, none marked last: 500 bytes on offer where 150 are allowed.
    const std::vector<std::pair<std::string, bool>> endless(5, {block, false});
    for (const std::optional<uint32_t> stated :
         std::vector<std::optional<uint32_t>>{150, std::nullopt}) {
        SCOPED_TRACE(stated ? "content size stated" : "content size unstated");
        const Decoded longer = Decode(RawFrame(10, stated, endless), 150, 12);
        ASSERT_FALSE(longer.status);
        // Which fault is reported may differ between the two headers, so the test asks only that
        // there is one. The limit on the output is what has to hold for both.
        EXPECT_NE(delta::FaultOf(longer.status.error()), delta::DeltaFault::kNone);
        EXPECT_LE(longer.out.size(), 150u);
    }

    // Fewer bytes than promised, and a frame that never ends.
    const Decoded shorter = Decode(RawFrame(10, 150, {{block, true}}), 150, 12);
    // The single block is marked last, so the frame ends at 100 bytes although its header promised
    // 150.
    EXPECT_FALSE(shorter.status);
    // The same 100 bytes without the last mark: the decoder asks for more, the reader returns 0,
    // and that has to be an error and not a wait or a short success.
    const Decoded unended = Decode(RawFrame(10, 150, {{block, false}}), 150, 12);
    ASSERT_FALSE(unended.status);
    EXPECT_NE(unended.status.error().Message().find("ends before its frame does"),
              std::string::npos)
        << unended.status.error().Message();

    // And one that is sound, to show the frames above fail for their fault alone.
    const Decoded sound =
        Decode(RawFrame(10, 150, {{block, false}, {block.substr(0, 50), true}}), 150, 12);
    // 100 + 50 bytes give exactly the promised 150, with only the second block marked last.
    EXPECT_TRUE(sound.status) << sound.status.error().Message();
    EXPECT_EQ(sound.out, std::string(150, 'x'));
}

TEST(DeltaTest, TheWindowCoversBaseAndTargetWithinZstdsLimit) {
    struct Row {
        uint64_t base, target;
        // Empty when no window will do and the file cannot be patched.
        std::optional<int> log;
    };
    // The log is the smallest power of two that holds base and target together, from 10 up: 600 +
    // 400 = 1000 fits 2^10 = 1024, 1025 needs 2^11, and 202000000 lies between 2^27 and 2^28. At
    // the top it stays at 31 even for a sum of 2^31 + 1, as long as neither file alone is over
    // 2^31; the last two rows go over by one byte on each side.
    const Row rows[] = {
        {0, 0, 10},
        {600, 400, 10},
        {1000, 25, 11},
        {100000000, 102000000, 28},
        {uint64_t{1} << 31, 1, 31},
        {(uint64_t{1} << 31) + 1, 1, std::nullopt},
        {1, (uint64_t{1} << 31) + 1, std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(delta::DeltaWindowLog(r.base, r.target), r.log) << r.base << " " << r.target;
}

TEST(DeltaTest, MakingRefusesWhatItCannotDo) {
    TempDir dir;
    dir.Write("a", "aaaa");
    dir.Write("b", "bbbb");
    dir.Write("taken.zst", "x");
    publish::DeltaMakeOptions badLevel;
    // zstd's levels end at 22, so this is the first one too high.
    badLevel.level = 23;
    auto level = publish::MakeDelta(dir.File("a"), dir.File("b"), dir.File("p1.zst"), badLevel);
    ASSERT_FALSE(level);
    EXPECT_NE(level.error().Message().find("level 23"), std::string::npos);
    auto missing = publish::MakeDelta(dir.File("none"), dir.File("b"), dir.File("p2.zst"));
    ASSERT_FALSE(missing);
    // The system's own error code has to come through, so a caller can tell a missing file from a
    // failed patch.
    EXPECT_EQ(missing.error().code(), ENOENT);
    auto taken = publish::MakeDelta(dir.File("a"), dir.File("b"), dir.File("taken.zst"));
    ASSERT_FALSE(taken);
    // A file already at the output path is refused and keeps its bytes; a caller has to choose a
    // free name.
    EXPECT_EQ(dir.Read("taken.zst"), "x");

    // Past its size limit the patch is given up and nothing is left of it.
    const std::string target = trusttest::DataBytes(400000, 8);
    dir.Write("t", target);
    publish::DeltaMakeOptions limited;
    // 200000 bytes for a target of 400000, with a base of four bytes that offers next to nothing
    // to copy.
    limited.sizeLimit = target.size() / 2;
    auto over = publish::MakeDelta(dir.File("a"), dir.File("t"), dir.File("p3.zst"), limited);
    // Going over the limit is a result and not an error: the call succeeds and withinLimit says
    // there is no patch. Callers must look at it before they use the output file.
    ASSERT_TRUE(over) << over.error().Message();
    EXPECT_FALSE(over->withinLimit);
    EXPECT_FALSE(dir.Exists("p3.zst"));
}

}  // namespace
