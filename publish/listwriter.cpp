/*
 * Builds the text of the signed list and of the pre-load list, then signs it. The two body writers
 * share helpers for the head, certificate, file, block and unknown lines, and differ in what they
 * place between them. Each body ends in a newline, and SignBody signs exactly those bytes before
 * appending the signature line. Values are written as the caller set them, so the serial and
 * expiry must be final before signing.
 */
#include "publish/listwriter.h"

#include "trust/listtext.h"
#include "trust/sha256.h"

namespace publish {

namespace {

// Ends in a space because the hex digits follow directly.
constexpr std::string_view kSignaturePrefix = "signature ed25519 ";

// The first three lines of either list, under its own header.
std::string HeadLines(std::string_view header, const trust::SignedList& list) {
    // The header constant is added without a line end; the newline before "serial" supplies it.
    std::string out(header);
    out += "\nserial " + std::to_string(list.serial) + "\n";
    out += "expires " + trust::FormatUtcTime(list.expires) + "\n";
    return out;
}

// Entry lines follow their own file's line and repeat its name, so a file with two entries gives
// three lines. Names are percent-encoded because spaces separate the fields.
std::string FileLines(const trust::SignedList& list) {
    std::string out;
    for (const trust::ListedFile& f : list.files) {
        const std::string name = trust::PercentEncode(f.name);
        out += "file " + name + " " + std::to_string(f.size) + " " + trust::ToHex(f.sha256) + "\n";
        for (const trust::ListedEntry& e : f.entries)
            out += "entry " + name + " " + trust::PercentEncode(e.path) + " " +
                   std::to_string(e.size) + " " + trust::ToHex(e.sha256) + "\n";
    }
    return out;
}

// The block hash files of large contents, one line for each.
std::string BlockLines(const trust::SignedList& list) {
    std::string out;
    for (const trust::ListedBlocks& b : list.blocks)
        out += "blocks " + std::to_string(b.size) + " " + trust::ToHex(b.sha256) + " " +
               std::to_string(b.blockSize) + " " + trust::PercentEncode(b.name) + " " +
               std::to_string(b.fileSize) + " " + trust::ToHex(b.fileSha256) + "\n";
    return out;
}

// Gives an empty string when there is no certificate, so callers can append the result without
// testing.
std::string CertificateLine(const trust::SignedList& list) {
    return list.certificate ? trust::FormatCertificateLine(*list.certificate) + "\n"
                            : std::string();
}

std::string UnknownLines(const trust::SignedList& list) {
    std::string out;
    for (const std::string& line : list.unknownLines)
        out += line + "\n";
    return out;
}

// The signature covers the whole body, its last newline included, but not the signature line
// itself. An Ed25519 signature is 64 bytes, so 128 hex digits follow the prefix.
platform::Expected<std::string> SignBody(std::string body, const SecretKey& key) {
    auto sig = Sign(key, body);
    if (!sig)
        return std::move(sig).error();
    return body + std::string(kSignaturePrefix) + trust::BytesToHex(sig->data(), sig->size()) +
           "\n";
}

}  // namespace

std::string WriteSignedListBody(const trust::SignedList& list) {
    std::string out = HeadLines(trust::kSignedListHeader, list);
    out += "manifest " + std::to_string(list.manifestSize) + " " +
           trust::ToHex(list.manifestSha256) + "\n";
    // Optional: without the bytes, the list carries only the manifest's size and hash from the
    // line above.
    if (list.manifestBytes)
        out += "manifest-base64 " + trust::Base64Encode(*list.manifestBytes) + "\n";
    out += CertificateLine(list);
    // Mirror addresses are written as they are, unlike names and paths, which are encoded.
    for (const std::string& url : list.mirrors)
        out += "mirror-url " + url + "\n";
    out += FileLines(list);
    // Three pairs of size and hash, in the order base, target, patch; the patch's name stands
    // before its own pair.
    for (const trust::ListedDelta& d : list.deltas)
        out += "delta " + trust::PercentEncode(d.path) + " " + std::to_string(d.baseSize) + " " +
               trust::ToHex(d.baseSha256) + " " + std::to_string(d.targetSize) + " " +
               trust::ToHex(d.targetSha256) + " " + trust::PercentEncode(d.patchName) + " " +
               std::to_string(d.patchSize) + " " + trust::ToHex(d.patchSha256) + "\n";
    out += BlockLines(list);
    out += UnknownLines(list);
    return out;
}

// Takes the version from the pre-load list and the rest from its inner list; that list's manifest,
// mirrors and deltas are not written.
std::string WritePreloadListBody(const trust::PreloadList& preload) {
    std::string out = HeadLines(trust::kPreloadListHeader, preload.list);
    out += "version " + std::to_string(preload.version) + "\n";
    out += CertificateLine(preload.list);
    out += FileLines(preload.list);
    out += BlockLines(preload.list);
    out += UnknownLines(preload.list);
    return out;
}

platform::Expected<std::string> SignList(const trust::SignedList& list, const SecretKey& key) {
    return SignBody(WriteSignedListBody(list), key);
}

platform::Expected<std::string> SignPreloadList(const trust::PreloadList& preload,
                                                const SecretKey& key) {
    return SignBody(WritePreloadListBody(preload), key);
}

}  // namespace publish
