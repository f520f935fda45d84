// Fuzz target: what a ranged repair reads from a server: a multipart/byteranges
// body (fed in pieces whose size the first byte picks), its Content-Range and
// Content-Type values, and a block file. Any crash, sanitizer report or broken
// invariant is a bug.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/byteranges.h"
#include "trust/blockhashes.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

constexpr uint64_t kFileSize = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    transfer::ByterangesReader reader("B", kFileSize);
    uint64_t handed = 0;
    auto sink = [&](uint64_t offset, const char*, size_t n) -> platform::Status {
        Check(n > 0, "no empty piece");
        Check(offset < kFileSize && n <= kFileSize - offset, "pieces lie within the file");
        handed += n;
        return {};
    };
    bool ok = true;
    for (size_t at = 0; at < body.size() && ok; at += piece)
        ok = static_cast<bool>(
            reader.Feed(body.data() + at, std::min(piece, body.size() - at), sink));
    Check(handed <= body.size(), "no more bytes handed on than came");
    if (ok && reader.Finish())
        Check(body.find("--B--") != std::string_view::npos, "a finished body has its end");

    if (auto r = transfer::ParseContentRange(body)) {
        Check(r->unsatisfied || (r->first <= r->last && r->last < r->size), "a range in its file");
    }
    if (auto b = transfer::ByterangesBoundary(body))
        Check(!b->empty() && b->size() <= 70, "a boundary of 1 to 70 bytes");

    // A block file is taken only as listed: here, listed as these very bytes.
    auto sha = trust::HashBytes(body);
    if (sha) {
        const trust::ListedBlocks line{body.size() * 128 + 1, {},  4096, "x.blocks",
                                       body.size(),           *sha};
        auto hashes = trust::ReadBlockFile(body, line);
        Check(!hashes || hashes->size() * 32 == body.size(), "one hash per 32 bytes");
    }
    return 0;
}
