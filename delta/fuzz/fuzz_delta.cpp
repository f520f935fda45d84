// Fuzz target: applying a hostile patch to a small base, as the launcher's decoder
// does (the window bounded by the sizes, the output by the target's size). The
// input's first two bytes give the target's size (little-endian), the rest is the
// patch. Any crash, sanitizer report or broken invariant is a bug.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "delta/delta.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The base every seed was made against: 3 KB of words and 1 KB of noise from a
// fixed generator.
const std::vector<uint8_t>& Base() {
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> b;
        static const char kText[] = "the citadel gate tower of orvandel ";
        while (b.size() < 3072)
            b.push_back(static_cast<uint8_t>(kText[b.size() % (sizeof kText - 1)]));
        uint32_t x = 2463534242u;
        while (b.size() < 4096) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b.push_back(static_cast<uint8_t>(x));
        }
        return b;
    }();
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint64_t targetSize = data[0] | (uint64_t{data[1]} << 8);
    const std::string_view patch(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto windowLog = delta::DeltaWindowLog(Base().size(), targetSize);
    Check(windowLog.has_value(), "small sizes have a window");

    size_t at = 0;
    size_t reads = 0;
    const delta::PatchReader read = [&](uint8_t* out, size_t room) -> platform::Expected<size_t> {
        // Pieces of varying length, as a file or a download gives them.
        const size_t n = std::min({room, patch.size() - at, size_t{1} + (reads++ * 7919) % 4096});
        std::copy_n(patch.data() + at, n, out);
        at += n;
        return n;
    };
    uint64_t written = 0;
    const delta::TargetWriter write = [&](const uint8_t*, size_t n) -> platform::Status {
        written += n;
        Check(written <= targetSize, "no byte past the target's size");
        return {};
    };
    size_t memory = 0;
    delta::DeltaControl control;
    control.decoderMemory = &memory;
    auto s = delta::DecodeDelta(Base(), read, targetSize, *windowLog, write, control);
    // zstd's buffers: the window (or the content, when smaller) and its fixed parts.
    Check(memory <= std::min<uint64_t>(uint64_t{1} << *windowLog, targetSize) + (1 << 20),
          "the decoder's memory stays within the window the sizes allow");
    if (s) {
        Check(written == targetSize, "a success rebuilds exactly the target's size");
        Check(at == patch.size(), "a success used the whole patch");
        Check(static_cast<bool>(delta::CheckDeltaHeader(patch.substr(0, delta::kDeltaHeaderMax),
                                                        targetSize, *windowLog)),
              "a patch that decodes has a header the check accepts");
    } else {
        Check(!s.error().cause().empty(), "a refusal says why");
        Check(delta::FaultOf(s.error()) != delta::DeltaFault::kNone, "a refusal has its fault");
    }
    return 0;
}
