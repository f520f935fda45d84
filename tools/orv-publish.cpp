// orv-publish: the operator's tool for signed patch sets. It makes publisher key
// pairs, signs a served folder (writing update1.sig beside update1.htm), adds
// delta patches from earlier installations to it, lists the coming version's files
// for launchers to fetch ahead (update1.pre), and checks a served folder the way a
// launcher would.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/error.h"
#include "publish/certify.h"
#include "publish/deltapublish.h"
#include "publish/preloadset.h"
#include "publish/publishset.h"
#include "publish/secretkey.h"
#include "trust/certificate.h"
#include "trust/listtext.h"
#include "trust/publisherkey.h"

namespace {

// Exit statuses, returned by the command functions and passed on unchanged by main. kRefused
// covers more than refusals: Verify also gives it for problems found and for a sound folder that
// expires soon. Scripts test these numbers and kMainHelp documents them, so they change together.
constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
// Seconds, to be added to the time from std::time: 30 * 86400 is 2592000. The help texts spell
// these defaults out as words ("30 days ahead", "one year ahead"), so a change here needs one
// there.
constexpr int64_t kDefaultLifetime = 30 * 86400;
constexpr int64_t kDefaultCertificateLifetime = 365 * 86400;
// Days, unlike the two lifetimes above; Verify multiplies by 86400 itself.
constexpr uint64_t kDefaultWarnDays = 7;

// The help texts are printed through a "%s" argument or fputs, not as a format string, so a '%' in
// them needs no doubling.
const char kMainHelp[] =
    "usage: orv-publish [--help | --version] COMMAND [ARGS]\n"
    "\n"
    "Signs patch sets so that launchers can tell the published files from any others.\n"
    "\n"
    "commands:\n"
    "  keygen   make a new key pair (a root key or a release key)\n"
    "  certify  certify a release key with the root key\n"
    "  sign     sign a served folder (writes update1.sig and update1.history)\n"
    "  delta    add patches from earlier installations to a signed folder\n"
    "  preload  list the coming version's files for launchers to fetch ahead\n"
    "           (writes update1.pre)\n"
    "  verify   check a served folder as a launcher would\n"
    "\n"
    "'orv-publish COMMAND --help' describes a command. Exit status: 0 done, 1 refused\n"
    "or problems found, 2 wrong usage.\n";

const char kKeygenHelp[] =
    "usage: orv-publish keygen --secret FILE --public FILE [--comment TEXT]\n"
    "\n"
    "Makes a new Ed25519 key pair and prints its fingerprint. The secret key file is\n"
    "created with mode 0600; neither file is ever replaced. A root key's public line\n"
    "goes into each installation's publisher.pub (or the build's ORV_PUBLISHER_KEYS);\n"
    "keep its secret file offline. A release key is certified by the root\n"
    "(orv-publish certify) and signs the lists. The comment, if any, follows the\n"
    "public key on its line.\n";

const char kCertifyHelp[] =
    "usage: orv-publish certify --root ROOT_SECRET --public RELEASE_PUBLIC --out FILE\n"
    "                           [--expires DATE]\n"
    "\n"
    "Certifies the release key RELEASE_PUBLIC with the root key ROOT_SECRET: writes\n"
    "the certificate FILE (never replaced), whose serial is one above the last one\n"
    "made with this root, counted in ROOT_SECRET.serial beside the root key. A\n"
    "launcher that has accepted a certificate refuses those of lower serials from the\n"
    "same root: a new certificate shuts out a stolen or lost release key.\n"
    "\n"
    "DATE is UTC, YYYY-MM-DD (its midnight) or YYYY-MM-DDTHH:MM:SSZ; the default is\n"
    "one year ahead. Prints the serial, the expiry and both keys' fingerprints.\n";

// The numbers in this text are typed in by hand. The 30 days stand for kDefaultLifetime, and the
// block size range is repeated in Sign's complaint while the test itself uses trust::kMinBlockSize
// and trust::kMaxBlockSize.
const char kSignHelp[] =
    "usage: orv-publish sign --key SECRET [--cert CERTIFICATE] [--new-key]\n"
    "                        [--expires DATE] [--block-size N] [--blocks-from N]\n"
    "                        [--mirror URL [--mirror URL ...] | --no-mirrors] DIR\n"
    "\n"
    "DIR is the served folder holding update1.htm and the files it names. Writes\n"
    "DIR/update1.sig: the manifest's exact bytes, the size and SHA-256 of every file\n"
    "it names and of every entry each archive installs, a serial one above the last\n"
    "and an expiry; and records the published names in DIR/update1.history.\n"
    "update1.htm and the patch files are never written.\n"
    "\n"
    "DATE is UTC, YYYY-MM-DD (its midnight) or YYYY-MM-DDTHH:MM:SSZ; the default is\n"
    "30 days ahead. Launchers refuse the list from then on, so sign again before. An\n"
    "expiry in the past or less than a day ahead is refused; less than 7 days warns.\n"
    "\n"
    "SECRET is a root key, or with --cert a release key and its certificate (orv-\n"
    "publish certify), which goes into the list. Launchers from before release keys\n"
    "accept only lists signed by a root key. A list signed under another root or by\n"
    "another release key is replaced only with --new-key. Prints the serial, the\n"
    "expiry and the signing key's fingerprint.\n"
    "\n"
    "Refused, writing nothing: a manifest over 8192 bytes, over 512 files or with a\n"
    "name over 63 characters; a missing file; an archive the launcher would refuse;\n"
    "a name published before with other contents (caches may keep a name forever:\n"
    "new contents need a new name, or an archive of a new name that installs them).\n"
    "Warns of each plain file whose '_' becomes a folder, naming the path it\n"
    "installs.\n"
    "\n"
    "Deltas of the present list (orv-publish delta) are kept while their target is\n"
    "still what the set installs and their patch is in DIR as listed.\n"
    "\n"
    "Every file and archive entry of --blocks-from bytes or more (4 MiB; 0 for\n"
    "none) gets block hashes: the SHA-256 of each block of --block-size bytes (1 MiB,\n"
    "4096 to 67108864) in a file NAME.HASH.blocks written into DIR, listed in\n"
    "update1.sig, so that launchers repair a damaged copy by fetching only its\n"
    "damaged blocks. Such a file is never rewritten: its name holds its hash.\n"
    "\n"
    "Each --mirror names another server holding a copy of DIR (its base URL, http://\n"
    "or https://; a '/' is added at the end when missing); launchers fetch a patch\n"
    "file that fails at the base URL from the mirrors in the order given. At most 8.\n"
    "The manifest and update1.sig always come from the base URL. Without --mirror\n"
    "the present list's mirrors are kept; --mirror replaces them all; --no-mirrors\n"
    "drops them.\n";

// The defaults named here are not set in this tool: Delta writes to its options just what the
// command line gave, so the rest comes from the initial values of publish::DeltaPublishOptions.
const char kDeltaHelp[] =
    "usage: orv-publish delta --key SECRET --base TREE [--base TREE ...]\n"
    "                         [--min-size BYTES] [--versions N] [--level L]\n"
    "                         [--expires DATE] DIR\n"
    "\n"
    "DIR is a served folder signed with SECRET (orv-publish sign). Each TREE is an\n"
    "installation at an earlier version (its Config.bin says which). For each file\n"
    "of at least BYTES (default 4194304) that the set installs and that differs in a\n"
    "TREE whose launcher would fetch it, makes a zstd patch from the TREE's copy to\n"
    "the published bytes (zstd level L, 1 to 22, default 3: higher levels take many\n"
    "times longer for little or no gain). A patch is kept only when it is less than\n"
    "half the file; it is written into DIR under a name of its own and listed as a\n"
    "delta line in update1.sig, which is signed again with the next serial (same\n"
    "expiry unless DATE is given). Launchers whose installed copy is the patch's base\n"
    "download the patch instead of the file; any other launcher, old ones included,\n"
    "downloads the full files, which stay. update1.htm is never written.\n"
    "\n"
    "Only TREEs at one of the last N versions below the manifest's newest (default\n"
    "3) are used; others are skipped with a note. Signing DIR again keeps the deltas\n"
    "whose target is unchanged.\n";

const char kPreloadHelp[] =
    "usage: orv-publish preload --key SECRET [--cert CERTIFICATE] [--new-key]\n"
    "                           [--expires DATE] --manifest NEXT DIR\n"
    "\n"
    "NEXT is the update1.htm that will be served on release day, kept off the server\n"
    "until then; the files it brings are uploaded to DIR under their new names\n"
    "already. Writes DIR/update1.pre: the size and SHA-256 of every file NEXT brings\n"
    "beyond the served update1.htm (and every entry each archive installs), the\n"
    "version they bring, a serial of its own one above the last pre-load list's and\n"
    "an expiry; and records the names in DIR/update1.history. Launchers that trust\n"
    "the key fetch those files into their kept parts in the background, and take\n"
    "them from there on release day. update1.htm and update1.sig are never written;\n"
    "old launchers never ask for update1.pre.\n"
    "\n"
    "DATE, SECRET, --cert and --new-key as for sign (--new-key: the served\n"
    "update1.sig is signed by another key). Refused, writing nothing: what sign\n"
    "refuses of NEXT and its files, a NEXT that brings no version newer than the\n"
    "served update1.htm, or whose first line would send installations at the served\n"
    "version to reinstall.\n"
    "\n"
    "On release day: put NEXT in place as DIR/update1.htm, sign DIR, and remove\n"
    "DIR/update1.pre (verify reports one whose version is served already).\n";

// The default of 7 days is kDefaultWarnDays, written out by hand.
const char kVerifyHelp[] =
    "usage: orv-publish verify --public FILE [--warn-days N] DIR\n"
    "\n"
    "Checks DIR as a launcher trusting the keys in FILE (a public key file or a\n"
    "publisher.pub) would: the signature, the expiry, the manifest's bytes, every\n"
    "file's size and SHA-256 and every archive's entries; and of each delta, the\n"
    "patch's size, SHA-256 and frame header and that its target is what the set\n"
    "installs (its base only installations have); and of each block file, its size,\n"
    "SHA-256 and that it holds the hashes of the blocks of what it is listed for. A\n"
    "pre-load list (update1.pre) is checked the same way, and reported when its\n"
    "version is served already. Prints the list's serial, expiry and signing key's\n"
    "fingerprint, and each problem; exit status 0 when the folder is sound, 1\n"
    "otherwise, 1 too with a warning when the list expires within N days (default\n"
    "7).\n";

// Help asked for goes to standard output with kOk; help after a mistake comes through here, to
// standard error. The complaint is made printable because it often quotes the command line. The
// status is returned so that callers can end with "return Usage(...)".
int Usage(const char* help, const std::string& complaint) {
    std::fprintf(stderr, "orv-publish: %s\n\n%s", platform::Printable(complaint).c_str(), help);
    return kUsage;
}

// `what` is a fixed prefix such as "warning: " or "refused: ", or empty, and is printed as it is.
// `text` may hold paths and arguments, so it goes through Printable.
void Report(const char* what, const std::string& text) {
    std::fprintf(stderr, "orv-publish: %s%s\n", what, platform::Printable(text).c_str());
}

// --name VALUE and --name=VALUE for the names in `valued`; --help; one operand at
// most when `operand` is given. Fills `values`; false with a complaint otherwise.
struct Args {
    // Keyed by the name without its dashes. An option that was not given has no entry, so callers
    // ask count() first: operator[] would add an empty string. Keygen relies on just that for its
    // optional comment.
    std::map<std::string, std::string> values;
    // Kept in command line order, which Sign passes on as the order of the mirrors.
    std::vector<std::string> repeated;  // every value of the one repeatable option
    std::optional<std::string> operand;
    bool help = false;
};

// Expects argv to begin after the command's name, since it reads from index 0. When it returns
// false, `out` may be partly filled and should not be used. Options and the operand may come in
// any order.
bool ParseArgs(int argc, char** argv, const std::vector<std::string>& valued, bool wantsOperand,
               Args& out, std::string& complaint, const std::string& repeatable = {}) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // Does not end the parsing, so a mistake elsewhere still wins over the help text. This is
        // tested only where an option or operand may stand: in "--key --help" the second word is
        // the value of key.
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        // A bare "--" and words with a single dash, such as "-x", fail this test and are handled
        // below as operands.
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            std::string name = arg.substr(2), value;
            // The first '=' splits, so a value may hold others: "--comment=a=b" gives the name
            // "comment" and the value "a=b".
            const size_t eq = name.find('=');
            bool inline_value = eq != std::string::npos;
            if (inline_value) {
                // The value is copied out before resize cuts it off the name.
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            bool known = false;
            for (const auto& v : valued)
                known = known || v == name;
            // The empty test matters: "--=x" has an empty name, which would otherwise equal the
            // default empty `repeatable` and pass as known.
            known = known || (!repeatable.empty() && name == repeatable);
            if (!known) {
                complaint = "unknown option " + arg;
                return false;
            }
            // Tested by the '=' and not by an empty value, so "--key=" counts as given, with an
            // empty value, and does not take the next word.
            if (!inline_value) {
                if (i + 1 >= argc) {
                    complaint = "--" + name + " needs a value";
                    return false;
                }
                // The next word is taken whatever it looks like, even if it begins with "--"; the
                // increment keeps the loop from reading it again.
                value = argv[++i];
            }
            // Comes before the duplicate test below, which would refuse the second use of an
            // option meant to be repeated.
            if (name == repeatable) {
                out.repeated.push_back(value);
                continue;
            }
            // A second value is refused instead of replacing the first, so that two different keys
            // or dates on one line cannot be mixed up silently.
            if (out.values.count(name)) {
                complaint = "--" + name + " given twice";
                return false;
            }
            out.values[name] = value;
            continue;
        }
        // Reached by words that are not options. The first becomes the operand where the command
        // wants one; a second, or the first for keygen and certify, is an error.
        if (!wantsOperand || out.operand) {
            complaint = "unexpected argument " + arg;
            return false;
        }
        out.operand = arg;
    }
    return true;
}

// Makes the key in memory, then has WriteKeyPair write both files, and prints the fingerprint
// last. The arguments are checked before any key is made.
int Keygen(int argc, char** argv) {
    Args a;
    std::string complaint;
    if (!ParseArgs(argc, argv, {"secret", "public", "comment"}, false, a, complaint))
        return Usage(kKeygenHelp, complaint);
    if (a.help) {
        std::fputs(kKeygenHelp, stdout);
        return kOk;
    }
    if (!a.values.count("secret") || !a.values.count("public"))
        return Usage(kKeygenHelp, "keygen needs --secret FILE and --public FILE");
    auto key = publish::GenerateSecretKey();
    if (!key) {
        Report("", key.error().Message());
        return kRefused;
    }
    // values["comment"] yields an empty string when the option was not given.
    if (auto s = publish::WriteKeyPair(a.values["secret"], a.values["public"], *key,
                                       a.values["comment"]);
        !s) {
        Report("", s.error().Message());
        return kRefused;
    }
    // By now both files are written, so a failure here does not undo the command: the fingerprint
    // is shown as unavailable and the status stays kOk.
    auto pub = publish::PublicKeyOf(*key);
    std::printf(
        "secret key: %s (mode 0600; keep it off the patch server)\npublic key: %s\n"
        "fingerprint: %s\n",
        platform::Printable(a.values["secret"]).c_str(),
        platform::Printable(a.values["public"]).c_str(),
        pub ? trust::KeyFingerprint(*pub).c_str() : "(unavailable)");
    return kOk;
}

// --expires DATE, or `now` + `lifetime`; nullopt when DATE is not a date.
std::optional<int64_t> ExpiryArg(Args& a, int64_t now, int64_t lifetime) {
    // The default cannot fail, so nullopt means that a DATE was given and not understood. A date
    // in the past is returned like any other: judging the range is left to the callers.
    if (!a.values.count("expires"))
        return now + lifetime;
    return trust::ParseUtcDateOrTime(a.values["expires"]);
}

// One key from a public key file (its first).
std::optional<trust::PublicKey> ReadOnePublicKey(const std::string& path) {
    // Uses the reader for files of many keys, then insists on a single one.
    auto keys = trust::ReadTrustedKeysFile(path);
    if (!keys) {
        Report("", keys.error().Message());
        return std::nullopt;
    }
    // A file with two keys is refused rather than its first being picked, so a certificate cannot
    // go to a key the operator did not mean. An empty file is refused too, which keeps front()
    // defined.
    if (keys->size() != 1) {
        Report("", path + " holds " + std::to_string(keys->size()) + " keys, not one");
        return std::nullopt;
    }
    return keys->front();
}

// The secret key file, with a warning when others may read it; nullopt (reported)
// when it cannot be read.
std::optional<publish::SecretKey> ReadSecretKey(const std::string& keyPath) {
    // The mask 077 picks out the permission bits of group and others: 0640 leaves 040 and warns,
    // 0600 leaves 0 and does not. It is a warning only, and the key is still used. If stat fails
    // nothing is said here, as reading the file below reports its own error.
    struct stat st;
    if (stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        Report("warning: ", keyPath + " can be read by other users; it should have mode 0600");
    auto key = publish::ReadSecretKeyFile(keyPath);
    if (!key) {
        Report("", key.error().Message());
        return std::nullopt;
    }
    // Without std::move the key would be copied out of the result object; with it, the key can be
    // moved.
    return std::move(*key);
}

// The key that signed a list, and its certificate when it is a release key.
void PrintSigner(const trust::PublicKey& signer, const std::optional<trust::Certificate>& cert) {
    // No certificate means that the signer is itself a root key.
    if (!cert) {
        std::printf("signed by root key %s\n", trust::KeyFingerprint(signer).c_str());
        return;
    }
    // The serial is cast because printf cannot convert its arguments: %llu needs exactly an
    // unsigned long long, whatever type the field has.
    std::printf(
        "signed by release key %s, certificate serial %llu by root %s, expires %s\n",
        trust::KeyFingerprint(signer).c_str(), static_cast<unsigned long long>(cert->serial),
        trust::KeyFingerprint(cert->root).c_str(), trust::FormatUtcTime(cert->expires).c_str());
}

// A whole decimal number within [low, high]; nullopt for anything else.
std::optional<uint64_t> NumberArg(const std::string& text, uint64_t low, uint64_t high) {
    // Both bounds are allowed values. With 4096 as `low`, "4095" gives nullopt and "4096" gives
    // 4096. Callers turn nullopt into a usage error that names the range in their own words.
    auto v = trust::ParseListNumber(text);
    if (!v || *v < low || *v > high)
        return std::nullopt;
    return v;
}

// Takes the options without a value (`flags`) out of the arguments; the rest are
// left for ParseArgs. Each one given is in `given`.
std::vector<char*> TakeFlags(int argc, char** argv, const std::vector<std::string>& flags,
                             std::vector<std::string>& given) {
    // Holds argv's own pointers, not copies, so the result is good for as long as argv is.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        // Compares the text of the whole word. "--new-key=1" is therefore no match and is left for
        // ParseArgs, which refuses it as unknown. This runs before options are paired with their
        // values, so a word equal to a flag is taken out even right after an option that expects a
        // value.
        if (std::find(flags.begin(), flags.end(), argv[i]) != flags.end())
            given.push_back(argv[i]);
        else
            rest.push_back(argv[i]);
    }
    return rest;
}

// A flag given twice is in the list twice, which makes no difference to this test.
bool Given(const std::vector<std::string>& given, const char* flag) {
    return std::find(given.begin(), given.end(), flag) != given.end();
}

// --cert FILE, when given, into `cert`; false (reported) when it cannot be read.
bool CertificateArg(Args& a, std::optional<trust::Certificate>& cert) {
    // A missing --cert is no error: `cert` stays unset, which stands for signing with a root key.
    if (!a.values.count("cert"))
        return true;
    auto read = publish::ReadCertificateFile(a.values["cert"]);
    if (!read) {
        Report("", read.error().Message());
        return false;
    }
    cert = *read;
    return true;
}

// A writing command's warnings, and its refusals with the word that nothing was
// written to `dir`; false when it refused.
bool ReportOutcome(const std::vector<std::string>& warnings,
                   const std::vector<platform::Error>& problems, const std::string& dir) {
    // Warnings are printed even when the command refused, and before the refusals.
    for (const std::string& w : warnings)
        Report("warning: ", w);
    // An empty problem list is the whole test of success; warnings do not count against it.
    if (problems.empty())
        return true;
    for (const platform::Error& e : problems)
        Report("refused: ", e.Message());
    Report("", "nothing was written to " + dir);
    return false;
}

// Checks the whole command line first, then reads the certificate and the secret key, and then
// leaves the work to SignServedSet. Usage errors are therefore found before a key file is opened.
int Sign(int argc, char** argv) {
    std::vector<std::string> flags;
    // The two flags must go first: ParseArgs knows only options that have a value and would refuse
    // them as unknown.
    std::vector<char*> args = TakeFlags(argc, argv, {"--no-mirrors", "--new-key"}, flags);
    const bool noMirrors = Given(flags, "--no-mirrors");
    Args a;
    std::string complaint;
    // "mirror" is passed as the repeatable option, so its values land in a.repeated and not in
    // a.values.
    if (!ParseArgs(static_cast<int>(args.size()), args.data(),
                   {"key", "cert", "expires", "block-size", "blocks-from"}, true, a, complaint,
                   "mirror"))
        return Usage(kSignHelp, complaint);
    if (a.help) {
        std::fputs(kSignHelp, stdout);
        return kOk;
    }
    if (!a.values.count("key") || !a.operand)
        return Usage(kSignHelp, "sign needs --key SECRET and the folder DIR");
    // Read once, so that the default expiry and the time given to SignServedSet are counted from
    // the same instant.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t expires = now + kDefaultLifetime;
    if (a.values.count("expires")) {
        // Only the form of the date is checked here. Whether it is too near or past is not, and
        // the value goes on to SignServedSet as it is.
        auto t = trust::ParseUtcDateOrTime(a.values["expires"]);
        if (!t)
            return Usage(kSignHelp, "--expires " + a.values["expires"] +
                                        " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)");
        expires = *t;
    }
    // One asks for a new list of mirrors and the other for none, so neither could be preferred
    // without ignoring the operator.
    if (noMirrors && !a.repeated.empty())
        return Usage(kSignHelp, "--mirror and --no-mirrors together");
    // Fields not set below keep their initial values, which is how options that were not given get
    // their defaults.
    publish::SignOptions options;
    options.newKey = Given(flags, "--new-key");
    if (a.values.count("block-size")) {
        // The limits come from the trust library, while the complaint below repeats them as
        // digits.
        auto v = NumberArg(a.values["block-size"], trust::kMinBlockSize, trust::kMaxBlockSize);
        if (!v)
            return Usage(kSignHelp, "--block-size " + a.values["block-size"] +
                                        " is not a number of bytes from 4096 to 67108864");
        options.blocks.blockSize = *v;
    }
    if (a.values.count("blocks-from")) {
        // Zero is let through because it has a meaning of its own: no block hashes at all.
        auto v = NumberArg(a.values["blocks-from"], 0, trust::kMaxListNumber);
        if (!v)
            return Usage(kSignHelp,
                         "--blocks-from " + a.values["blocks-from"] + " is not a number of bytes");
        options.blocks.from = *v;
    }
    // false means that a certificate was named but could not be read. Signing without it would
    // treat the key as a root key, so the command stops.
    if (!CertificateArg(a, options.certificate))
        return kRefused;
    // The mirror list has three states: unset keeps the present list's mirrors, set but empty
    // drops them, and set with entries replaces them. emplace() with nothing added makes the
    // second state.
    if (noMirrors)
        options.mirrors.emplace();
    if (!a.repeated.empty()) {
        options.mirrors.emplace();
        // Taken by value, since the loop may change its copy. The search for "://" comes first and
        // also guarantees that the text is not empty when back() is called. A base ending in
        // "files" becomes "files/"; text without "://" is passed on as given.
        for (std::string url : a.repeated) {
            // A base URL names a folder; names are appended to it.
            if (url.find("://") != std::string::npos && url.back() != '/')
                url += '/';
            options.mirrors->push_back(std::move(url));
        }
    }
    // Reported already when it fails, so the caller adds no message. The same holds for the other
    // helpers that read files here.
    auto key = ReadSecretKey(a.values["key"]);
    if (!key)
        return kRefused;
    const std::string& dir = *a.operand;
    publish::SignOutcome out = publish::SignServedSet(dir, *key, now, expires, options);
    // Everything printed after this describes a set that has been signed.
    if (!ReportOutcome(out.warnings, out.problems, dir))
        return kRefused;
    // The serial, counts and expiry are taken from the outcome and not from the arguments, so the
    // line shows what the signing reported.
    std::printf("signed %s: serial %llu, %zu files, %zu archive entries, expires %s\n",
                platform::Printable(dir).c_str(), static_cast<unsigned long long>(out.serial),
                out.files, out.entries, trust::FormatUtcTime(out.expires).c_str());
    PrintSigner(out.signer, out.certificate);
    // Lines about deltas and block files are left out when there are none.
    if (out.deltas > 0)
        std::printf("kept %zu deltas whose target is unchanged\n", out.deltas);
    if (out.blockFiles > 0)
        std::printf("listed %zu block hash file%s\n", out.blockFiles,
                    out.blockFiles == 1 ? "" : "s");
    for (const std::string& m : out.mirrors)
        std::printf("mirror %s\n", platform::Printable(m).c_str());
    return kOk;
}

// Checks the dates and both keys before CertifyReleaseKey is called, so a mistake in the arguments
// does not get as far as making a certificate.
int Certify(int argc, char** argv) {
    Args a;
    std::string complaint;
    if (!ParseArgs(argc, argv, {"root", "public", "out", "expires"}, false, a, complaint))
        return Usage(kCertifyHelp, complaint);
    if (a.help) {
        std::fputs(kCertifyHelp, stdout);
        return kOk;
    }
    if (!a.values.count("root") || !a.values.count("public") || !a.values.count("out"))
        return Usage(kCertifyHelp, "certify needs --root SECRET, --public FILE and --out FILE");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Uses the certificate's own default of 365 days, not the 30 days of a list.
    const auto expires = ExpiryArg(a, now, kDefaultCertificateLifetime);
    if (!expires)
        return Usage(kCertifyHelp, "--expires " + a.values["expires"] +
                                       " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)");
    // Exactly 86400 seconds ahead passes, 86399 is refused, and a past date gives a negative
    // difference and is refused too. The date was well formed, so the status is kRefused and not
    // kUsage.
    if (*expires - now < 86400) {
        Report("refused: ", "the certificate would expire at " + trust::FormatUtcTime(*expires) +
                                ", less than a day ahead");
        return kRefused;
    }
    // The public key is read before the secret one, so a bad release key file stops the command
    // without the root key being opened.
    const auto release = ReadOnePublicKey(a.values["public"]);
    if (!release)
        return kRefused;
    auto root = ReadSecretKey(a.values["root"]);
    if (!root)
        return kRefused;
    // Takes the root key's path as well as the key itself, because the last serial is counted in a
    // file named after that path.
    auto cert =
        publish::CertifyReleaseKey(a.values["root"], *root, *release, a.values["out"], *expires);
    if (!cert) {
        Report("refused: ", cert.error().Message());
        return kRefused;
    }
    // Both fingerprints come from the finished certificate, so the operator can compare what was
    // really certified with the keys that were meant.
    std::printf(
        "certificate %s: serial %llu, expires %s\nroot fingerprint: %s\n"
        "release key fingerprint: %s\n",
        platform::Printable(a.values["out"]).c_str(), static_cast<unsigned long long>(cert->serial),
        trust::FormatUtcTime(cert->expires).c_str(), trust::KeyFingerprint(cert->root).c_str(),
        trust::KeyFingerprint(cert->key).c_str());
    return kOk;
}

// Each option is copied over only when given. The work is done by PublishDeltas, which reports as
// it goes through options.note and returns the rest in its outcome.
int Delta(int argc, char** argv) {
    Args a;
    std::string complaint;
    if (!ParseArgs(argc, argv, {"key", "min-size", "versions", "level", "expires"}, true, a,
                   complaint, "base"))
        return Usage(kDeltaHelp, complaint);
    if (a.help) {
        std::fputs(kDeltaHelp, stdout);
        return kOk;
    }
    // The --base values are in a.repeated, so an empty list there means that no TREE was named.
    if (!a.values.count("key") || a.repeated.empty() || !a.operand)
        return Usage(kDeltaHelp, "delta needs --key SECRET, at least one --base TREE and DIR");
    publish::DeltaPublishOptions options;
    options.trees = a.repeated;
    if (a.values.count("min-size")) {
        // Starts at 1, so "0" is a usage error here, unlike --blocks-from of sign.
        auto v = NumberArg(a.values["min-size"], 1, trust::kMaxListNumber);
        if (!v)
            return Usage(kDeltaHelp, "--min-size " + a.values["min-size"] +
                                         " is not a number of bytes (1 or more)");
        options.minSize = *v;
    }
    if (a.values.count("versions")) {
        // The upper bound also guarantees that the cast to int below keeps the value.
        auto v = NumberArg(a.values["versions"], 1, 32767);
        if (!v)
            return Usage(kDeltaHelp,
                         "--versions " + a.values["versions"] + " is not a number from 1");
        options.versions = static_cast<int>(*v);
    }
    if (a.values.count("level")) {
        // The bound of 1000 only makes the cast to int exact; IsDeltaLevel decides which levels
        // are accepted. The range test must come first, since it also guards the dereference of v.
        auto v = NumberArg(a.values["level"], 1, 1000);
        if (!v || !publish::IsDeltaLevel(static_cast<int>(*v)))
            return Usage(kDeltaHelp, "--level " + a.values["level"] + " is not a zstd level");
        options.level = static_cast<int>(*v);
    }
    // Does not use ExpiryArg, which would fill in a default date. Here an option not given has to
    // stay unset, so that the list keeps the expiry it has.
    if (a.values.count("expires")) {
        auto t = trust::ParseUtcDateOrTime(a.values["expires"]);
        if (!t)
            return Usage(kDeltaHelp, "--expires " + a.values["expires"] +
                                         " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)");
        options.expires = *t;
    }
    auto key = ReadSecretKey(a.values["key"]);
    if (!key)
        return kRefused;
    // Flushed after each line: with standard output going to a pipe or a file, the notes would
    // otherwise sit in the buffer while a slow patch is being made.
    options.note = [](const std::string& line) {
        std::printf("%s\n", platform::Printable(line).c_str());
        std::fflush(stdout);
    };
    const std::string& dir = *a.operand;
    const publish::DeltaOutcome out =
        publish::PublishDeltas(dir, *key, static_cast<int64_t>(std::time(nullptr)), options);
    for (const std::string& w : out.warnings)
        Report("warning: ", w);
    // ReportOutcome is not used because its last line says that nothing was written to the folder.
    // Here the claim is narrower: the list was not changed.
    if (!out.problems.empty()) {
        for (const platform::Error& e : out.problems)
            Report("refused: ", e.Message());
        Report("", "the list of " + dir + " was not changed");
        return kRefused;
    }
    // Serial 0 stands for no newly signed list. The line is then left out, and the status is still
    // kOk because there were no problems.
    if (out.serial != 0)
        std::printf("signed %s: serial %llu, %zu deltas added, %zu listed\n",
                    platform::Printable(dir).c_str(), static_cast<unsigned long long>(out.serial),
                    out.added, out.listed);
    return kOk;
}

// Runs in the same order as Sign: flags, arguments, certificate, key, then the library call. It
// has no repeatable option, so --mirror is unknown here.
int Preload(int argc, char** argv) {
    std::vector<std::string> flags;
    std::vector<char*> args = TakeFlags(argc, argv, {"--new-key"}, flags);
    Args a;
    std::string complaint;
    if (!ParseArgs(static_cast<int>(args.size()), args.data(),
                   {"key", "cert", "expires", "manifest"}, true, a, complaint))
        return Usage(kPreloadHelp, complaint);
    if (a.help) {
        std::fputs(kPreloadHelp, stdout);
        return kOk;
    }
    if (!a.values.count("key") || !a.values.count("manifest") || !a.operand)
        return Usage(kPreloadHelp,
                     "preload needs --key SECRET, --manifest NEXT and the folder DIR");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The same default lifetime as a signed list, counted from the `now` that is passed to
    // PreloadComingSet as well.
    const auto expires = ExpiryArg(a, now, kDefaultLifetime);
    if (!expires)
        return Usage(kPreloadHelp, "--expires " + a.values["expires"] +
                                       " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)");
    publish::PreloadOptions options;
    options.newKey = Given(flags, "--new-key");
    if (!CertificateArg(a, options.certificate))
        return kRefused;
    auto key = ReadSecretKey(a.values["key"]);
    if (!key)
        return kRefused;
    const std::string& dir = *a.operand;
    // `dir` is the served folder, and the manifest is the coming one, which is not yet in that
    // folder.
    const publish::PreloadOutcome out =
        publish::PreloadComingSet(dir, a.values["manifest"], *key, now, *expires, options);
    if (!ReportOutcome(out.warnings, out.problems, dir))
        return kRefused;
    std::printf(
        "pre-load list %s/update1.pre: serial %llu, version %d, %zu files (%llu bytes), %zu "
        "archive entries, expires %s\n",
        platform::Printable(dir).c_str(), static_cast<unsigned long long>(out.serial), out.version,
        out.files, static_cast<unsigned long long>(out.bytes), out.entries,
        trust::FormatUtcTime(out.expires).c_str());
    PrintSigner(out.signer, out.certificate);
    return kOk;
}

// Needs public keys only. It runs two checks, one of the signed list and one of the pre-load list,
// and puts their problems in one list, so that a fault in the first does not hide those of the
// second. The status is kOk only with no problems and no expiry within the warning time.
int Verify(int argc, char** argv) {
    Args a;
    std::string complaint;
    if (!ParseArgs(argc, argv, {"public", "warn-days"}, true, a, complaint))
        return Usage(kVerifyHelp, complaint);
    if (a.help) {
        std::fputs(kVerifyHelp, stdout);
        return kOk;
    }
    if (!a.values.count("public") || !a.operand)
        return Usage(kVerifyHelp, "verify needs --public FILE and the folder DIR");
    // Several keys are fine here, unlike in Certify: the folder is checked against the whole set
    // of keys in the file.
    auto keys = trust::ReadTrustedKeysFile(a.values["public"]);
    if (!keys) {
        Report("", keys.error().Message());
        return kRefused;
    }
    // With no key there is nothing to check a signature against, so this ends as an error of the
    // key file and not as problems of the folder.
    if (keys->empty()) {
        Report("", a.values["public"] + " holds no key");
        return kRefused;
    }
    uint64_t warnDays = kDefaultWarnDays;
    if (a.values.count("warn-days")) {
        // At most 36500 days, which is 3153600000 seconds: more than 32 bits hold, but no trouble
        // for the int64_t sum below. With 0, only a list that expires at `now` or before would
        // give the warning.
        auto v = NumberArg(a.values["warn-days"], 0, 36500);
        if (!v)
            return Usage(kVerifyHelp,
                         "--warn-days " + a.values["warn-days"] + " is not a number of days");
        warnDays = *v;
    }
    const std::string& dir = *a.operand;
    // One instant serves both checks and the warning, so they cannot disagree about what has
    // expired.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    publish::ServedListInfo info;
    auto problems = publish::CheckServedSet(dir, *keys, now, &info);
    // The description is printed before the problems and even when there are some. Serial 0 is
    // taken to mean that there is no list to describe.
    if (info.serial != 0)
        std::printf("serial %llu, expires %s\n", static_cast<unsigned long long>(info.serial),
                    trust::FormatUtcTime(info.expires).c_str());
    // Tested apart from the serial, since the signer is an optional of its own and must be set
    // before it is read.
    if (info.signer)
        PrintSigner(*info.signer, info.certificate);
    publish::ServedPreloadInfo preload;
    // The errors are moved, not copied, out of the returned list, which is why the loop variable
    // is not const. Both checks then share one tally.
    for (platform::Error& e : publish::CheckServedPreload(dir, *keys, now, &preload))
        problems.push_back(std::move(e));
    if (preload.serial != 0)
        std::printf("pre-load list: serial %llu, version %d, expires %s\n",
                    static_cast<unsigned long long>(preload.serial), preload.version,
                    trust::FormatUtcTime(preload.expires).c_str());
    // The problems go to standard output and the count to standard error, so the list can be piped
    // or saved by itself.
    for (const platform::Error& e : problems)
        std::printf("%s\n", e.Message().c_str());
    if (!problems.empty()) {
        Report("", platform::Printable(dir) + ": " + std::to_string(problems.size()) +
                       (problems.size() == 1 ? " problem" : " problems"));
        return kRefused;
    }
    // Sound now, but not for long: the next signing must not be missed.
    const int64_t soon = now + static_cast<int64_t>(warnDays) * 86400;
    // Without a certificate this falls back to the list's own expiry, so the comparisons below
    // need no case for root keys.
    const int64_t certEnd = info.certificate ? info.certificate->expires : info.expires;
    // An expiry equal to `soon` already counts. With 7 days, `soon` is now + 604800: a list ending
    // at that second warns, one ending a second later does not. The pre-load list's expiry takes
    // no part in this test.
    if (info.expires <= soon || certEnd <= soon) {
        // Names whichever ends first and gives its date. With a list good for 20 days and a
        // certificate for 5, the certificate is named; when both end together, the list is.
        Report("warning: ", platform::Printable(dir) + ": the " +
                                (info.expires <= certEnd ? "list" : "release key's certificate") +
                                " expires at " +
                                trust::FormatUtcTime(std::min(info.expires, certEnd)) +
                                ", within " + std::to_string(warnDays) +
                                " days: sign again (or certify again) before then");
        // The folder is sound, but the status is not 0, so a scheduled check shows a failure while
        // there is still time to sign again.
        return kRefused;
    }
    std::printf("%s: sound\n", platform::Printable(dir).c_str());
    return kOk;
}

}  // namespace

// Picks the command by its first argument, and the command's return value becomes the exit status.
// Options placed before the command are not supported, apart from the help and version ones
// handled here.
int main(int argc, char** argv) {
    // The operator's own folders, reached however the operator arranged them
    // (a served folder that is a link to another disk, say).
    platform::SetWritesConfined(false);
    // Must come before argv[1] is read into a string.
    if (argc < 2)
        return Usage(kMainHelp, "no command given");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kMainHelp, stdout);
        return kOk;
    }
    if (cmd == "--version") {
        std::printf("orv-publish %s\n", ORV_VERSION);
        return kOk;
    }
    // Each command gets the arguments after its own name: for "orv-publish sign --key K DIR", argc
    // is 5 and Sign sees the 3 words from "--key" on. ParseArgs and TakeFlags count from 0 and
    // depend on this.
    if (cmd == "keygen")
        return Keygen(argc - 2, argv + 2);
    if (cmd == "certify")
        return Certify(argc - 2, argv + 2);
    if (cmd == "sign")
        return Sign(argc - 2, argv + 2);
    if (cmd == "delta")
        return Delta(argc - 2, argv + 2);
    if (cmd == "preload")
        return Preload(argc - 2, argv + 2);
    if (cmd == "verify")
        return Verify(argc - 2, argv + 2);
    return Usage(kMainHelp, "unknown command " + cmd);
}
