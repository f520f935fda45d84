// The signed list (update1.sig) served beside update1.htm: the manifest's exact
// bytes, the size and SHA-256 of every file it names and of every entry each
// archive installs, a serial number and an expiry, signed with Ed25519.
//
//     orv-signed-list 1
//     serial 7
//     expires 2027-01-16T00:00:00Z
//     manifest 1893 9f2c...
//     file data_ui_citadel.zip 70234112 3b1f...
//     entry data_ui_citadel.zip data/ui/citadel.bmp 1048630 77aa...
//     mirror-url https://cdn.example.net/orv/patch/
//     file sound_bells.txt 12 e3b0...
//     delta data/ui/citadel.bmp 1040000 5c0e... 1048630 77aa... citadel.9a3e.zst 20831 b07d...
//     blocks 70234112 3b1f... 1048576 data_ui_citadel.zip.0c1d2e3f4a5b6c7d.blocks 2144 0c1d...
//     signature ed25519 1d9f...
//
// Lines end with LF alone; fields are separated by one space; names and paths are
// percent-encoded; the signature covers every byte before its line, and nothing
// may follow that line. Lines of other keywords after `manifest` are signed
// extensions this reader does not know: they are kept aside, not refused.
//
// A `delta` line (PATH, BASE size and SHA-256, TARGET size and SHA-256, PATCH name,
// size and SHA-256) offers a zstd patch that turns the installed copy BASE of PATH
// into TARGET; old launchers keep it aside unread.
//
// A `blocks SIZE SHA256 BLOCK_SIZE NAME NAME_SIZE NAME_SHA256` line names the block
// file that holds the SHA-256 of each block of the contents of that size and SHA-256
// (blockhashes.h), whichever file or entry has them; old launchers keep it aside
// unread.
//
// A `manifest-base64 BASE64` line holds update1.htm's exact bytes (those the
// `manifest` line gives the size and SHA-256 of), so that a launcher can take the
// manifest from the list alone; a `certificate ...` line (certificate.h) names the
// release key that signed the list. Old launchers keep both aside unread.
//
// A `mirror-url URL` line names another server holding the same files as the base URL,
// tried in line order when a file fails there; the URL is written as it is (it is
// already in URL form) and old launchers keep the line aside unread. The manifest
// and this list always come from the base URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "trust/blockhashes.h"
#include "trust/certificate.h"
#include "trust/publisherkey.h"
#include "trust/sha256.h"

namespace trust {

// Beside update1.htm on the server.
constexpr char kSignedListName[] = "update1.sig";
constexpr size_t kMaxSignedListSize = 4 << 20;
constexpr std::string_view kSignedListHeader = "orv-signed-list 1";
constexpr size_t kMaxMirrors = 8;

struct ListedEntry {
    std::string path;  // installed path, relative to the installation directory
    uint64_t size = 0;
    Digest sha256{};
};

struct ListedFile {
    std::string name;  // as in the manifest (the server's name, with '_')
    uint64_t size = 0;
    Digest sha256{};
    std::vector<ListedEntry> entries;  // what unpacking this archive writes, in order
    // The list's block hashes of these bytes, when it has them (a `blocks` line of
    // this size and SHA-256), so that a kept part of the download is checked by
    // block. Set by the parser; the writer writes the list's `blocks` lines only.
    std::optional<ListedBlocks> blocks{};
};

// A patch served beside the manifest that rebuilds one installed file from an
// earlier copy of it (update/delta.h applies it). Several may name one path, each
// from another base.
struct ListedDelta {
    std::string path;  // installed path, as entry paths are written
    uint64_t baseSize = 0;
    Digest baseSha256{};
    uint64_t targetSize = 0;
    Digest targetSha256{};
    std::string patchName;  // served name, relative to the manifest's folder
    uint64_t patchSize = 0;
    Digest patchSha256{};
};

struct SignedList {
    uint64_t serial = 0;
    int64_t expires = 0;  // seconds since 1970 UTC
    uint64_t manifestSize = 0;
    Digest manifestSha256{};
    std::vector<ListedFile> files;             // in manifest order
    std::vector<ListedDelta> deltas;           // in list order
    std::vector<ListedBlocks> blocks;          // in list order, one per contents
    std::vector<std::string> mirrors;          // base URLs ending in '/', in the order to try
    std::vector<std::string> unknownLines;     // as written, without their LF
    std::optional<std::string> manifestBytes;  // update1.htm's bytes, when the list holds them
    std::optional<Certificate> certificate;    // when a release key signed the list

    // Set by the parser.
    Signature signature{};
    size_t signedLength = 0;  // the bytes the signature covers
    // Where each name is in `files`, so that a run of thousands of files does not
    // look through them all for each; a list made otherwise is looked through.
    std::unordered_map<std::string, size_t> fileIndex;

    const ListedFile* FindFile(std::string_view name) const;
    // The block hashes of the contents of `size` bytes and `sha256`; null when none.
    const ListedBlocks* FindBlocks(uint64_t size, const Digest& sha256) const;
};

// Strict: every refusal names the line and what is wrong with it. Checks the form
// only; the signature, the expiry and the manifest are separate checks (listcheck.h).
// The publisher writes lists with listwriter.h.
platform::Expected<SignedList> ParseSignedList(std::string_view bytes);

// A path an entry may install, as the launcher's unpacking plan gives them: a name
// the launcher writes (not absolute, no drive letter, no ".." component, no NUL),
// its components separated by single '/' (no '\'), none empty or ".", so that it
// names a file and each file has one spelling.
bool IsSafeInstalledPath(std::string_view path);

// A patch's served name: one that goes into a URL and a file name as it is (ASCII
// letters, digits, '.', '_', '-'; not starting with '.'; at most 200 bytes), so that
// it names a file beside the manifest and never a temporary's form.
bool IsSafePatchName(std::string_view name);

// A block file's served name: as a patch's, ending in ".blocks" instead.
bool IsSafeBlockFileName(std::string_view name);

// A mirror's base URL: "http://" or "https://", a host without credentials, a path
// ending in '/' (names are appended to it as to the base URL), no query or
// fragment, printable ASCII without spaces, at most 1000 bytes.
bool IsAcceptableMirrorUrl(std::string_view url);

}  // namespace trust
