// orv-publish as an operator runs it: exit statuses, messages, files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "publish/listwriter.h"
#include "tests/trust/deltafixture.h"
#include "tests/trust/trustfixture.h"
#include "trust/certificate.h"
#include "trust/listtext.h"

namespace {

using trusttest::SampleSet;
using trusttest::TempDir;

// A status of -1 stands for a run that did not exit normally, so a crash can't match the 0, 1 or 2
// the tests expect.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Wraps an argument in single quotes so the shell passes it on untouched. A quote inside closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty string
// becomes '', which still counts as an argument.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the tool through the shell with both output streams sent to files in a temporary directory.
// The files have to be read before returning, because the directory is deleted when io goes out of
// scope.
ToolRun Publish(const std::vector<std::string>& args) {
    TempDir io;
    std::string cmd = Quote(ORV_PUBLISH_TOOL);
    for (const auto& a : args)
        cmd += " " + Quote(a);
    cmd += " >" + Quote(io.File("out")) + " 2>" + Quote(io.File("err"));
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    // The value from std::system is a wait status, not an exit code, and must be unpacked before
    // it is compared. If the shell can't find the tool, the status here is 127.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = io.Read("out");
    r.err = io.Read("err");
    return r;
}

TEST(PublishToolTest, HelpAndVersion) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                  {"keygen", "--help"},
                                                                  {"certify", "--help"},
                                                                  {"sign", "--help"},
                                                                  {"delta", "--help"},
                                                                  {"verify", "--help"}}) {
        const ToolRun r = Publish(args);
        EXPECT_EQ(r.status, 0) << args[0];
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // "starts with" test; the other tests use the same idiom.
        EXPECT_EQ(r.out.rfind("usage: orv-publish", 0), 0u) << r.out;
    }
    const ToolRun v = Publish({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("orv-publish ", 0), 0u);
    // Command lines that can't be understood: no command, an unknown one, an option without its
    // value, a misspelled option, a missing required option and numbers that are not accepted.
    // They exit with 2, while a well-formed request that is refused exits with 1. The test creates
    // no k, t or d, so the 2 has to come from the arguments alone.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"publish"},
             {"sign", "--key"},
             {"sign", "--kye", "k", "d"},
             {"verify", "d"},
             {"delta", "--key", "k", "d"},
             {"delta", "--key", "k", "--base", "t", "--level", "23", "d"},
             {"delta", "--key", "k", "--base", "t", "--min-size", "-1", "d"}}) {
        const ToolRun r = Publish(args);
        // The first case has no arguments, and back() on an empty vector is undefined, hence the
        // guard.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.back());
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
}

TEST(PublishToolTest, KeygenMakesAPrivateSecretAndNeverOverwrites) {
    TempDir dir;
    const ToolRun r =
        Publish({"keygen", "--secret", dir.File("k.sec"), "--public", dir.File("k.pub")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dir.File("k.sec").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. 0600 lets the owner read and write and gives
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.Read("k.sec").rfind("ed25519-secret ", 0), 0u);
    EXPECT_EQ(dir.Read("k.pub").rfind("ed25519 ", 0), 0u);

    const std::string secret = dir.Read("k.sec");
    // The secret's path is reused but the public path is new. If k2.pub appeared, the tool would
    // have written half a key pair before noticing that the secret exists.
    const ToolRun again =
        Publish({"keygen", "--secret", dir.File("k.sec"), "--public", dir.File("k2.pub")});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(dir.Read("k.sec"), secret);
    EXPECT_FALSE(dir.Exists("k2.pub"));
}

// The fingerprint keygen prints after "fingerprint: ".
std::string PrintedFingerprint(const std::string& out, const std::string& label) {
    // find stops at the first match, so output with several fingerprints needs a label long enough
    // to pick one, such as "root fingerprint: ". A missing label gives an empty string, and output
    // that ends early gives fewer than 32 characters.
    const size_t at = out.find(label);
    return at == std::string::npos ? "" : out.substr(at + label.size(), 32);
}

TEST(PublishToolTest, CertifyCountsSerialsBesideTheRootAndPrintsFingerprints) {
    TempDir keys;
    const ToolRun root =
        Publish({"keygen", "--secret", keys.File("root.key"), "--public", keys.File("root.pub")});
    const ToolRun release =
        Publish({"keygen", "--secret", keys.File("rel.key"), "--public", keys.File("rel.pub")});
    ASSERT_EQ(root.status, 0) << root.err;
    ASSERT_EQ(release.status, 0) << release.err;
    const std::string rootPrint = PrintedFingerprint(root.out, "fingerprint: ");
    const std::string releasePrint = PrintedFingerprint(release.out, "fingerprint: ");
    // Checked before the fingerprint is used for comparison: a label missing from both keygen and
    // certify would give two empty strings, which compare equal.
    EXPECT_EQ(rootPrint.size(), 32u) << root.out;
    EXPECT_NE(rootPrint, releasePrint);

    // Each call certifies the same release key with the same root, so only the output name and the
    // extra options differ between runs.
    const auto certify = [&](const std::string& out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{
            "certify", "--root",      keys.File("root.key"), "--public", keys.File("rel.pub"),
            "--out",   keys.File(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Publish(args);
    };
    const ToolRun first = certify("rel1.cert");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("serial 1,"), std::string::npos) << first.out;
    EXPECT_EQ(PrintedFingerprint(first.out, "root fingerprint: "), rootPrint) << first.out;
    EXPECT_EQ(PrintedFingerprint(first.out, "release key fingerprint: "), releasePrint);
    auto cert = trust::ParseCertificateFile(keys.Read("rel1.cert"));
    ASSERT_TRUE(cert) << cert.error().Message();
    // Without --expires the certificate lasts 365 days, 31536000 seconds. The 120 seconds of slack
    // cover the time between the tool reading the clock and this line reading it.
    EXPECT_NEAR(static_cast<double>(cert->expires - std::time(nullptr)), 365.0 * 86400, 120);
    // The counter's path is the root secret's path with ".serial" added, and it holds the last
    // serial given out.
    EXPECT_EQ(keys.Read("root.key.serial"), "orv-certificate-counter 1\nlast 1\n");

    // Never over a certificate, and the counter not moved by a refusal.
    const ToolRun again = certify("rel1.cert");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    const ToolRun past = certify("old.cert", {"--expires", "2020-01-01"});
    EXPECT_EQ(past.status, 1);
    EXPECT_FALSE(keys.Exists("old.cert"));
    EXPECT_EQ(keys.Read("root.key.serial"), "orv-certificate-counter 1\nlast 1\n");
    // After two refusals the next certificate gets serial 2, so no number was skipped. 2040 is a
    // leap year, which makes 29 February a real date, and a date without a time means midnight
    // UTC.
    const ToolRun second = certify("rel2.cert", {"--expires", "2040-02-29"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("serial 2, expires 2040-02-29T00:00:00Z"), std::string::npos)
        << second.out;
}

// The steps share one served directory and build on each other: each expected serial and snapshot
// depends on the runs before it, so they can't be reordered freely.
TEST(PublishToolTest, SignVerifyAndRefuse) {
    TempDir keys, served;
    ASSERT_EQ(
        Publish({"keygen", "--secret", keys.File("k.sec"), "--public", keys.File("k.pub")}).status,
        0);
    SampleSet::Write(served);

    const ToolRun sign = Publish({"sign", "--key", keys.File("k.sec"), served.path()});
    ASSERT_EQ(sign.status, 0) << sign.err;
    // The sample archive has five entries but counts as three: the directory entry is left out,
    // and the two spellings of the shared bitmap are one target.
    EXPECT_NE(sign.out.find("serial 1, 2 files, 3 archive entries"), std::string::npos) << sign.out;
    EXPECT_EQ(served.Read("update1.htm"), SampleSet::kManifest);
    const ToolRun ok = Publish({"verify", "--public", keys.File("k.pub"), served.path()});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("sound"), std::string::npos);

    // The new text is 11 bytes where the signed one had 10, so verify can name both sizes.
    served.Write("sound_bells.txt", "ding dong!\n");
    const ToolRun bad = Publish({"verify", "--public", keys.File("k.pub"), served.path()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("sound_bells.txt: 11 bytes, listed 10"), std::string::npos) << bad.out;

    // A changed file under a published name: refused, nothing written.
    const auto before = trusttest::Snapshot(served.path());
    const ToolRun refused = Publish({"sign", "--key", keys.File("k.sec"), served.path()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refused: sound_bells.txt: published before with other contents"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("nothing was written"), std::string::npos);
    // The snapshot maps each file's path to its contents, so a file added, removed or altered by
    // the refused run would show up here.
    EXPECT_EQ(trusttest::Snapshot(served.path()), before);

    // An expiry in the past, or under a day, is refused and the served list stays
    // as it was; under a week it is signed with a warning, and verify then warns
    // and fails unless told fewer days.
    served.Write("sound_bells.txt", SampleSet::kBells);
    const auto signedBefore = trusttest::Snapshot(served.path());
    // One date is long past, the other an hour (3600 seconds) ahead, which is in the future but
    // still under the one-day minimum.
    for (const std::string& date :
         {std::string("2020-01-01"), trust::FormatUtcTime(std::time(nullptr) + 3600)}) {
        const ToolRun past =
            Publish({"sign", "--key", keys.File("k.sec"), "--expires", date, served.path()});
        EXPECT_EQ(past.status, 1) << date << past.err;
        EXPECT_NE(past.err.find("refused: update1.sig: "), std::string::npos) << past.err;
        EXPECT_EQ(trusttest::Snapshot(served.path()), signedBefore) << date;
    }
    // Three days ahead lies between the two limits: more than the day needed for signing, less
    // than the week that avoids the warning.
    const ToolRun shortLived =
        Publish({"sign", "--key", keys.File("k.sec"), "--expires",
                 trust::FormatUtcTime(std::time(nullptr) + 3 * 86400), served.path()});
    EXPECT_EQ(shortLived.status, 0) << shortLived.err;
    EXPECT_NE(shortLived.err.find("warning: the list expires at"), std::string::npos)
        << shortLived.err;
    // Serial 2 directly follows the first signing, so the three refused runs in between used up no
    // number.
    EXPECT_NE(shortLived.out.find("serial 2"), std::string::npos);
    const ToolRun soon = Publish({"verify", "--public", keys.File("k.pub"), served.path()});
    EXPECT_EQ(soon.status, 1) << soon.out << soon.err;
    EXPECT_NE(soon.err.find("warning: "), std::string::npos) << soon.err;
    EXPECT_NE(soon.err.find("within 7 days"), std::string::npos) << soon.err;
    // Three days remain, which is outside a two-day window, so the same list now passes.
    const ToolRun fewerDays =
        Publish({"verify", "--public", keys.File("k.pub"), "--warn-days", "2", served.path()});
    EXPECT_EQ(fewerDays.status, 0) << fewerDays.out << fewerDays.err;

    // An expired list (signed past the tool) is refused by verify.
    {
        // The tool won't sign a past expiry, so the list is parsed, changed in that one field and
        // signed again through the library. It uses the same key, which leaves the expiry as the
        // reason for verify to fail.
        auto list = trust::ParseSignedList(served.Read("update1.sig"));
        ASSERT_TRUE(list);
        list->expires = *trust::ParseUtcDateOrTime("2020-01-01");
        served.Write("update1.sig",
                     *publish::SignList(*list, *publish::ReadSecretKeyFile(keys.File("k.sec"))));
    }
    const ToolRun expired = Publish({"verify", "--public", keys.File("k.pub"), served.path()});
    EXPECT_EQ(expired.status, 1);
    EXPECT_NE(expired.out.find("expired at 2020-01-01T00:00:00Z"), std::string::npos);

    // There is no month 13, so this is a malformed argument and exits with 2, unlike the valid but
    // past dates above, which exit with 1.
    const ToolRun badDate =
        Publish({"sign", "--key", keys.File("k.sec"), "--expires", "2020-13-01", served.path()});
    EXPECT_EQ(badDate.status, 2);
    EXPECT_NE(badDate.err.find("is not YYYY-MM-DD"), std::string::npos);
}

TEST(PublishToolTest, DeltaAddsAPatchAndVerifyAcceptsIt) {
    TempDir keys, served, tree;
    ASSERT_EQ(
        Publish({"keygen", "--secret", keys.File("k.sec"), "--public", keys.File("k.pub")}).status,
        0);
    SampleSet::Write(served);
    ASSERT_EQ(Publish({"sign", "--key", keys.File("k.sec"), served.path()}).status, 0);
    // An installation at the manifest's minimum, whose citadel.bmp ends otherwise.
    tree.Write("Config.bin", trusttest::ConfigBin(10050));
    // Old and new contents are both 70003 bytes and differ only in the last three, "old" against
    // "end". That is well above the --min-size of 1000 given below.
    tree.Write("data/ui/citadel.bmp", std::string(70000, 'c') + "old");

    const ToolRun delta = Publish({"delta", "--key", keys.File("k.sec"), "--base", tree.path(),
                                   "--min-size", "1000", served.path()});
    ASSERT_EQ(delta.status, 0) << delta.out << delta.err;
    // The delta's name starts with the target path, its slashes turned into underscores. The match
    // stops at the dot, so the rest of the name is left open.
    EXPECT_NE(delta.out.find("data/ui/citadel.bmp from " + tree.path() + ": data_ui_citadel.bmp."),
              std::string::npos)
        << delta.out;
    // Adding a delta signs the list anew, so the serial goes from the 1 of the first signing to 2.
    EXPECT_NE(delta.out.find("serial 2, 1 deltas added, 1 listed"), std::string::npos) << delta.out;
    EXPECT_EQ(served.Read("update1.htm"), SampleSet::kManifest);
    const ToolRun ok = Publish({"verify", "--public", keys.File("k.pub"), served.path()});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;

    // Nothing new the second time: the list stays.
    const std::string list = served.Read("update1.sig");
    // Kept to compare byte for byte: a repeated run that signed again would change at least the
    // serial, even with the same deltas listed.
    const ToolRun again = Publish({"delta", "--key", keys.File("k.sec"), "--base", tree.path(),
                                   "--min-size", "1000", served.path()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("no new delta"), std::string::npos) << again.out;
    EXPECT_EQ(served.Read("update1.sig"), list);
}

}  // namespace
