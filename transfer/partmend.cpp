/*
 * Checks the kept bytes of a part against published block hashes and repairs them in place. The
 * hashes are fetched first, then each block held whole is read back and hashed, and the blocks
 * that differ are gathered into ranges and requested again. CutBack comes last, as it syncs the
 * mended bytes and records the new length. Failures are logged or passed over rather than
 * returned, so the caller goes on with whatever length the part has afterwards.
 */
#include "transfer/partmend.h"

#include <algorithm>
#include <vector>

#include "platform/log.h"

namespace transfer {

namespace {

// The listed block file of the contents, fetched whole beside `url`.
platform::Expected<std::vector<trust::Digest>> BlockHashes(HttpClient& client, RangeMemo& memo,
                                                           const std::string& url,
                                                           const trust::ListedBlocks& blocks,
                                                           const StopToken& stop) {
    // The name replaces what follows the last slash: "dir/a.bin" becomes "dir/" plus the block
    // file's name.
    const std::string blocksUrl = url.substr(0, url.rfind('/') + 1) + blocks.name;
    std::string bytes;
    RangeRequest request;
    request.url = blocksUrl;
    request.fileSize = blocks.fileSize;
    request.ranges = {{0, blocks.fileSize}};
    // The offset is ignored and the data appended, which fits a single range starting at 0.
    request.sink = [&bytes](uint64_t, const char* data, size_t size) -> platform::Status {
        bytes.append(data, size);
        return {};
    };
    request.wholeToo = true;
    request.stop = stop;
    auto got = FetchRanges(client, memo, request);
    if (!got)
        return std::move(got).error().In(blocks.name);
    return trust::ReadBlockFile(bytes, blocks);
}

}  // namespace

void MendKeptPart(HttpClient& client, RangeMemo& memo, const std::string& url, Part& part,
                  const trust::ListedFile& listed, const StopToken& stop) {
    const trust::ListedBlocks& blocks = *listed.blocks;
    auto hashes = BlockHashes(client, memo, url, blocks, stop);
    if (!hashes) {
        platform::Log("%s: kept part not checked by block: %s", url.c_str(),
                      hashes.error().Message().c_str());
        return;
    }
    // Every block the part holds whole is checked; one it holds in part is cut off.
    const uint64_t kept = part.offset();
    std::vector<ByteRange> damaged;
    std::vector<char> buf(static_cast<size_t>(blocks.blockSize));
    uint64_t whole = 0;  // blocks held whole
    // With blocks of 1000 bytes and 2500 kept, blocks 0 and 1 are checked, block 2 would end at
    // 3000 and stops the loop, and `whole` is 2.
    for (; whole < hashes->size(); ++whole) {
        const uint64_t start = blocks.Start(whole), length = blocks.Length(whole);
        if (start + length > kept)
            break;
        auto read = part.ReadKept(buf.data(), static_cast<size_t>(length), start);
        if (!read || *read != length) {
            platform::Log("%s: kept part not checked by block: %s", url.c_str(),
                          read ? "it is shorter than its record" : read.error().Message().c_str());
            return;
        }
        auto digest = trust::HashBytes(std::string_view(buf.data(), *read));
        if (!digest)
            return;
        // Neighbouring damaged blocks become one range: with 1000-byte blocks, 3 and 4 give 3000
        // to 5000, while 3 and 5 give two ranges.
        if (*digest != (*hashes)[whole]) {
            if (!damaged.empty() && damaged.back().end == start)
                damaged.back().end = start + length;
            else
                damaged.push_back({start, start + length});
        }
    }
    // The end of the last whole block: 2000 in the example of 2500 kept bytes, or 0 if not even
    // one block is whole.
    uint64_t keep = whole ? blocks.Start(whole - 1) + blocks.Length(whole - 1) : 0;
    uint64_t mended = 0;
    if (!damaged.empty()) {
        trust::BlockCheck check(blocks, *hashes);
        RangeRequest request;
        request.url = url;
        request.fileSize = listed.size;
        request.ranges = damaged;
        request.sink = [&](uint64_t offset, const char* data, size_t size) -> platform::Status {
            // Each range starts at a block's start, so a jump to the next range shows as a block
            // start other than the one the check expects. Inside a range the blocks follow one
            // another and need no new Begin.
            if (offset % blocks.blockSize == 0 && offset != check.next())
                check.Begin(offset / blocks.blockSize);
            // The bytes are written before their block is verified. If the check then fails, the
            // fetch fails too, and the cut below removes them along with everything after the
            // first damaged block.
            if (auto written = part.Mend(offset, data, size); !written)
                return written;
            mended += size;
            return check.Add(data, size);
        };
        request.stop = stop;
        auto got = FetchRanges(client, memo, request);
        if (!got || got->answer != RangeAnswer::kRanges) {
            // What lies before the first damaged block is sound.
            keep = std::min(keep, damaged.front().first);
            platform::Log(
                "%s: damaged blocks of the kept part not fetched again: %s", url.c_str(),
                got ? "the server sends whole files only" : got.error().Message().c_str());
        }
    }
    // Needed even when no block was damaged, to drop a last block held only in part.
    if (auto cut = part.CutBack(keep); !cut) {
        platform::Log("%s: kept part not mended: %s", url.c_str(), cut.error().Message().c_str());
        return;
    }
    platform::Log(
        "%s: kept part checked by block: %zu damaged ranges, %llu bytes fetched again, "
        "%llu of %llu bytes kept",
        url.c_str(), damaged.size(), static_cast<unsigned long long>(mended),
        static_cast<unsigned long long>(keep), static_cast<unsigned long long>(kept));
}

}  // namespace transfer
