/*
 * Builds the data the delta tests run on: file contents from a seed, an edited version of them,
 * the list line for a patch, and raw zstd frames. Random draws come from std::mt19937 seeded by
 * the caller, so the same arguments give the same bytes on each run. DeltaLine only measures and
 * hashes what it is given; it does not check that the patch rebuilds the target.
 */
#include "tests/trust/deltafixture.h"

#include <random>
#include <stdexcept>

#include "trust/sha256.h"

namespace trusttest {

namespace {

trust::Digest Hash(const std::string& bytes) {
    auto d = trust::HashBytes(bytes);
    if (!d)
        throw std::runtime_error(d.error().Message());
    return *d;
}

}  // namespace

std::string DataBytes(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"citadel ", "gate ", "tower ", "orvandel ", "sword ",
                                         "shield ",  "the ",  "of ",    "mana ",     "quest "};
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        if (rng() % 2) {
            for (int i = 0; i < 512; ++i)
                out += static_cast<char>(rng() & 0xFF);
        } else {
            for (int i = 0; i < 64; ++i)
                out += kWords[rng() % 10];
        }
    }
    out.resize(size);
    return out;
}

std::string EditedVersion(const std::string& old, double share, size_t inserted, uint32_t seed) {
    constexpr size_t kBlock = 64 * 1024;
    std::mt19937 rng(seed);
    std::string out = old;
    const size_t blocks = (old.size() + kBlock - 1) / kBlock;
    // 600000 bytes are 10 blocks, so a share of 0.1 changes one. The draws may hit one block
    // twice. Empty input has no blocks, and the loop condition then keeps the modulo from dividing
    // by zero.
    const size_t changed = std::max<size_t>(1, static_cast<size_t>(blocks * share));
    for (size_t i = 0; i < changed && blocks > 0; ++i) {
        const size_t at = (rng() % blocks) * kBlock;
        const std::string fresh = DataBytes(std::min(kBlock, old.size() - at), rng());
        out.replace(at, fresh.size(), fresh);
    }
    out.insert(out.size() / 3, DataBytes(inserted, rng()));
    return out;
}

trust::ListedDelta DeltaLine(const std::string& path, const std::string& base,
                             const std::string& target, const std::string& patch) {
    trust::ListedDelta d;
    d.path = path;
    d.baseSize = base.size();
    d.baseSha256 = Hash(base);
    d.targetSize = target.size();
    d.targetSha256 = Hash(target);
    d.patchName = "test.0000000000000000.zst";
    d.patchSize = patch.size();
    d.patchSha256 = Hash(patch);
    return d;
}

std::string RawFrame(int windowLog, std::optional<uint32_t> contentSize,
                     const std::vector<std::pair<std::string, bool>>& blocks) {
    std::string f = "\x28\xB5\x2F\xFD";
    f += static_cast<char>(contentSize ? 0x80 : 0x00);  // 4-byte content size, or none
    // The exponent sits in the upper five bits, counted from 10: windowLog 12 gives 2 << 3 = 0x10,
    // a 4 KB window.
    f += static_cast<char>((windowLog - 10) << 3);
    if (contentSize) {
        for (int i = 0; i < 4; ++i)
            f += static_cast<char>((*contentSize >> (8 * i)) & 0xFF);
    }
    for (const auto& [bytes, last] : blocks) {
        // Bits 1 and 2 stay zero, which marks a raw block. Five last bytes give 5 << 3 | 1 = 0x29.
        const uint32_t header = static_cast<uint32_t>(bytes.size()) << 3 | (last ? 1 : 0);
        for (int i = 0; i < 3; ++i)
            f += static_cast<char>((header >> (8 * i)) & 0xFF);
        f += bytes;
    }
    return f;
}

std::string ConfigBin(int version) {
    std::string rec(32, '\0');
    // Low byte first: 10090 is 0x276A, stored as 6A 27.
    rec[0] = static_cast<char>(version & 0xFF);
    rec[1] = static_cast<char>((version >> 8) & 0xFF);
    return rec;
}

}  // namespace trusttest
