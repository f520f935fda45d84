// The strict reader of the signed list (signedlist.h) and of the pre-load list
// (preloadlist.h), which share their form.
#include <unordered_map>
#include <unordered_set>

#include "platform/ascii.h"
#include "trust/listtext.h"
#include "trust/preloadlist.h"
#include "trust/signedlist.h"

namespace trust {

namespace {

enum class ListKind {
    kSet,      // update1.sig
    kPreload,  // update1.pre
};

using Kind = platform::Error::Kind;

platform::Error LineError(size_t lineNo, const std::string& what) {
    return platform::Error(Kind::kBadData, what).In("line " + std::to_string(lineNo));
}

// Cuts at each single space and returns views into the caller's bytes, so those bytes must outlive
// the result. There is at least one field even for an empty line, which is why f[0] can be read
// without a check. Two spaces in a row would give an empty field, but Parse runs LineFormProblem
// first and that refuses them.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        const size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) {
            out.push_back(line.substr(pos));
            return out;
        }
        out.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
}

// The rules every line obeys, whatever its keyword.
std::string LineFormProblem(std::string_view line) {
    // An empty result from this function means the line is well formed. This test has to come
    // first because back() and front() below need at least one character.
    if (line.empty())
        return "blank line";
    // The byte loop below would refuse a CR too, but only as byte 0x0D. Testing for it here gives
    // a text that names the real mistake, a file saved with CR LF.
    if (line.back() == '\r')
        return "ends with CR LF; lines end with LF alone";
    for (char ch : line) {
        // Where char is signed, bytes from 0x80 up are negative. Without the cast they would be
        // reported wrongly and would give a negative index into kHex. Byte 0xC3 is shown as
        // kHex[12] and kHex[3], "C3".
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15] +
                   " that should be percent-encoded";
        }
    }
    // Refusing leading, trailing and doubled spaces leaves one way to split a line, so no field
    // that SplitFields returns is empty.
    if (line.front() == ' ' || line.back() == ' ' || line.find("  ") != std::string_view::npos)
        return "fields must be separated by exactly one space";
    return {};
}

// Reads the fields of one line and puts its number into each refusal. It holds only a reference to
// the field vector, so it must not outlive that vector. The readers index `f` without a bounds
// check: call Count, or compare f.size(), before any of them.
struct LineParser {
    size_t lineNo;
    const std::vector<std::string_view>& f;

    platform::Status Count(size_t n, const char* form) const {
        if (f.size() != n)
            return LineError(lineNo, std::string("expected \"") + form + "\"");
        return {};
    }
    platform::Expected<uint64_t> Number(size_t i, const char* what) const {
        auto v = ParseListNumber(f[i]);
        if (!v)
            return LineError(lineNo, std::string(what) +
                                         " is not a decimal number without leading zeros, at "
                                         "most 2^53");
        return *v;
    }
    platform::Expected<Digest> Hash(size_t i) const {
        auto d = DigestFromHex(f[i]);
        if (!d)
            return LineError(lineNo, "the SHA-256 is not 64 lowercase hex digits");
        return *d;
    }
    // A size at `i` (`what`) and its SHA-256 after it.
    platform::Status SizeAndHash(size_t i, const char* what, uint64_t& size, Digest& sha256) const {
        // Both fields are read before either output is written, so a refused line leaves `size`
        // and `sha256` as they were.
        auto n = Number(i, what);
        if (!n)
            return std::move(n).error();
        auto hash = Hash(i + 1);
        if (!hash)
            return std::move(hash).error();
        size = *n;
        sha256 = *hash;
        return {};
    }
    platform::Expected<std::string> Name(size_t i, const char* what) const {
        auto s = PercentDecode(f[i]);
        if (!s)
            return LineError(lineNo, std::string("the ") + what +
                                         " has a '%' that is not followed by two hex digits");
        // Raw control bytes were refused with the line's form, so a NUL can only come from "%00".
        // Parse joins names with '\0' to build its duplicate keys, and a NUL inside a name would
        // let two different pairs give the same key.
        if (s->find('\0') != std::string::npos)
            return LineError(lineNo, std::string("the ") + what + " holds a NUL byte");
        return *s;
    }
};

// Checks the field count first, then the path, the three size and hash pairs, and the patch name.
// The first problem found is the one reported, and a delta is returned only when the whole line
// holds.
platform::Expected<ListedDelta> ParseDeltaLine(const LineParser& p) {
    if (auto s = p.Count(9,
                         "delta PATH BASE_SIZE BASE_SHA256 TARGET_SIZE TARGET_SHA256 PATCH_NAME "
                         "PATCH_SIZE PATCH_SHA256");
        !s)
        return std::move(s).error();
    ListedDelta d;
    auto path = p.Name(1, "path");
    if (!path)
        return std::move(path).error();
    if (!IsSafeInstalledPath(*path))
        return LineError(p.lineNo, "the path " + *path +
                                       " is not one the launcher installs (absolute, a drive, "
                                       "\"..\", a directory or not in its plan's form)");
    d.path = std::move(*path);
    // One row per size and hash pair: the field where the size stands, the name for its refusal,
    // and where to store both. The hash is read from the field after the size, so the row {7, ...}
    // covers fields 7 and 8.
    struct Sized {
        size_t at;
        const char* what;
        uint64_t* size;
        Digest* sha256;
    };
    for (const Sized& f : {Sized{2, "the base's size", &d.baseSize, &d.baseSha256},
                           Sized{4, "the target's size", &d.targetSize, &d.targetSha256},
                           Sized{7, "the patch's size", &d.patchSize, &d.patchSha256}}) {
        auto size = p.Number(f.at, f.what);
        if (!size)
            return std::move(size).error();
        auto hash = p.Hash(f.at + 1);
        if (!hash)
            return std::move(hash).error();
        *f.size = *size;
        *f.sha256 = *hash;
    }
    auto name = p.Name(6, "patch name");
    if (!name)
        return std::move(name).error();
    if (!IsSafePatchName(*name))
        return LineError(p.lineNo, "the patch name " + *name +
                                       " is not a plain name ending in .zst (letters, digits, "
                                       "'.', '_', '-')");
    d.patchName = std::move(*name);
    // Size and hash must both match for the two to count as the same contents. Such a delta would
    // patch a file into itself.
    if (d.baseSize == d.targetSize && d.baseSha256 == d.targetSha256)
        return LineError(p.lineNo, "the base is the target itself");
    return d;
}

// Reads the pair describing the contents (fields 1 and 2) and the pair describing the block file
// (fields 5 and 6) before the block size and name between them. Both b.size and b.blockSize have
// to be set before b.Count() is used at the end.
platform::Expected<ListedBlocks> ParseBlocksLine(const LineParser& p) {
    if (auto s = p.Count(7, "blocks SIZE SHA256 BLOCK_SIZE NAME NAME_SIZE NAME_SHA256"); !s)
        return std::move(s).error();
    ListedBlocks b;
    if (auto s = p.SizeAndHash(1, "the size", b.size, b.sha256); !s)
        return std::move(s).error();
    if (auto s = p.SizeAndHash(5, "the block file's size", b.fileSize, b.fileSha256); !s)
        return std::move(s).error();
    auto blockSize = p.Number(3, "the block size");
    if (!blockSize)
        return std::move(blockSize).error();
    if (!IsAcceptableBlockSize(*blockSize))
        return LineError(p.lineNo, "the block size " + std::to_string(*blockSize) + " is outside " +
                                       std::to_string(kMinBlockSize) + ".." +
                                       std::to_string(kMaxBlockSize));
    b.blockSize = *blockSize;
    auto name = p.Name(4, "block file name");
    if (!name)
        return std::move(name).error();
    if (!IsSafeBlockFileName(*name))
        return LineError(p.lineNo, "the block file name " + *name +
                                       " is not a plain name ending in .blocks (letters, "
                                       "digits, '.', '_', '-')");
    b.name = std::move(*name);
    if (b.size == 0)
        return LineError(p.lineNo, "block hashes of no bytes");
    // The block file holds one digest per block and nothing else, so its size follows from the
    // other fields: 16 blocks need 16 * 32 = 512 bytes. A line whose numbers disagree is refused
    // here, before anything is fetched by it.
    if (b.fileSize != b.Count() * sizeof(Digest) || b.fileSize > kMaxBlockFileSize)
        return LineError(p.lineNo, "the block file's size is not 32 bytes for each of the " +
                                       std::to_string(b.Count()) + " blocks (at most " +
                                       std::to_string(kMaxBlockFileSize) + " bytes)");
    return b;
}

bool IsHeaderKeyword(ListKind kind, std::string_view k) {
    if (k == "serial" || k == "expires")
        return true;
    if (kind == ListKind::kPreload)
        return k == "orv-preload-list" || k == "version";
    return k == "orv-signed-list" || k == "manifest";
}

// What only the set's list holds: a pre-load list brings no manifest, and its
// files come from the base URL whole.
bool IsSetOnlyKeyword(std::string_view k) {
    return k == "manifest" || k == "manifest-base64" || k == "delta" || k == "mirror-url";
}

// The reader both lists share: they differ in their first line and their fourth
// ("manifest SIZE SHA256" for the set, "version N" for a pre-load, given back
// through `version`), so that neither is ever taken for the other.
platform::Expected<SignedList> Parse(ListKind kind, std::string_view bytes, uint64_t* version) {
    const bool preload = kind == ListKind::kPreload;
    const std::string_view header = preload ? kPreloadListHeader : kSignedListHeader;
    // The size limit is tested before any line is split or stored, which bounds the memory and
    // work that an oversized input can cost.
    if (bytes.size() > kMaxSignedListSize)
        return platform::Error(Kind::kBadData, "larger than 4 MiB");
    SignedList list;
    // The maps hold positions in list.files, list.deltas and list.blocks rather than pointers,
    // because push_back may move the elements as those vectors grow. Names are stored decoded, so
    // "a" and "%61" count as the same name.
    std::unordered_map<std::string, size_t> fileIndex;
    std::unordered_set<std::string> entryKeys;
    std::unordered_set<std::string> deltaKeys;
    std::unordered_map<std::string, size_t> patchNames;
    // Runs parallel to list.deltas, as blockLines does to list.blocks, so that the name checks
    // after the loop can still report the line at fault. Push to both or neither.
    std::vector<size_t> deltaLines;
    std::unordered_map<std::string, size_t> blockNames;  // -> its line in `list.blocks`
    std::vector<size_t> blockLines;
    std::unordered_set<std::string> blockKeys;  // size and SHA-256 of each blocks line
    size_t pos = 0;
    size_t lineNo = 0;
    bool signedSeen = false;
    while (pos < bytes.size()) {
        ++lineNo;
        const size_t lf = bytes.find('\n', pos);
        // The last line needs its LF as well, so a list cut off in the middle of a line is
        // refused.
        if (lf == std::string_view::npos)
            return LineError(lineNo, "does not end with LF");
        const std::string_view line = bytes.substr(pos, lf - pos);
        const size_t lineStart = pos;
        pos = lf + 1;
        // Must run before SplitFields, whose result is only unambiguous for a line that has
        // passed.
        if (std::string problem = LineFormProblem(line); !problem.empty())
            return LineError(lineNo, problem);
        const std::vector<std::string_view> f = SplitFields(line);
        const LineParser p{lineNo, f};
        const std::string_view key = f[0];

        if (lineNo == 1) {
            if (line != header)
                return LineError(
                    1, std::string(preload ? "not a pre-load list" : "not a signed list") +
                           " of version 1 (expected \"" + std::string(header) + "\")");
        } else if (lineNo == 2) {
            if (key != "serial" || f.size() != 2)
                return LineError(2, "expected \"serial N\"");
            auto v = p.Number(1, "the serial");
            if (!v)
                return std::move(v).error();
            if (*v == 0)
                return LineError(2, "the serial must be at least 1");
            list.serial = *v;
        } else if (lineNo == 3) {
            if (key != "expires" || f.size() != 2)
                return LineError(3, "expected \"expires YYYY-MM-DDTHH:MM:SSZ\"");
            auto t = ParseUtcTime(f[1]);
            if (!t)
                return LineError(3, "the expiry is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
            list.expires = *t;
        } else if (lineNo == 4 && preload) {
            if (key != "version" || f.size() != 2)
                return LineError(4, "expected \"version N\"");
            auto v = p.Number(1, "the version");
            if (!v)
                return std::move(v).error();
            // The upper bound also matters to ParsePreloadList, which narrows the number to int.
            if (*v == 0 || *v > kMaxPreloadVersion)
                return LineError(4, "the version is not one a manifest can bring (1 to " +
                                        std::to_string(kMaxPreloadVersion) + ")");
            if (version)
                *version = *v;
        } else if (lineNo == 4) {
            if (key != "manifest")
                return LineError(4, "expected \"manifest SIZE SHA256\"");
            if (auto s = p.Count(3, "manifest SIZE SHA256"); !s)
                return std::move(s).error();
            auto size = p.Number(1, "the size");
            if (!size)
                return std::move(size).error();
            auto hash = p.Hash(2);
            if (!hash)
                return std::move(hash).error();
            list.manifestSize = *size;
            list.manifestSha256 = *hash;
        } else if (IsHeaderKeyword(kind, key)) {
            // Without this branch a repeated "serial" or "expires" would fall through to the
            // unknown lines and be accepted silently.
            return LineError(lineNo, "a second \"" + std::string(key) + "\" line");
        } else if (preload && IsSetOnlyKeyword(key)) {
            return LineError(lineNo, "a \"" + std::string(key) +
                                         "\" line belongs to the signed list, not to a pre-load "
                                         "list");
        } else if (key == "file") {
            if (auto s = p.Count(4, "file NAME SIZE SHA256"); !s)
                return std::move(s).error();
            auto name = p.Name(1, "name");
            if (!name)
                return std::move(name).error();
            auto size = p.Number(2, "the size");
            if (!size)
                return std::move(size).error();
            auto hash = p.Hash(3);
            if (!hash)
                return std::move(hash).error();
            // The position stored is that of the element pushed just below. try_emplace leaves an
            // existing name untouched and reports false, which is how a duplicate shows.
            if (!fileIndex.try_emplace(*name, list.files.size()).second)
                return LineError(lineNo, "the file " + *name + " is listed twice");
            list.files.push_back({std::move(*name), *size, *hash, {}});
        } else if (key == "entry") {
            if (auto s = p.Count(5, "entry ARCHIVE PATH SIZE SHA256"); !s)
                return std::move(s).error();
            auto archive = p.Name(1, "archive name");
            if (!archive)
                return std::move(archive).error();
            auto path = p.Name(2, "path");
            if (!path)
                return std::move(path).error();
            auto size = p.Number(3, "the size");
            if (!size)
                return std::move(size).error();
            auto hash = p.Hash(4);
            if (!hash)
                return std::move(hash).error();
            // Entries are attached to their archive as they are read, so the archive's file line
            // has to come first. An entry line standing above it is refused even if the file line
            // follows later.
            auto at = fileIndex.find(*archive);
            if (at == fileIndex.end())
                return LineError(lineNo, "the archive " + *archive + " has no file line before it");
            if (!IsSafeInstalledPath(*path))
                return LineError(lineNo, "the path " + *path +
                                             " is not one the launcher installs (absolute, a "
                                             "drive, \"..\", a directory or not in its "
                                             "plan's form)");
            // The key joins archive and path with a NUL, which neither can contain. The same path
            // may thus appear in two archives, but not twice in one.
            if (!entryKeys.insert(*archive + '\0' + *path).second)
                return LineError(lineNo,
                                 "the entry " + *path + " of " + *archive + " is listed twice");
            list.files[at->second].entries.push_back({std::move(*path), *size, *hash});
        } else if (key == "delta") {
            auto delta = ParseDeltaLine(p);
            if (!delta)
                return std::move(delta).error();
            // One path may have several deltas as long as each starts from a different base. A
            // second one from the same base would leave it open which patch to use.
            if (!deltaKeys
                     .insert(delta->path + '\0' + std::to_string(delta->baseSize) + ' ' +
                             ToHex(delta->baseSha256))
                     .second)
                return LineError(lineNo, "a second delta for " + delta->path + " from one base");
            // Several deltas may name the same patch if its size and hash agree. The map keeps the
            // first delta with that name, and later ones are compared with it.
            auto [named, fresh] = patchNames.try_emplace(delta->patchName, list.deltas.size());
            if (!fresh) {
                const ListedDelta& other = list.deltas[named->second];
                if (other.patchSize != delta->patchSize || other.patchSha256 != delta->patchSha256)
                    return LineError(lineNo, "the patch " + delta->patchName +
                                                 " is listed before with other contents");
            }
            deltaLines.push_back(lineNo);
            list.deltas.push_back(std::move(*delta));
        } else if (key == "blocks") {
            auto blocks = ParseBlocksLine(p);
            if (!blocks)
                return std::move(blocks).error();
            // One line per contents, so that the lookup by size and hash after the loop has a
            // single answer.
            if (!blockKeys.insert(std::to_string(blocks->size) + ' ' + ToHex(blocks->sha256))
                     .second)
                return LineError(lineNo, "a second \"blocks\" line for the same contents");
            // As with patches, a block file name may be repeated only with the same size and hash.
            // Different contents under one name could not both be stored.
            auto [named, fresh] = blockNames.try_emplace(blocks->name, list.blocks.size());
            if (!fresh) {
                const ListedBlocks& other = list.blocks[named->second];
                if (other.fileSize != blocks->fileSize || other.fileSha256 != blocks->fileSha256)
                    return LineError(lineNo, "the block file " + blocks->name +
                                                 " is listed before with other contents");
            }
            blockLines.push_back(lineNo);
            list.blocks.push_back(std::move(*blocks));
        } else if (key == "manifest-base64") {
            if (list.manifestBytes)
                return LineError(lineNo, "a second \"manifest-base64\" line");
            if (auto s = p.Count(2, "manifest-base64 BASE64"); !s)
                return std::move(s).error();
            auto manifest = Base64Decode(f[1]);
            if (!manifest)
                return LineError(lineNo, "the manifest's bytes are not base64");
            auto hash = HashBytes(*manifest);
            if (!hash)
                return std::move(hash).error();
            if (manifest->size() != list.manifestSize || *hash != list.manifestSha256)
                return LineError(lineNo,
                                 "the manifest's bytes are not those of the \"manifest\" line");
            list.manifestBytes = std::move(*manifest);
        } else if (key == kCertificateKeyword) {
            if (list.certificate)
                return LineError(lineNo, "a second \"certificate\" line");
            auto cert = ParseCertificateLine(line);
            if (!cert)
                return std::move(cert).error().In("line " + std::to_string(lineNo));
            list.certificate = *cert;
        } else if (key == "mirror-url") {
            if (auto s = p.Count(2, "mirror-url URL"); !s)
                return std::move(s).error();
            const std::string url(f[1]);
            if (!IsAcceptableMirrorUrl(url))
                return LineError(lineNo, "the mirror " + url +
                                             " is not an http:// or https:// base URL ending in "
                                             "'/' without credentials, query or fragment");
            // The comparison is by exact text, and a linear scan is enough because the list of
            // mirrors never grows beyond kMaxMirrors.
            for (const std::string& other : list.mirrors) {
                if (other == url)
                    return LineError(lineNo, "the mirror " + url + " is listed twice");
            }
            if (list.mirrors.size() == kMaxMirrors)
                return LineError(lineNo, "more than " + std::to_string(kMaxMirrors) + " mirrors");
            list.mirrors.push_back(url);
        } else if (key == "signature") {
            // The length is compared before HexToBytes writes into the fixed-size signature: 64
            // bytes need exactly 128 digits. This reads the signature but does not verify it.
            if (f.size() != 3 || f[1] != "ed25519" || f[2].size() != 2 * list.signature.size() ||
                !HexToBytes(f[2], list.signature.data(), list.signature.size()))
                return LineError(lineNo,
                                 "expected \"signature ed25519\" and 128 lowercase hex "
                                 "digits");
            // `pos` already stands after this line's LF, so the signature must be the very last
            // line. Bytes after it would not be covered by the signature.
            if (pos != bytes.size())
                return LineError(lineNo, "bytes follow the signature line");
            // The signed part ends where this line begins and includes the LF before it. If the
            // signature line starts at offset 900, bytes 0 to 899 are signed.
            list.signedLength = lineStart;
            signedSeen = true;
        } else {
            list.unknownLines.emplace_back(line);
        }
    }
    if (lineNo < 4)
        return platform::Error(Kind::kBadData, lineNo == 0 ? "empty"
                                               : preload   ? "ends before its version line"
                                                           : "ends before its manifest line");
    if (!signedSeen)
        return platform::Error(Kind::kBadData, "no signature line at the end");
    // A launcher fetches a patch and a block file beside the files: one name cannot
    // be two of them.
    for (size_t i = 0; i < list.deltas.size(); ++i) {
        if (fileIndex.count(list.deltas[i].patchName))
            return LineError(deltaLines[i], "the patch " + list.deltas[i].patchName +
                                                " has the name of a listed file");
    }
    for (size_t i = 0; i < list.blocks.size(); ++i) {
        const std::string& name = list.blocks[i].name;
        if (fileIndex.count(name) || patchNames.count(name))
            return LineError(blockLines[i],
                             "the block file " + name + " has the name of a listed file or patch");
    }
    // Gives each file the blocks line with the same size and hash. Doing this after the loop lets
    // a blocks line stand before or after its file, and several files with equal contents share
    // one line. A blocks line that matches no file is not refused. The pointers hold because
    // list.blocks no longer changes.
    std::unordered_map<std::string, const ListedBlocks*> byContents;
    for (const ListedBlocks& b : list.blocks)
        byContents[std::to_string(b.size) + ' ' + ToHex(b.sha256)] = &b;
    for (ListedFile& f : list.files) {
        auto at = byContents.find(std::to_string(f.size) + ' ' + ToHex(f.sha256));
        if (at != byContents.end())
            f.blocks = *at->second;
    }
    // Moved only now because the name checks above still look names up in the local map.
    list.fileIndex = std::move(fileIndex);
    return list;
}

}  // namespace

platform::Expected<SignedList> ParseSignedList(std::string_view bytes) {
    return Parse(ListKind::kSet, bytes, nullptr);
}

// The version comes back beside the list because SignedList is filled the same way for both kinds.
// It is read only once Parse has succeeded, and then lies between 1 and kMaxPreloadVersion.
platform::Expected<PreloadList> ParsePreloadList(std::string_view bytes) {
    uint64_t version = 0;
    auto list = Parse(ListKind::kPreload, bytes, &version);
    if (!list)
        return std::move(list).error();
    return PreloadList{static_cast<int>(version), std::move(*list)};
}

}  // namespace trust
