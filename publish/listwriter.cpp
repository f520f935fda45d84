#include "publish/listwriter.h"

#include "trust/listtext.h"
#include "trust/sha256.h"

namespace publish {

namespace {

constexpr std::string_view kSignaturePrefix = "signature ed25519 ";

}  // namespace

std::string WriteSignedListBody(const trust::SignedList& list) {
    std::string out;
    out += trust::kSignedListHeader;
    out += "\nserial " + std::to_string(list.serial) + "\n";
    out += "expires " + trust::FormatUtcTime(list.expires) + "\n";
    out += "manifest " + std::to_string(list.manifestSize) + " " +
           trust::ToHex(list.manifestSha256) + "\n";
    if (list.manifestBytes)
        out += "manifest-base64 " + trust::Base64Encode(*list.manifestBytes) + "\n";
    if (list.certificate)
        out += trust::FormatCertificateLine(*list.certificate) + "\n";
    for (const std::string& url : list.mirrors)
        out += "mirror-url " + url + "\n";
    for (const trust::ListedFile& f : list.files) {
        const std::string name = trust::PercentEncode(f.name);
        out += "file " + name + " " + std::to_string(f.size) + " " + trust::ToHex(f.sha256) + "\n";
        for (const trust::ListedEntry& e : f.entries)
            out += "entry " + name + " " + trust::PercentEncode(e.path) + " " +
                   std::to_string(e.size) + " " + trust::ToHex(e.sha256) + "\n";
    }
    for (const trust::ListedDelta& d : list.deltas)
        out += "delta " + trust::PercentEncode(d.path) + " " + std::to_string(d.baseSize) + " " +
               trust::ToHex(d.baseSha256) + " " + std::to_string(d.targetSize) + " " +
               trust::ToHex(d.targetSha256) + " " + trust::PercentEncode(d.patchName) + " " +
               std::to_string(d.patchSize) + " " + trust::ToHex(d.patchSha256) + "\n";
    for (const trust::ListedBlocks& b : list.blocks)
        out += "blocks " + std::to_string(b.size) + " " + trust::ToHex(b.sha256) + " " +
               std::to_string(b.blockSize) + " " + trust::PercentEncode(b.name) + " " +
               std::to_string(b.fileSize) + " " + trust::ToHex(b.fileSha256) + "\n";
    for (const std::string& line : list.unknownLines)
        out += line + "\n";
    return out;
}

platform::Expected<std::string> SignList(const trust::SignedList& list, const SecretKey& key) {
    std::string body = WriteSignedListBody(list);
    auto sig = Sign(key, body);
    if (!sig)
        return std::move(sig).error();
    return body + std::string(kSignaturePrefix) + trust::BytesToHex(sig->data(), sig->size()) +
           "\n";
}

}  // namespace publish
