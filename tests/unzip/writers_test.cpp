// Archives made at test time by independent writers on this machine: Info-ZIP
// zip, Python's zipfile and bsdtar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "tests/support/testsupport.h"
#include "tests/unzip/unziptest.h"
#include "tests/unzip/zipfixture.h"
#include "unzip/unzipfile.h"

using unziptest::CauseOf;
using unziptest::CurrentName;
using unziptest::ReadEntryWhole;

namespace {

bool Have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void Shell(const std::string& cmd) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The tree every writer packs: stored-friendly and compressible files, an empty
// file, an empty directory, and the sizes that meet the 8192-byte pieces.
const std::map<std::string, std::string>& Tree() {
    static const auto* tree = new std::map<std::string, std::string>{
        {"t/empty.txt", ""},
        {"t/exact8192.bin", zipfixture::Noise(8192, 1)},
        {"t/ten_thousand.txt", zipfixture::Pattern(10000, 2)},
        {"t/sub/big.txt", zipfixture::Pattern(300000, 3)},
        {"t/sub/noise.bin", zipfixture::Noise(70000, 4)},
    };
    return *tree;
}

class WritersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [name, data] : Tree())
            Put(name, data);
        Shell("mkdir -p t/emptydir");
    }
    void Put(const std::string& name, const std::string& data) {
        Shell("mkdir -p \"$(dirname " + name + ")\"");
        std::ofstream(dir_.File(name), std::ios::binary) << data;
    }

    // Reads every entry in 8192-byte pieces and checks it against the tree; returns
    // the flags seen, or-ed, and counts directory entries.
    unsigned CheckAll(const std::string& archive, uint64_t bytesBefore = 0) {
        CUnzipFile zip(dir_.File(archive).c_str());
        EXPECT_EQ(zip.bOpened, 1);
        EXPECT_EQ(zip.state.nBytesBefore, bytesBefore);
        unsigned flags = 0;
        std::map<std::string, std::string> got;
        bool sawEmptyDir = false;
        do {
            ZipEntryInfo info;
            std::string name = CurrentName(zip);
            zip.GetEntryInfo(&info);
            flags |= info.nFlags;
            std::vector<int> counts;
            std::string data = ReadEntryWhole(zip, 8192, &counts);
            EXPECT_EQ(CauseOf([&] { zip.CloseEntry(); }), 0) << name;
            if (name.back() == '/') {
                EXPECT_EQ(data, "") << name;
                sawEmptyDir |= name == "t/emptydir/";
                continue;
            }
            got[name] = data;
            if (name == "t/ten_thousand.txt") {
                EXPECT_EQ(counts, (std::vector<int>{8192, 1808})) << archive;
            }
            if (name == "t/exact8192.bin") {
                EXPECT_EQ(counts, (std::vector<int>{8192, 0})) << archive;
            }
            if (name == "t/empty.txt") {
                EXPECT_EQ(counts, (std::vector<int>{0})) << archive;
            }
        } while (zip.GoNextEntry());
        EXPECT_TRUE(sawEmptyDir) << archive;
        EXPECT_EQ(got.size(), Tree().size()) << archive;
        for (const auto& [name, data] : Tree())
            EXPECT_TRUE(got[name] == data) << archive << ": " << name;
        zip.CloseArchive();
        return flags;
    }

    testing_support::ScratchInstallDir dir_;
};

TEST_F(WritersTest, InfoZip) {
    if (!Have("zip"))
        GTEST_SKIP() << "Info-ZIP zip is not installed";
    Shell("zip -q -r deflated.zip t");
    Shell("zip -q -r -0 stored.zip t");
    // Written to a pipe, zip cannot seek back: sizes go to data descriptors (bit 3).
    Shell("zip -q -r - t | cat > streamed.zip");
    EXPECT_EQ(CheckAll("deflated.zip") & 8, 0u);
    EXPECT_EQ(CheckAll("stored.zip") & 8, 0u);
    EXPECT_EQ(CheckAll("streamed.zip") & 8, 8u);
}

TEST_F(WritersTest, SelfExtractorStub) {
    if (!Have("zip"))
        GTEST_SKIP() << "Info-ZIP zip is not installed";
    Shell("zip -q -r plain.zip t");
    Put("stub.bin", "#!/bin/sh\nexec unzip \"$0\"\n" + zipfixture::Noise(4321, 7));
    const uint64_t stub = 4321 + 26;
    // Offsets left relative to the archive: the stub is skipped by nBytesBefore.
    Shell("cat stub.bin plain.zip > sfx.zip");
    CheckAll("sfx.zip", stub);
    // zip -A rewrites the offsets to count from the start of the file.
    Shell("cp sfx.zip sfx-adjusted.zip && zip -q -A sfx-adjusted.zip");
    CheckAll("sfx-adjusted.zip", 0);
}

TEST_F(WritersTest, PythonZipfileWithCommentsAtTheLimit) {
    if (!Have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    Shell(
        "python3 - <<'EOF'\n"
        "import os, zipfile\n"
        "def pack(name, comment_len, method, stream=False):\n"
        "    f = open(name, 'wb')\n"
        "    if stream:\n"
        "        class W:  # not seekable: zipfile writes data descriptors\n"
        "            def __init__(s, f): s.f = f\n"
        "            def write(s, b): return s.f.write(b)\n"
        "            def flush(s): s.f.flush()\n"
        "        f = W(f)\n"
        "    with zipfile.ZipFile(f, 'w', method) as z:\n"
        "        for root, dirs, files in os.walk('t'):\n"
        "            for d in dirs: z.write(os.path.join(root, d))\n"
        "            for n in files: z.write(os.path.join(root, n))\n"
        "        z.comment = b'c' * comment_len\n"
        "pack('py-deflated.zip', 0, zipfile.ZIP_DEFLATED)\n"
        "pack('py-stored.zip', 100, zipfile.ZIP_STORED)\n"
        "pack('py-stream.zip', 0, zipfile.ZIP_DEFLATED, stream=True)\n"
        "pack('py-comment-max.zip', 65513, zipfile.ZIP_DEFLATED)\n"
        "pack('py-comment-over.zip', 65514, zipfile.ZIP_DEFLATED)\n"
        "pack('py-comment-65535.zip', 65535, zipfile.ZIP_STORED)\n"
        "EOF");
    CheckAll("py-deflated.zip");
    CheckAll("py-stored.zip");
    EXPECT_EQ(CheckAll("py-stream.zip") & 8, 8u);
    CheckAll("py-comment-max.zip");
    for (const char* name : {"py-comment-over.zip", "py-comment-65535.zip"}) {
        std::string path = dir_.File(name);
        EXPECT_EQ(CauseOf([&] { CUnzipFile zip(path.c_str()); }), causeBadArchive) << name;
    }
}

TEST_F(WritersTest, Bsdtar) {
    if (!Have("bsdtar"))
        GTEST_SKIP() << "bsdtar is not installed";
    Shell("bsdtar --format zip -cf bsd-deflated.zip t");
    Shell("bsdtar --format zip --options zip:compression=store -cf bsd-stored.zip t");
    Shell("bsdtar --format zip -cf - t | cat > bsd-stream.zip");
    CheckAll("bsd-deflated.zip");
    CheckAll("bsd-stored.zip");
    EXPECT_EQ(CheckAll("bsd-stream.zip") & 8, 8u);
}

// ZIP64 records are unknown to the reader: an archive that needs them is refused with
// causeBadArchive, never read as something else.
TEST_F(WritersTest, Zip64IsRefused) {
    if (!Have("zip") || !Have("python3"))
        GTEST_SKIP() << "Info-ZIP zip or python3 is not installed";
    // Reading standard input, zip cannot know the size: it writes ZIP64 end records.
    Shell("echo hello | zip -q stdin.zip -");
    Shell(
        "python3 - <<'EOF'\n"
        "import zipfile\n"
        "with zipfile.ZipFile('py64.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    with z.open('big.bin', 'w', force_zip64=True) as f: f.write(b'x' * 100000)\n"
        "EOF");
    std::string stdinZip = dir_.File("stdin.zip"), py64 = dir_.File("py64.zip");
    EXPECT_EQ(CauseOf([&] { CUnzipFile zip(stdinZip.c_str()); }), causeBadArchive);
    // The local header carries 0xFFFFFFFF sizes and a ZIP64 extra field.
    EXPECT_EQ(CauseOf([&] {
                  CUnzipFile zip(py64.c_str());
                  zip.OpenEntry();
              }),
              causeBadArchive);
}

// Python writes an archive without entries; it is refused.
TEST_F(WritersTest, EmptyArchiveIsRefused) {
    if (!Have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    Shell("python3 -c \"import zipfile; zipfile.ZipFile('empty.zip', 'w').close()\"");
    Shell("printf 'stub' > e2.zip && cat empty.zip >> e2.zip");
    for (const char* name : {"empty.zip", "e2.zip"}) {
        std::string path = dir_.File(name);
        EXPECT_EQ(CauseOf([&] { CUnzipFile zip(path.c_str()); }), causeBadArchive) << name;
    }
}

}  // namespace
