// Fuzz target: the signed list's parser, the pre-load list's (its form's other
// kind), and the launcher's other small parsers of untrusted text (the signature
// check, publisher.pub, the accepted-list record). Any crash, sanitizer report or
// broken invariant is a bug.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "publish/listwriter.h"
#include "publish/secretkey.h"
#include "trust/listcheck.h"
#include "trust/preloadlist.h"
#include "trust/publisherkey.h"
#include "trust/signedlist.h"

namespace {

// Aborting, instead of returning, makes the fuzzer report the run as a crash and keep the input
// that caused it.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Compares two parsed lists field by field. The element counts are compared before any loop, so
// the loops can index both sides by the first one's count. Order matters: the same files in
// another order count as a different model. A file's own `blocks` is not compared here; the target
// checks its presence against FindBlocks.
bool SameModel(const trust::SignedList& a, const trust::SignedList& b) {
    if (a.serial != b.serial || a.expires != b.expires || a.manifestSize != b.manifestSize ||
        a.manifestSha256 != b.manifestSha256 || a.files.size() != b.files.size() ||
        a.deltas.size() != b.deltas.size() || a.blocks.size() != b.blocks.size() ||
        a.unknownLines != b.unknownLines || a.mirrors != b.mirrors || a.signature != b.signature ||
        a.manifestBytes != b.manifestBytes ||
        a.certificate.has_value() != b.certificate.has_value())
        return false;
    // The list line contains all five certificate fields, so equal text means equal certificates.
    // Presence was compared above, so b has a certificate whenever a does.
    if (a.certificate && (trust::FormatCertificateLine(*a.certificate) !=
                          trust::FormatCertificateLine(*b.certificate)))
        return false;
    for (size_t i = 0; i < a.files.size(); ++i) {
        const auto &x = a.files[i], &y = b.files[i];
        if (x.name != y.name || x.size != y.size || x.sha256 != y.sha256 ||
            x.entries.size() != y.entries.size())
            return false;
        // The entry counts were found equal just above, so y.entries[j] exists for each j.
        for (size_t j = 0; j < x.entries.size(); ++j) {
            const auto &e = x.entries[j], &f = y.entries[j];
            if (e.path != f.path || e.size != f.size || e.sha256 != f.sha256)
                return false;
        }
    }
    for (size_t i = 0; i < a.deltas.size(); ++i) {
        const auto &x = a.deltas[i], &y = b.deltas[i];
        if (x.path != y.path || x.baseSize != y.baseSize || x.baseSha256 != y.baseSha256 ||
            x.targetSize != y.targetSize || x.targetSha256 != y.targetSha256 ||
            x.patchName != y.patchName || x.patchSize != y.patchSize ||
            x.patchSha256 != y.patchSha256)
            return false;
    }
    for (size_t i = 0; i < a.blocks.size(); ++i) {
        const auto &x = a.blocks[i], &y = b.blocks[i];
        if (x.size != y.size || x.sha256 != y.sha256 || x.blockSize != y.blockSize ||
            x.name != y.name || x.fileSize != y.fileSize || x.fileSha256 != y.fileSha256)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto list = trust::ParseSignedList(bytes);
    if (list) {
        Check(list->serial >= 1, "a serial of at least 1");
        // Must hold before the substr below: it leaves at least one byte for the signature line.
        Check(list->signedLength < size, "the signature line inside the input");
        const std::string_view sigLine = bytes.substr(list->signedLength);
        Check(sigLine.substr(0, 18) == "signature ed25519 ", "the last line is the signature");
        // What the writer makes of the model reads back as the same model.
        const std::string rewritten = publish::WriteSignedListBody(*list) + std::string(sigLine);
        // The writer produces only the body, so the input's own signature line is put back to
        // complete the text. Models are compared and not bytes, which leaves the writer free to
        // spell the same list differently.
        auto again = trust::ParseSignedList(rewritten);
        // Has to come before the next check, which dereferences the result.
        Check(again.has_value(), "the writer's text parses");
        Check(SameModel(*list, *again), "the writer's text gives the same model");
        for (const auto& f : list->files) {
            for (const auto& e : f.entries)
                Check(trust::IsSafeInstalledPath(e.path), "entry paths are safe");
        }
        for (const auto& d : list->deltas) {
            Check(trust::IsSafeInstalledPath(d.path), "delta paths are safe");
            Check(trust::IsSafePatchName(d.patchName), "patch names are plain");
            Check(list->FindFile(d.patchName) == nullptr, "no patch has a listed file's name");
        }
        for (const auto& b : list->blocks) {
            Check(trust::IsSafeBlockFileName(b.name), "block file names are plain");
            Check(trust::IsAcceptableBlockSize(b.blockSize), "block sizes are bounded");
            // A SHA-256 takes 32 bytes, so a file of three blocks needs a block file of exactly 96
            // bytes.
            Check(b.fileSize == b.Count() * 32, "a hash for each block");
            Check(list->FindFile(b.name) == nullptr, "no block file has a listed file's name");
        }
        for (const auto& f : list->files) {
            // The lookup goes by size and hash, not by name, so files with equal contents get the
            // same answer. The check works both ways: block hashes missing from a file are caught
            // as well as ones it should not have.
            const trust::ListedBlocks* b = list->FindBlocks(f.size, f.sha256);
            Check(f.blocks.has_value() == (b != nullptr), "a file's block hashes are its own");
        }
    } else {
        Check(!list.error().cause().empty(), "a refusal says why");
    }

    // Runs whether or not the first parser accepted the bytes; otherwise a text that both accept
    // would go unnoticed.
    auto preload = trust::ParsePreloadList(bytes);
    if (preload) {
        Check(!list, "no text is both kinds of list");
        Check(preload->version >= 1 && preload->version <= 32767, "a version Config.bin holds");
        Check(preload->list.deltas.empty() && preload->list.mirrors.empty() &&
                  !preload->list.manifestBytes,
              "nothing of the set's list");
        // If signedLength lay past the end, substr would throw, and the uncaught exception would
        // end the run as a crash too.
        const std::string_view sigLine = bytes.substr(preload->list.signedLength);
        const std::string rewritten =
            publish::WritePreloadListBody(*preload) + std::string(sigLine);
        auto again = trust::ParsePreloadList(rewritten);
        Check(again.has_value(), "the writer's pre-load list parses");
        // SameModel sees only the embedded list, so the version is compared beside it.
        Check(again->version == preload->version && SameModel(preload->list, again->list),
              "the writer's pre-load list gives the same model");
        for (const auto& f : preload->list.files) {
            for (const auto& e : f.entries)
                Check(trust::IsSafeInstalledPath(e.path), "entry paths are safe");
        }
    } else {
        Check(!preload.error().cause().empty(), "a refusal says why");
    }

    // A key of a fixed seed that is in no input: nothing may verify with it.
    static const trust::PublicKey key = [] {
        // Runs once, on the first input, and the key is then reused. The seed bytes begin 0xA5,
        // 0xA4, 0xA7, 0xA6; being fixed, they let a failing input fail again in a later run.
        std::array<uint8_t, 32> seed;
        for (size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<uint8_t>(0xA5 ^ i);
        auto pub = publish::PublicKeyOf(publish::SecretKey(seed));
        Check(pub.has_value(), "a public key from a fixed seed");
        return *pub;
    }();
    // One key has to be passed: with an empty vector VerifyListSignature returns at its first test
    // and the signature line would never be read.
    Check(!trust::VerifyListSignature(bytes, {key}), "no signature by a key nobody used");

    // A key is written as 64 hex digits, so 130 bytes of input can hold two keys at most.
    if (auto keys = trust::ParseTrustedKeys(bytes))
        Check(keys->size() <= size / 64, "no more keys than the text can hold");
    // This record is compared byte for byte, a stricter demand than the lists above face: whatever
    // parses must be exactly what the formatter writes.
    if (auto accepted = trust::ParseAcceptedList(bytes))
        Check(trust::FormatAcceptedList(*accepted) == bytes, "the record is canonical");
    return 0;
}
