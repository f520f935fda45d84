// Kept parts of downloads: a part goes on from its recorded length with its
// validator, a tail past that length is cut, a part kept for other contents starts
// over, the whole part is checked before it is used, kept bytes no list vouches
// for must still be the recorded ones, a full disk gets the unrecorded bytes back,
// and parts no manifest names any more are removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/repair/repairfixture.h"
#include "tests/support/testsupport.h"
#include "transfer/partstore.h"

namespace repair_test {
namespace {

using testing_support::ScratchInstallDir;
using transfer::Part;
using transfer::PartExpect;
using transfer::PartStore;
using transfer::Validator;

const std::string kUrl = "http://127.0.0.1:1/data_ui_big.zip";

const std::string& Body() {
    static const std::string body = zipfixture::Noise(3 << 20, 9);
    return body;
}

PartExpect ExpectBody() {
    return {Body().size(), Sha(Body())};
}

std::unique_ptr<Part> OpenPart(PartStore& store, const std::string& url = kUrl,
                               const PartExpect& expect = ExpectBody()) {
    auto part = store.Open(url, expect);
    EXPECT_TRUE(part.has_value()) << (part ? "" : part.error().Message());
    return part ? std::move(*part) : nullptr;
}

TEST(Validator, OnlyStrongTagsGuardARange) {
    EXPECT_EQ(Validator::FromHeaders("\"abc\"", "Tue, 01 Jul 2025 10:00:00 GMT").IfRange(),
              "\"abc\"");
    EXPECT_EQ(Validator::FromHeaders("W/\"abc\"", "Tue, 01 Jul 2025 10:00:00 GMT").IfRange(),
              "Tue, 01 Jul 2025 10:00:00 GMT");
    EXPECT_TRUE(Validator::FromHeaders("W/\"abc\"", "").empty());
}

TEST(PartStore, ResumesFromTheRecordedLengthAndCutsWhatFollows) {
    ScratchInstallDir dir;
    PartStore store;
    const Validator tag = Validator::FromHeaders("\"v1\"", "");
    const size_t kept = 1 << 20;
    std::string partPath;
    {
        auto part = OpenPart(store);
        partPath = part->path();
        ASSERT_TRUE(part);
        EXPECT_EQ(part->offset(), 0u);
        EXPECT_FALSE(part->Resumable());
        ASSERT_TRUE(part->Restart(tag));
        ASSERT_TRUE(part->Append(Body().data(), kept));
        ASSERT_TRUE(part->Checkpoint());
        // More arrives, then the run is killed before the next checkpoint; what the
        // disk kept of it is not known to be right.
        ASSERT_TRUE(part->Append(Body().data() + kept, 1000));
    }
    std::ofstream(partPath, std::ios::binary | std::ios::app) << "garbage that was never synced";
    EXPECT_EQ(fs::file_size(partPath), kept + 1000 + 29);

    auto part = OpenPart(store);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->offset(), kept);
    EXPECT_EQ(fs::file_size(part->path()), kept);
    EXPECT_EQ(part->validator(), tag);
    EXPECT_TRUE(part->Resumable());
    EXPECT_EQ(store.KeptBytes(kUrl), kept);
    EXPECT_EQ(store.KeptBytes(kUrl + "x"), 0u);
    ASSERT_TRUE(part->Append(Body().data() + kept, Body().size() - kept));
    // Not a byte more than the file has.
    const char extra = 'x';
    auto over = part->Append(&extra, 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), platform::Error::Kind::kBadData);

    auto finished = part->Finish();
    ASSERT_TRUE(finished) << finished.error().Message();
    ASSERT_TRUE(part->MoveInto("data/ui/big.zip"));
    EXPECT_EQ(ReadFile("data/ui/big.zip"), Body());
    // The folder goes with its last part.
    EXPECT_FALSE(fs::exists(store.dir()));
}

TEST(PartStore, PartKeptForOtherContentsStartsOver) {
    struct Case {
        const char* what;
        std::function<void(PartStore&, const std::string& meta)> change;
        PartExpect expect;
    } cases[] = {
        {"another hash in the list",
         [](PartStore&, const std::string&) {},
         {Body().size(), Sha("another file")}},
        {"another size in the list",
         [](PartStore&, const std::string&) {},
         {Body().size() + 1, Sha(Body())}},
        {"a record longer than the bytes",
         [](PartStore&, const std::string& meta) {
             std::string text = ReadFile(meta);
             text.replace(text.find("length "), std::string::npos, "length 5000000\n");
             WriteFile(meta, text);
         },
         ExpectBody()},
        {"a damaged record",
         [](PartStore&, const std::string& meta) { WriteFile(meta, "orv-part 1\nurl x\n"); },
         ExpectBody()},
        {"no record", [](PartStore&, const std::string& meta) { fs::remove(meta); }, ExpectBody()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchInstallDir dir;
        PartStore store;
        std::string meta;
        {
            auto part = OpenPart(store);
            ASSERT_TRUE(part->Restart(Validator::FromHeaders("\"v1\"", "")));
            ASSERT_TRUE(part->Append(Body().data(), 1 << 20));
            ASSERT_TRUE(part->Checkpoint());
            meta = part->path().substr(0, part->path().size() - 5) + ".meta";
            ASSERT_TRUE(fs::exists(meta));
        }
        c.change(store, meta);
        auto part = OpenPart(store, kUrl, c.expect);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->offset(), 0u);
        EXPECT_TRUE(part->validator().empty());
        EXPECT_EQ(fs::file_size(part->path()), 0u);
    }
}

TEST(PartStore, WholePartIsCheckedBeforeUse) {
    ScratchInstallDir dir;
    PartStore store;
    {
        auto part = OpenPart(store);
        ASSERT_TRUE(part->Restart({}));
        ASSERT_TRUE(part->Append(Body().data(), 1 << 20));
        ASSERT_TRUE(part->Checkpoint());
    }
    // The kept bytes were damaged on disk (or spliced from another version).
    {
        auto part = OpenPart(store);
        std::string bytes = ReadFile(part->path());
        bytes[12345] ^= 1;
        WriteFile(part->path(), bytes);
        ASSERT_TRUE(part->Append(Body().data() + (1 << 20), Body().size() - (1 << 20)));
        auto finished = part->Finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().Message(), kUrl + ": its contents were not the published ones");
        EXPECT_FALSE(part->MoveInto("big.zip"));
    }
    EXPECT_FALSE(fs::exists("big.zip"));
    EXPECT_EQ(OpenPart(store)->offset(), 0u);  // the next attempt starts over

    // Short of its size.
    auto part = OpenPart(store);
    ASSERT_TRUE(part->Append(Body().data(), 100));
    auto shortPart = part->Finish();
    ASSERT_FALSE(shortPart);
    EXPECT_EQ(shortPart.error().Message(), kUrl + ": 100 bytes arrived of 3145728");
}

TEST(PartStore, PartsNoManifestNamesAreRemoved) {
    ScratchInstallDir dir;
    PartStore store;
    const std::vector<std::string> urls = {kUrl, "http://127.0.0.1:1/a.zip",
                                           "http://127.0.0.1:1/b.zip"};
    for (const std::string& url : urls) {
        auto part = OpenPart(store, url, {});
        ASSERT_TRUE(part->Restart({}));
        ASSERT_TRUE(part->Append("abc", 3));
        ASSERT_TRUE(part->Checkpoint());
    }
    WriteFile(store.dir() + "/0123456789abcdef0123456789abcdef.part", "orphan");
    WriteFile(store.dir() + "/fedcba9876543210fedcba9876543210.meta", "orphan");
    WriteFile(store.dir() + "/notes.txt", "not ours to judge");
    auto kept = store.KeptUrls();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept.size(), 3u);

    ASSERT_TRUE(store.Prune({urls[1]}));
    EXPECT_EQ(store.KeptUrls(), std::vector<std::string>{urls[1]});
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(store.dir())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 3u);  // a.zip's part and record, and notes.txt
    EXPECT_EQ(OpenPart(store, urls[1], {})->offset(), 3u);

    // The folder goes with the last part, unless something else is in it.
    ASSERT_TRUE(store.Prune({}));
    EXPECT_TRUE(fs::exists(store.dir() + "/notes.txt"));
    fs::remove(store.dir() + "/notes.txt");
    ASSERT_TRUE(store.Prune({}));
    EXPECT_FALSE(fs::exists(store.dir()));
}

// A writer killed at random moments: the part reopens at a length whose bytes are
// exactly the ones written, and, without a list, whose recorded SHA-256 is theirs.
TEST(PartStore, KilledWriterResumesFromSoundBytes) {
    std::mt19937 rng(5);
    for (int round = 0; round < 10; ++round) {
        const bool listed = round % 2 == 0;
        const PartExpect expect = listed ? ExpectBody() : PartExpect{};
        SCOPED_TRACE("round " + std::to_string(round) + (listed ? ", listed" : ", unlisted"));
        ScratchInstallDir dir;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PartStore store;
            auto part = store.Open(kUrl, expect);
            if (!part || !(*part)->Restart(Validator::FromHeaders("\"v\"", "")))
                _exit(2);
            for (size_t at = 0; at < Body().size(); at += 4096) {
                if (!(*part)->Append(Body().data() + at,
                                     std::min<size_t>(4096, Body().size() - at)))
                    _exit(3);
                if (at % (256 * 1024) == 0 && !(*part)->Checkpoint())
                    _exit(4);
                usleep(150);
            }
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 150));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        PartStore store;
        auto part = OpenPart(store, kUrl, expect);
        ASSERT_TRUE(part);
        const uint64_t at = part->offset();
        EXPECT_EQ(fs::file_size(part->path()), at);
        EXPECT_TRUE(ReadFile(part->path()) == Body().substr(0, at)) << "the kept bytes differ";
        if (!listed && at > 0) {
            EXPECT_EQ(part->keptSha256(), Sha(Body().substr(0, at)));
        }
        ASSERT_TRUE(part->Append(Body().data() + at, Body().size() - at));
        EXPECT_TRUE(part->Finish());
        if (!listed) {
            EXPECT_EQ(part->keptSha256(), Sha(Body()));
        }
    }
}

// Without a list nothing but the part's own record vouches for its bytes: a kept
// byte that changed on the disk (a bad sector, a torn write) must not be resumed
// over, nor must a record that holds no SHA-256 of them (written before they were
// hashed). A listed part's record of that age still resumes: the list's hash
// checks the whole file.
TEST(PartStore, KeptBytesNoListVouchesForAreCheckedBeforeResuming) {
    auto flipByte = [](const std::string& part, const std::string&) {
        std::string bytes = ReadFile(part);
        bytes[12345] ^= 1;
        WriteFile(part, bytes);
    };
    auto oldRecord = [](const std::string&, const std::string& meta) {
        std::string text = ReadFile(meta);
        const size_t line = text.find("kept-sha256 ");
        ASSERT_NE(line, std::string::npos) << text;
        WriteFile(meta, text.substr(0, line));
    };
    const struct {
        const char* what;
        PartExpect expect;
        std::function<void(const std::string& part, const std::string& meta)> change;
        bool resumes;
    } cases[] = {
        {"unlisted, as kept", {}, [](const std::string&, const std::string&) {}, true},
        {"unlisted, a kept byte changed", {}, flipByte, false},
        {"unlisted, a record without the hash", {}, oldRecord, false},
        {"listed, a record without the hash", ExpectBody(), oldRecord, true},
    };
    const size_t kept = (1 << 20) + 777;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchInstallDir dir;
        PartStore store;
        std::string partPath, metaPath;
        {
            auto part = OpenPart(store, kUrl, c.expect);
            ASSERT_TRUE(part->Restart(Validator::FromHeaders("\"v1\"", "")));
            // Odd pieces, with a checkpoint between: the recorded hash is that of
            // every kept byte, not of the last piece.
            ASSERT_TRUE(part->Append(Body().data(), 300000));
            ASSERT_TRUE(part->Checkpoint());
            ASSERT_TRUE(part->Append(Body().data() + 300000, kept - 300000));
            ASSERT_TRUE(part->Checkpoint());
            if (!c.expect.sha256) {
                EXPECT_EQ(part->keptSha256(), Sha(Body().substr(0, kept)));
            }
            partPath = part->path();
            metaPath = partPath.substr(0, partPath.size() - 5) + ".meta";
        }
        c.change(partPath, metaPath);
        auto part = OpenPart(store, kUrl, c.expect);
        ASSERT_TRUE(part);
        if (!c.resumes) {
            EXPECT_EQ(part->offset(), 0u);
            EXPECT_EQ(fs::file_size(part->path()), 0u);
            continue;
        }
        ASSERT_EQ(part->offset(), kept);
        // Resumed twice more: the hash goes on from the kept bytes read back.
        ASSERT_TRUE(part->Append(Body().data() + kept, 1000));
        ASSERT_TRUE(part->Checkpoint());
        part.reset();
        part = OpenPart(store, kUrl, c.expect);
        ASSERT_EQ(part->offset(), kept + 1000);
        ASSERT_TRUE(part->Append(Body().data() + kept + 1000, Body().size() - kept - 1000));
        auto finished = part->Finish();
        ASSERT_TRUE(finished) << finished.error().Message();
        if (!c.expect.sha256) {
            EXPECT_EQ(part->keptSha256(), Sha(Body()));
        }
        EXPECT_EQ(ReadFile(*finished), Body());
    }
}

// A part that fills the disk gives back what it took past its last record at once
// (a full disk would stop the run's record and the next run) and takes no more;
// what it recorded stays, to be resumed. Needs the right to mount a tmpfs.
TEST(PartStore, AFullDiskGetsTheUnrecordedBytesBack) {
    ScratchInstallDir dir;
    fs::create_directory("disk");
    if (mount("orv-test", "disk", "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path() + "/disk"};
    auto freeBytes = [] {
        struct statvfs st;
        return statvfs("disk", &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
    };
    const uint64_t before = freeBytes();
    PartStore store("disk/.orv-parts");
    const size_t recorded = 1 << 20;
    {
        auto part = OpenPart(store, kUrl, {});
        ASSERT_TRUE(part->Restart(Validator::FromHeaders("\"v1\"", "")));
        ASSERT_TRUE(part->Append(Body().data(), recorded));
        ASSERT_TRUE(part->Checkpoint());
        platform::Status full;
        for (size_t at = recorded; full && at < Body().size(); at += 65536)
            full = part->Append(Body().data() + at, 65536);
        ASSERT_FALSE(full) << "the disk never filled";
        EXPECT_TRUE(full.error().IsNoSpace()) << full.error().Message();
        EXPECT_EQ(fs::file_size(part->path()), recorded);
        EXPECT_GE(freeBytes() + recorded + 64 * 1024, before);
        // Room again, but the part takes nothing more in this attempt.
        auto more = part->Append(Body().data() + recorded, 100);
        ASSERT_FALSE(more);
        EXPECT_TRUE(more.error().IsNoSpace());
        EXPECT_TRUE(part->Checkpoint());
    }
    auto part = OpenPart(store, kUrl, {});
    ASSERT_EQ(part->offset(), recorded);
    EXPECT_EQ(part->keptSha256(), Sha(Body().substr(0, recorded)));
}

}  // namespace
}  // namespace repair_test
