/*
 * Assembles a ZIP archive in memory from an Archive description and makes the payload bytes that
 * go into one. Build appends the local records to one buffer, then the central directory, then the
 * end record. On the first pass it notes each record's offset and stored bytes, which the
 * directory repeats on the second. Fields with an override take it in place of the computed value,
 * so a single field can disagree with the rest. Pattern and Noise give repeatable bytes for a
 * given seed.
 */
#include "tests/unzip/zipfixture.h"

#include <zlib.h>

#include <random>
#include <stdexcept>

namespace zipfixture {
namespace {

// Low byte first, and bits above 15 are dropped: 0x12345 is written as 45 23.
void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

// The low half goes first, so 0x04034b50 comes out as the bytes 50 4b 03 04, "PK" and two more.
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

}  // namespace

std::string RawDeflate(const std::string& data, int level) {
    z_stream zs{};
    // Negative window bits ask zlib for a bare deflate stream without header or checksum, which is
    // the form ZIP method 8 holds.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound is the worst case for this stream's settings, so the single Z_FINISH call below
    // has room to finish.
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Ended before the result is checked, so that the throw below does not leak zlib's state.
    deflateEnd(&zs);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

uint32_t Crc32(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Pattern(size_t size, unsigned seed) {
    static const char* const kWords[] = {"orv ",   "patch ", "data ", "archive ", "entry ",
                                         "zlib\n", "0123 ",  "UI/",   "bmp ",     "sound "};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 16);
    // The last word may overshoot and is cut by the resize: for size 10, "archive " and "patch "
    // make 14 bytes, of which 10 stay.
    while (s.size() < size)
        s += kWords[rng() % 10];
    s.resize(size);
    return s;
}

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string Build(const Archive& a) {
    std::string out = a.prefix;
    std::string body;  // archive-relative offsets count from here
    std::vector<uint32_t> offsets;
    std::vector<std::string> stored;
    for (const Entry& e : a.entries) {
        std::string data = e.rawData ? *e.rawData : e.method == 8 ? RawDeflate(e.data) : e.data;
        // Taken over the uncompressed data even when rawData replaces the stored bytes, so
        // replaced bytes still sit under the original checksum.
        uint32_t crc = Crc32(e.data);
        // Two stored entries show the count: a 30-byte header, a 1-byte name and 5 data bytes put
        // the second record at 36.
        offsets.push_back(static_cast<uint32_t>(body.size()));
        bool dd = (e.flags & 8) != 0;
        Put32(body, e.lhSignature.value_or(0x04034b50));
        Put16(body, 20);
        Put16(body, e.flags);
        Put16(body, e.lhMethod.value_or(e.method));
        Put16(body, e.dosTime);
        Put16(body, e.dosDate);
        Put32(body, e.lhCrc.value_or(dd ? 0 : crc));
        Put32(body, e.lhCompressed.value_or(dd ? 0 : static_cast<uint32_t>(data.size())));
        Put32(body, e.lhUncompressed.value_or(dd ? 0 : static_cast<uint32_t>(e.data.size())));
        Put16(body, e.lhNameLength.value_or(static_cast<uint16_t>(e.name.size())));
        Put16(body, static_cast<uint32_t>(e.extra.size()));
        body += e.name;
        body += e.extra;
        body += data;
        // The descriptor takes the computed values; the lh overrides change only the header before
        // it.
        if (dd) {
            Put32(body, 0x08074b50);
            Put32(body, crc);
            Put32(body, static_cast<uint32_t>(data.size()));
            Put32(body, static_cast<uint32_t>(e.data.size()));
        }
        stored.push_back(std::move(data));
    }
    uint32_t cdOffset = static_cast<uint32_t>(body.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const Entry& e = a.entries[i];
        Put32(body, e.cdSignature.value_or(0x02014b50));
        Put16(body, 0x031E);
        Put16(body, 20);
        Put16(body, e.flags);
        Put16(body, e.cdMethod.value_or(e.method));
        Put16(body, e.dosTime);
        Put16(body, e.dosDate);
        Put32(body, e.cdCrc.value_or(Crc32(e.data)));
        Put32(body, e.cdCompressed.value_or(static_cast<uint32_t>(stored[i].size())));
        Put32(body, e.cdUncompressed.value_or(static_cast<uint32_t>(e.data.size())));
        Put16(body, static_cast<uint32_t>(e.name.size()));
        Put16(body, static_cast<uint32_t>(e.extra.size()));
        Put16(body, static_cast<uint32_t>(e.comment.size()));
        Put16(body, 0);
        Put16(body, 0);
        Put32(body, 0);
        // Relative to body, not to the finished file: with a 100-byte prefix, an offset of 0 means
        // file byte 100.
        Put32(body, e.cdLocalOffset.value_or(offsets[i]));
        body += e.name;
        body += e.extra;
        body += e.comment;
    }
    uint32_t cdSize = static_cast<uint32_t>(body.size()) - cdOffset;
    auto n = static_cast<uint16_t>(a.entries.size());
    Put32(body, 0x06054b50);
    Put16(body, a.thisDisk.value_or(0));
    Put16(body, a.cdDisk.value_or(0));
    Put16(body, a.entriesThisDisk.value_or(n));
    Put16(body, a.totalEntries.value_or(n));
    Put32(body, a.cdSize.value_or(cdSize));
    Put32(body, a.cdOffset.value_or(cdOffset));
    Put16(body, a.commentLength.value_or(static_cast<uint16_t>(a.comment.size())));
    body += a.comment;
    body += a.trailer;
    return out + body;
}

}  // namespace zipfixture
