// Release keys end to end: an operator certifies release keys with the root key
// the installation trusts, signs with them through orv-publish, nginx serves the
// set and orv-patch updates. Each way a signer can be wrong is refused with its own
// text, before anything past the list is asked for, Config.bin untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/wholefile.h"
#include "publish/certify.h"
#include "tests/update/listrewrite.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"

namespace {

namespace fs = std::filesystem;
using update_test::RunTool;
using update_test::ServerProcess;
using update_test::ToolResult;
using TempDir = update_test::ScratchDir;

ToolResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORV_PUBLISH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

ToolResult Patch(const TempDir& inst) {
    return RunTool({ORV_PATCH_TOOL, "--dir", inst.path()});
}

// The root the installations trust, another root, and two release keys, with
// certificates: A and B by the root (serials 1 and 2), A by the other root.
class Keys {
  public:
    Keys() {
        for (const char* name : {"root", "other", "a", "b"})
            Expect(Publish({"keygen", "--secret", Key(name), "--public", Pub(name)}));
        Expect(
            Publish({"certify", "--root", Key("root"), "--public", Pub("a"), "--out", Cert("a")}));
        Expect(
            Publish({"certify", "--root", Key("root"), "--public", Pub("b"), "--out", Cert("b")}));
        Expect(Publish({"certify", "--root", Key("other"), "--public", Pub("a"), "--out",
                        dir_.File("a-other.cert")}));
    }
    std::string Key(const std::string& name) const { return dir_.File(name + ".key"); }
    std::string Pub(const std::string& name) const { return dir_.File(name + ".pub"); }
    std::string Cert(const std::string& name) const { return dir_.File(name + ".cert"); }
    std::string PublicLine(const std::string& name) const { return dir_.Read(name + ".pub"); }

    // Signs `served` with `key`; with `cert` as a release key.
    ToolResult Sign(const TempDir& served, const std::string& key, const std::string& cert = "",
                    const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"sign", "--key", Key(key)};
        if (!cert.empty())
            args.insert(args.end(), {"--cert", cert});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(served.path());
        return Publish(args);
    }

    // A certificate of `key` by `root` the tool would not make (expired, say).
    trust::Certificate Made(const std::string& root, const std::string& key, uint64_t serial,
                            int64_t expires) const {
        auto secret = publish::ReadSecretKeyFile(Key(root));
        auto pub = trust::ReadTrustedKeysFile(Pub(key));
        EXPECT_TRUE(secret && pub && pub->size() == 1);
        return *publish::MakeCertificate(*secret, pub->front(), serial, expires);
    }

  private:
    static void Expect(const ToolResult& r) { EXPECT_EQ(r.status, 0) << r.err; }
    TempDir dir_;
};

void WriteSet(const TempDir& served, int version) {
    std::string manifest = "10050\n";
    for (int v = 10095; v <= version; ++v) {
        const std::string name = "horn" + std::to_string(v) + ".txt";
        served.Write(name, "toot " + std::to_string(v) + "\n");
        manifest += std::to_string(v) + " " + name + "\n";
    }
    served.Write("update1.htm", manifest);
}

// The requests nginx logged from `from` on.
std::vector<std::string> RequestsFrom(const ServerProcess& nginx, size_t from) {
    auto all = nginx.Requests();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                    all.end());
}

struct ChainRow {
    const char* name;
    // Signs `served`; `seen` runs the installation once against the set as it is.
    std::function<void(const Keys&, const TempDir& served, const std::function<void()>& seen)> sign;
    const char* refusal;  // nullptr: accepted
};

std::vector<ChainRow> ChainRows() {
    const int64_t now = std::time(nullptr);
    return {
        {"a list signed by the root itself",
         [](const Keys& k, const TempDir& s, const auto&) {
             EXPECT_EQ(k.Sign(s, "root").status, 0);
         },
         nullptr},
        {"a list signed by a certified release key",
         [](const Keys& k, const TempDir& s, const auto&) {
             EXPECT_EQ(k.Sign(s, "a", k.Cert("a")).status, 0);
         },
         nullptr},
        {"an expired certificate",
         [now](const Keys& k, const TempDir& s, const auto&) {
             EXPECT_EQ(k.Sign(s, "a", k.Cert("a")).status, 0);
             const trust::Certificate old = k.Made("root", "a", 1, now - 60);
             update_test::RewriteList(s.File("update1.sig"), k.Key("a"),
                                      [&](trust::SignedList& l) { l.certificate = old; });
         },
         "The patch list's signing key has expired.(update1.sig)"},
        {"a certificate from an untrusted root, claiming the trusted one",
         [](const Keys& k, const TempDir& s, const auto&) {
             EXPECT_EQ(k.Sign(s, "a", k.Cert("a-other")).status, 0);
             const auto root = trust::ReadTrustedKeysFile(k.Pub("root"));
             update_test::RewriteList(s.File("update1.sig"), k.Key("a"), [&](trust::SignedList& l) {
                 l.certificate->root = root->front();
             });
         },
         "The patch list's signing key is not certified by the game's publisher.(update1.sig)"},
        {"a lower certificate serial after a higher one was seen",
         [](const Keys& k, const TempDir& s, const auto& seen) {
             // B (serial 2) signs a set that brings nothing and is seen; then A
             // (serial 1) signs the real set, with a higher list serial.
             const std::string manifest = s.Read("update1.htm");
             s.Write("update1.htm", "10050\n");
             EXPECT_EQ(k.Sign(s, "b", k.Cert("b")).status, 0);
             seen();
             s.Write("update1.htm", manifest);
             fs::remove(s.File("update1.sig"));
             EXPECT_EQ(k.Sign(s, "a", k.Cert("a")).status, 0);
         },
         "The patch list is signed with a key the publisher has replaced.(update1.sig)"},
        {"a release key certified for another root",
         [](const Keys& k, const TempDir& s, const auto&) {
             EXPECT_EQ(k.Sign(s, "a", k.Cert("a-other")).status, 0);
         },
         "The patch list's signing key is not certified by the game's publisher.(update1.sig)"},
        {"a tampered certificate (its expiry pushed on)",
         [](const Keys& k, const TempDir& s, const auto&) {
             EXPECT_EQ(k.Sign(s, "a", k.Cert("a")).status, 0);
             update_test::RewriteList(s.File("update1.sig"), k.Key("a"), [](trust::SignedList& l) {
                 l.certificate->expires += 86400 * 365;
             });
         },
         "The patch list's signing key is not certified by the game's publisher.(update1.sig)"},
    };
}

TEST(ReleaseKeys, EachSignerIsAcceptedOrRefusedWithItsOwnText) {
    Keys keys;
    for (const ChainRow& row : ChainRows()) {
        SCOPED_TRACE(row.name);
        TempDir served, inst;
        WriteSet(served, 10095);
        ServerProcess nginx("nginx", served.path());
        update_test::MakeInstallation(inst.path(), nginx.Url("/"));
        inst.Write("publisher.pub", keys.PublicLine("root"));
        row.sign(keys, served, [&] {
            const ToolResult r = Patch(inst);
            EXPECT_EQ(r.status, 0) << r.err;
        });
        const std::string config = inst.Read("Config.bin");
        const size_t before = nginx.Requests().size();

        const ToolResult r = Patch(inst);
        const auto requests = RequestsFrom(nginx, before);
        if (!row.refusal) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10095);
            EXPECT_EQ(inst.Read("horn10095.txt"), "toot 10095\n");
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(row.refusal), std::string::npos) << r.err;
        EXPECT_EQ(inst.Read("Config.bin"), config);
        // Nothing past the list; but an expired one (or certificate) asks for the
        // manifest, to see whether a complete installation may play on as it is.
        std::vector<std::string> expected{"GET /update1.sig HTTP/1.1"};
        if (std::string(row.refusal).find("expired") != std::string::npos)
            expected.push_back("GET /update1.htm HTTP/1.1");
        EXPECT_EQ(requests, expected);
    }
}

// A stolen release key is shut out by the next certificate, without touching the
// installation's trust: the root stays what publisher.pub holds.
TEST(ReleaseKeys, AStolenReleaseKeyIsReplacedByANewCertificate) {
    Keys keys;
    TempDir served, inst;
    WriteSet(served, 10095);
    ServerProcess nginx("nginx", served.path());
    update_test::MakeInstallation(inst.path(), nginx.Url("/"));
    inst.Write("publisher.pub", keys.PublicLine("root"));

    // The set the new launcher ships in is root-signed; then release key A signs,
    // warned that launchers from before release keys cannot follow.
    ASSERT_EQ(keys.Sign(served, "root").status, 0);
    ToolResult r = keys.Sign(served, "a", keys.Cert("a"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("signed by the root key itself"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("signed by release key"), std::string::npos) << r.out;
    r = Patch(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10095);

    // A is stolen: B is certified (serial 2) and takes over, only when told to.
    WriteSet(served, 10096);
    const std::string listA = served.Read("update1.sig");
    r = keys.Sign(served, "b", keys.Cert("b"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("signed by another release key"), std::string::npos) << r.err;
    EXPECT_EQ(served.Read("update1.sig"), listA);
    r = keys.Sign(served, "b", keys.Cert("b"), {"--new-key"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Patch(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10096);
    // The root signs once itself: the kept list no longer names certificate 2, the
    // installation's record of serials still does.
    ASSERT_EQ(keys.Sign(served, "root").status, 0);
    r = Patch(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inst.Read("orv-launcher.sig"), served.Read("update1.sig"));
    const std::string config = inst.Read("Config.bin");

    // The thief signs 10097 with A, its list serial above B's: refused.
    TempDir thief;
    WriteSet(thief, 10097);
    ASSERT_EQ(keys.Sign(thief, "a", keys.Cert("a")).status, 0);
    update_test::RewriteList(thief.File("update1.sig"), keys.Key("a"),
                             [](trust::SignedList& l) { l.serial = 50; });
    for (const char* name : {"horn10097.txt", "update1.htm", "update1.sig"})
        served.Write(name, thief.Read(name));
    const size_t before = nginx.Requests().size();
    r = Patch(inst);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The patch list is signed with a key the publisher has "
                         "replaced.(update1.sig)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("certificate serial 1, replaced by serial 2"), std::string::npos) << r.err;
    EXPECT_EQ(RequestsFrom(nginx, before), std::vector<std::string>{"GET /update1.sig HTTP/1.1"});
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10096);
    EXPECT_EQ(inst.Read("Config.bin"), config);
    EXPECT_FALSE(fs::exists(inst.File("horn10097.txt")));
}

}  // namespace
