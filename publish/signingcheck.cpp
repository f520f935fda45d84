/*
 * Judges a list about to be signed and collects the findings in the caller's SigningChecks:
 * `problems` for what must stop the signing, `warnings` for what may go ahead. The functions
 * return nothing and only append to `out`, so they can run in any order, and the caller has to
 * look at `problems` before it signs.
 */
#include "publish/signingcheck.h"

#include "trust/listcheck.h"
#include "trust/listtext.h"
#include "unzip/localname.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 7 * kDay;

platform::Error Refusal(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause)).In(trust::kSignedListName);
}

// Rounds down: 90000 seconds give "25 hours", 172800 give "2 days", and 600000 (166 hours) give "6
// days".
std::string Days(int64_t seconds) {
    const int64_t hours = seconds / 3600;
    if (hours < 48)
        return std::to_string(hours) + " hours";
    return std::to_string(hours / 24) + " days";
}

}  // namespace

void CheckListLifetime(int64_t now, int64_t expires, SigningChecks& out) {
    const std::string at = trust::FormatUtcTime(expires);
    // At most one finding, the gravest first; an expiry equal to `now` has passed. With 86399
    // seconds left the list is refused, with exactly 86400 it only warns, and with a full week
    // (604800) nothing is said.
    if (expires <= now)
        out.problems.push_back(
            Refusal("the expiry " + at + " has passed: launchers would refuse the list at once"));
    else if (expires - now < kDay)
        out.problems.push_back(Refusal("the list would expire at " + at + ", in " +
                                       Days(expires - now) +
                                       ": launchers refuse an expired list, so give at least "
                                       "a day (--expires)"));
    else if (expires - now < kWeek)
        out.warnings.push_back("the list expires at " + at + ", in " + Days(expires - now) +
                               ": sign again before then, or launchers refuse it");
}

void CheckCertificateForSigning(const trust::Certificate& cert, const trust::PublicKey& key,
                                int64_t now, int64_t expires, SigningChecks& out) {
    const std::string serial = "certificate serial " + std::to_string(cert.serial);
    // Each of the first two refusals ends the function: the expiry of a certificate that does not
    // fit is of no interest.
    if (cert.key != key) {
        out.problems.push_back(Refusal("the " + serial + " is for the key " +
                                       trust::KeyFingerprint(cert.key) + ", not for --key (" +
                                       trust::KeyFingerprint(key) + ")"));
        return;
    }
    // This shows only that the certificate agrees with the root it names itself; CheckSignerChange
    // compares that root with the served list's.
    if (!trust::VerifyCertificateByItsRoot(cert)) {
        out.problems.push_back(Refusal("the " + serial + " is not signed by its root " +
                                       trust::KeyFingerprint(cert.root)));
        return;
    }
    const std::string at = trust::FormatUtcTime(cert.expires);
    // For a list that runs 30 days, a certificate with 10 days left warns, and one that ends
    // together with the list says nothing.
    if (cert.expires - now < kDay)
        out.problems.push_back(Refusal("the " + serial + " expires at " + at +
                                       ": certify the release key again (orv-publish certify)"));
    else if (cert.expires < expires)
        out.warnings.push_back("the " + serial + " expires at " + at +
                               ", before the list: launchers refuse the list from then on; "
                               "certify the release key again before");
}

void CheckSignerChange(std::string_view previousBytes, const trust::SignedList& previous,
                       const trust::PublicKey& key, const std::optional<trust::Certificate>& cert,
                       bool newKey, SigningChecks& out) {
    // Without a certificate `key` signs as a root itself, so it is the root to compare.
    const trust::PublicKey& newRoot = cert ? cert->root : key;
    const char* override = "; if launchers are to follow the new one, sign with --new-key";
    if (previous.certificate) {
        const trust::Certificate& old = *previous.certificate;
        // Serials are compared under one root only, so a changed root ends here, with `newKey` or
        // without.
        if (old.root != newRoot) {
            if (!newKey)
                out.problems.push_back(
                    Refusal("the served list is signed under another root key (" +
                            trust::KeyFingerprint(old.root) +
                            "); installations that trust only that "
                            "one would refuse the new list" +
                            override));
            return;
        }
        // `newKey` does not lift this refusal, so its message leaves out the --new-key advice.
        // After serial 7, serial 6 is refused and 7 passes.
        if (cert && cert->serial < old.serial) {
            out.problems.push_back(Refusal(
                "the served list carries certificate serial " + std::to_string(old.serial) +
                ": launchers that accepted it refuse serial " + std::to_string(cert->serial)));
            return;
        }
        if (cert && old.key != key && !newKey)
            out.problems.push_back(Refusal("the served list is signed by another release key (" +
                                           trust::KeyFingerprint(old.key) + ")" + override));
        return;
    }
    // Signed by a root itself: by the new one, or the new signer's root?
    if (!trust::VerifyListSignature(previousBytes, {newRoot})) {
        if (!newKey)
            out.problems.push_back(
                Refusal("the served list is signed by another key; "
                        "installations that trust only that one would "
                        "refuse the new list" +
                        std::string(override)));
        return;
    }
    // The root is the same here and only the signer moves to a release key; a root that signs
    // again itself needs no warning.
    if (cert)
        out.warnings.push_back(
            "the served list was signed by the root key itself: launchers from before release "
            "keys accept only root-signed lists and refuse this one; ship the new launcher in a "
            "root-signed set first");
}

void WarnUnderscoreNames(const std::vector<std::string>& names, SigningChecks& out) {
    for (const std::string& name : names) {
        if (unzip::IsArchiveName(name) || name.find('_') == std::string::npos)
            continue;
        // The name is changed in place, so a copy is used and `name` stays as served for the
        // message.
        std::string installed = name;
        UnderscoreToSlash(installed.data());
        out.warnings.push_back(name + " installs as " + installed +
                               " (each '_' of a plain file's name becomes a folder); if that "
                               "is not meant, ship the file in an archive");
    }
}

}  // namespace publish
