// Mirrors named by the signed list: a file that fails on the base URL is fetched
// from the next mirror that has it as listed; a mirror that cannot be reached or
// serves other bytes is passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/update/workerfixture.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"
#include "update/signedfetch.h"

namespace {

using namespace worker_test;

size_t Count(const std::vector<std::string>& requests, const std::string& name) {
    return static_cast<size_t>(
        std::count(requests.begin(), requests.end(), "GET /" + name + " HTTP/1.1"));
}

class MirrorsTest : public WorkerTest {
  protected:
    void TearDown() override {
        set.list.reset();
        WorkerTest::TearDown();
    }
    void List(const std::string& name, const std::string& data) {
        trust::ListedFile f;
        f.name = name;
        f.size = data.size();
        f.sha256 = *trust::HashBytes(data);
        list.files.push_back(f);
    }
    trust::SignedList list;
};

TEST_F(MirrorsTest, AFileFailingOnTheBaseComesFromTheNextMirrorThatHasIt) {
    // The base lacks m_b and serves other bytes for m_c; the first mirror is down,
    // the second serves other bytes for both, the third has them as listed.
    const std::string a = "listed a", b = Content(2, 4000), c = Content(3, 1500000);
    root->Write("m_a", a);
    root->Write("m_c", std::string(c.size(), 'x'));
    ServerRoot wrongRoot, goodRoot;
    wrongRoot.Write("m_b", std::string(b.size(), 'w'));
    wrongRoot.Write("m_c", std::string(c.size(), 'w'));
    goodRoot.Write("m_b", b);
    goodRoot.Write("m_c", c);
    ServerProcess wrong("fault", wrongRoot.path()), good("fault", goodRoot.path());
    List("m_a", a);
    List("m_b", b);
    List("m_c", c);
    list.mirrors = {"http://127.0.0.1:1/", wrong.Url("/"), good.Url("/")};
    set.list = list;

    const size_t before = nginx->Requests().size();
    Run({{10095, "m_a"}, {10096, "m_b"}, {10097, "m_c"}}, 10097);
    EXPECT_TRUE(Finished());
    EXPECT_TRUE(unexpectedBoxes.boxes().empty());
    EXPECT_EQ(ConfigVersion(dir), 10097);
    EXPECT_EQ(dir.Read("m/a"), a);
    EXPECT_EQ(dir.Read("m/b"), b);
    EXPECT_EQ(dir.Read("m/c"), c);
    for (const std::string& path : Tree(dir.path()))
        EXPECT_TRUE(path == ".orv-parts/" || path.find(".orv-part") == std::string::npos) << path;

    const std::vector<std::string> all = nginx->Requests();
    const std::vector<std::string> base(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(Count(base, "m_a"), 1u);
    EXPECT_EQ(Count(base, "m_b"), 1u);
    EXPECT_EQ(Count(base, "m_c"), 2u);  // once more past caches
    // Other bytes are refused, once more past caches, then the next mirror is used.
    EXPECT_EQ(Count(wrong.Requests(), "m_a"), 0u);
    EXPECT_EQ(Count(wrong.Requests(), "m_b"), 2u);
    EXPECT_EQ(Count(wrong.Requests(), "m_c"), 2u);
    EXPECT_EQ(Count(good.Requests(), "m_b"), 1u);
    EXPECT_EQ(Count(good.Requests(), "m_c"), 1u);
}

TEST_F(MirrorsTest, WhenNoMirrorHasTheFileTheBaseURLsReasonIsShown) {
    root->Write("n_a", "listed a");
    ServerRoot emptyRoot;
    ServerProcess empty("fault", emptyRoot.path());
    List("n_a", "listed a");
    List("n_b", "never served");
    list.mirrors = {empty.Url("/"), "http://127.0.0.1:1/"};
    set.list = list;
    window.onBox = [](const std::string&, unsigned) { return kIdClose; };
    Run({{10095, "n_a"}, {10096, "n_a"}, {10097, "n_b"}}, 10097);
    EXPECT_EQ(window.CallsStartingWith("box"),
              std::vector<std::string>{
                  "box ORV Launcher | A patch file is missing on the download server.\n"
                  "n_b: the server has no such file (404) | 0x1005"});
    EXPECT_EQ(ConfigVersion(dir), 10096);
    EXPECT_FALSE(dir.Exists("n/b"));
    EXPECT_EQ(Count(empty.Requests(), "n_b"), 1u);
    EXPECT_FALSE(Finished());
}

// A mirror that sends other bytes than the listed ones did more than lack the file:
// what it did is told, beside the base URL's reason, and nothing is installed.
TEST_F(MirrorsTest, AMirrorsWrongBytesAreToldBesideTheBaseURLsReason) {
    ServerRoot wrongRoot;
    wrongRoot.Write("w_b", "other bytes!");
    ServerProcess wrong("fault", wrongRoot.path());
    List("w_b", "listed bytes");
    list.mirrors = {"http://127.0.0.1:1/", wrong.Url("/")};
    set.list = list;
    window.onBox = [](const std::string&, unsigned) { return kIdClose; };
    Run({{10095, "w_b"}}, 10095);
    const auto boxes = window.CallsStartingWith("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              "box ORV Launcher | A patch file is not the published one.\n"
              "w_b: the server answered with HTTP status 404; " +
                  wrong.Url("/w_b") + " sent other bytes than the listed ones | 0x1000");
    EXPECT_EQ(ConfigVersion(dir), 10094);
    EXPECT_FALSE(dir.Exists("w/b"));
    EXPECT_FALSE(Finished());
}

// Without a list there are no mirrors: a failed file fails on the base URL alone.
TEST_F(MirrorsTest, TheManifestsFolderAloneWithoutAList) {
    ServerRoot goodRoot;
    goodRoot.Write("u_b", "b");
    ServerProcess good("fault", goodRoot.path());
    window.onBox = [](const std::string&, unsigned) { return kIdClose; };
    Run({{10095, "u_b"}}, 10095);
    EXPECT_EQ(window.CallsStartingWith("box").size(), 1u);
    EXPECT_TRUE(good.Requests().empty());
}

}  // namespace
