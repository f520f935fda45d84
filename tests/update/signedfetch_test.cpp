// The launcher's side of a signed set: the keys an installation trusts, and the
// list fetched beside the manifest, each refusal told apart, the accepted list
// kept for the rollback rule.
#include "update/signedfetch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "publish/listwriter.h"
#include "publish/secretkey.h"
#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "trust/sha256.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchInstallDir;
using update::ListRefusal;

// The seed alone fixes the key, so List and Public can each rebuild it and still agree. Only the
// low byte of the seed is used: 1 and 257 would give the same key.
publish::SecretKey Key(int seed) {
    std::array<uint8_t, 32> bytes{};
    bytes[0] = static_cast<uint8_t>(seed);
    bytes[31] = 0x5A;
    return publish::SecretKey(bytes);
}

trust::PublicKey Public(int seed) {
    return *publish::PublicKeyOf(Key(seed));
}

constexpr char kManifest[] = "10050\n10095 a.txt\n";
// A fixed clock handed to FetchTrustedList, so expiry does not depend on the machine's time. A
// default list expires 86400 s, one day, after it.
const int64_t kNow = 1'800'000'000;

// A list for kManifest, serial `serial`, signed by key `seed`.
std::string List(uint64_t serial, int seed = 1, std::string_view manifest = kManifest,
                 int64_t expires = kNow + 86400) {
    trust::SignedList list;
    list.serial = serial;
    list.expires = expires;
    // Size and hash come from the argument, so passing another text yields a correctly signed list
    // that does not match kManifest.
    list.manifestSize = manifest.size();
    list.manifestSha256 = *trust::HashBytes(manifest);
    trust::ListedFile file;
    file.name = "a.txt";
    file.size = 1;
    file.sha256 = *trust::HashBytes("a");
    list.files.push_back(file);
    return *publish::SignList(list, Key(seed));
}

class SignedFetchTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        root = new std::string(fs::temp_directory_path().string() + "/orv-sig-XXXXXX");
        // mkdtemp rewrites the X's in place, so this must come before the server is given the
        // path.
        mkdtemp(root->data());
        nginx = new update_test::ServerProcess("nginx", *root);
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it serves, and the string last, because remove_all
        // still reads it.
        delete nginx;
        fs::remove_all(*root);
        delete root;
    }
    void Serve(const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before a Fetch follows.
        std::ofstream(*root + "/update1.sig", std::ios::binary) << bytes;
    }
    // Only key 1 is trusted here. The manifest is passed as text rather than downloaded, so a test
    // can vary it independently of the served list.
    platform::Expected<trust::SignedList> Fetch(ListRefusal* why,
                                                std::string_view manifest = kManifest) {
        return update::FetchTrustedList(nginx->Url("/update1.sig"), manifest, {Public(1)}, kNow,
                                        why);
    }

    // The directory and server are shared by the suite, so a served list outlives its test and
    // each test must serve its own first. The fixture object, and dir with it, is new for each
    // test.
    static inline std::string* root = nullptr;
    static inline update_test::ServerProcess* nginx = nullptr;
    ScratchInstallDir dir;
};

TEST_F(SignedFetchTest, AListIsAcceptedAndKept) {
    Serve(List(5));
    ListRefusal why{};
    auto list = Fetch(&why);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->serial, 5u);
    // Comparing with a freshly built list works because Ed25519 signatures are deterministic: the
    // same fields and key give the same bytes.
    EXPECT_EQ(dir.Read(update::kAcceptedListFile), List(5));
    // The same list again, and a newer one, pass.
    EXPECT_TRUE(Fetch(&why));
    Serve(List(6));
    EXPECT_TRUE(Fetch(&why));
    EXPECT_EQ(dir.Read(update::kAcceptedListFile), List(6));
}

// Each refusal names its own check, keeps nothing new, and is told in its own words.
TEST_F(SignedFetchTest, EachRefusalIsToldApart) {
    // Serial 7 is above the accepted 6, so the refusal in its row cannot come from the rollback
    // rule.
    const std::string newer = List(7);
    struct Row {
        const char* what;
        std::function<void(SignedFetchTest&)> serve;
        ListRefusal expected;
        std::string manifest = kManifest;
    } rows[] = {
        {"no list on the server", [](SignedFetchTest&) { fs::remove(*root + "/update1.sig"); },
         ListRefusal::kFetch},
        {"signed by another key", [](SignedFetchTest& t) { t.Serve(List(7, 2)); },
         ListRefusal::kSignature},
        {"not a list at all", [](SignedFetchTest& t) { t.Serve("<html>portal</html>\n"); },
         ListRefusal::kSignature},
        {"signed, but not a list",
         [](SignedFetchTest& t) {
             // The trusted key signs exactly this body, so the signature holds and only the
             // unreadable serial is left to refuse.
             const std::string body = "orv-signed-list 1\nserial x\n";
             const auto sig = *publish::Sign(Key(1), body);
             t.Serve(body + "signature ed25519 " + trust::BytesToHex(sig.data(), sig.size()) +
                     "\n");
         },
         ListRefusal::kForm},
        {"expired", [](SignedFetchTest& t) { t.Serve(List(7, 1, kManifest, kNow - 1)); },
         ListRefusal::kExpired},
        {"a line added to the manifest", [newer](SignedFetchTest& t) { t.Serve(newer); },
         ListRefusal::kManifest, std::string(kManifest) + "10096 b.txt\n"},
        {"a list of another set",
         [](SignedFetchTest& t) { t.Serve(List(7, 1, "10050\n10099 other.zip\n")); },
         ListRefusal::kManifest},
        {"an older serial", [](SignedFetchTest& t) { t.Serve(List(5)); }, ListRefusal::kRollback},
        {"the same serial with other bytes",
         [](SignedFetchTest& t) { t.Serve(List(6, 1, kManifest, kNow + 2 * 86400)); },
         ListRefusal::kRollback},
    };
    // Serial 6 is the baseline for the rows: 7 passes the serial rule and must fail elsewhere, 5
    // is older, and 6 with a later expiry has the same serial but other bytes.
    Serve(List(6));
    ListRefusal why{};
    ASSERT_TRUE(Fetch(&why));
    const std::string kept = dir.Read(update::kAcceptedListFile);
    for (const Row& row : rows) {
        // Rows run in order against the same kept list; one wrongly accepted would replace it and
        // upset the rows after it.
        row.serve(*this);
        // No row expects kStore, so a refusal that left this value unset would show up as a
        // mismatch.
        ListRefusal refusal = ListRefusal::kStore;
        auto list = Fetch(&refusal, row.manifest);
        ASSERT_FALSE(list) << row.what;
        EXPECT_EQ(static_cast<int>(refusal), static_cast<int>(row.expected)) << row.what;
        EXPECT_FALSE(list.error().Message().empty()) << row.what;
        EXPECT_EQ(dir.Read(update::kAcceptedListFile), kept) << row.what;
    }
    // Equal texts collapse in the set, so ten entries prove ten different wordings, including
    // those for refusals no row above provokes.
    std::set<std::string> texts;
    for (auto r :
         {ListRefusal::kFetch, ListRefusal::kForm, ListRefusal::kSignature, ListRefusal::kExpired,
          ListRefusal::kManifest, ListRefusal::kRollback, ListRefusal::kStore,
          ListRefusal::kNotCertified, ListRefusal::kCertificateExpired, ListRefusal::kKeyReplaced})
        texts.insert(update::ListRefusalText(r));
    EXPECT_EQ(texts.size(), 10u);
}

TEST(TrustedKeys, FromPublisherPubBesideTheBuiltInOnes) {
    ScratchInstallDir dir;
    // None built into the test build, no file: an unverified set.
    auto none = update::InstallationTrustedKeys();
    // An absent file is a success with no keys, unlike a file that is present but holds none,
    // which fails below.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The file is found despite its mixed case; the comment line is skipped, a label after a key
    // is allowed, and keys come back in file order.
    dir.Write("Publisher.PUB", "# the publisher\n" + trust::FormatPublicKey(Public(1)) + "\n" +
                                   trust::FormatPublicKey(Public(2), "spare"));
    auto two = update::InstallationTrustedKeys();
    ASSERT_TRUE(two) << two.error().Message();
    EXPECT_EQ(*two, (std::vector<trust::PublicKey>{Public(1), Public(2)}));

    // A damaged key file never turns the launcher unverified; the reason names it
    // once, as it lies.
    dir.Write("Publisher.PUB", "# the publisher\ned25519 not-a-key\n");
    auto damaged = update::InstallationTrustedKeys();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().Message(), "Publisher.PUB: line 2: the key is not 64 hex digits");

    // Nor does one that holds no key (what an interrupted install leaves).
    for (const char* text : {"", "\n\n", "# the publisher's key\n\n# comes here\n"}) {
        dir.Write("Publisher.PUB", text);
        auto empty = update::InstallationTrustedKeys();
        ASSERT_FALSE(empty) << text;
        // rfind with position 0 is a prefix test, leaving the rest of the message free.
        EXPECT_EQ(empty.error().Message().rfind("no key in publisher.pub", 0), 0u)
            << empty.error().Message();
    }
}

}  // namespace
