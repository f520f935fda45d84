// Builds ZIP archives byte by byte, with any header field overridden, so that a
// test can show exactly the fault it is about. Header-only, so that every test
// folder can build its archives with it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zipfixture {

struct Entry {
    std::string name;
    std::string data;     // uncompressed content
    uint16_t method = 0;  // 0 stored, 8 deflated; any other value stores `data` as is
    uint16_t flags = 0;   // bit 3 (8) also appends a data descriptor
    std::string extra;    // in both headers
    std::string comment;  // central header only
    uint16_t dosTime = 0;
    uint16_t dosDate = 0x21;             // 1980-01-01
    std::optional<std::string> rawData;  // the stored bytes, replacing the computed ones

    // Central directory overrides.
    std::optional<uint32_t> cdSignature, cdCrc, cdCompressed, cdUncompressed, cdLocalOffset;
    std::optional<uint16_t> cdMethod;
    // Local header overrides.
    std::optional<uint32_t> lhSignature, lhCrc, lhCompressed, lhUncompressed;
    std::optional<uint16_t> lhMethod, lhNameLength;
};

struct Archive {
    std::string prefix;  // bytes in front (a self-extractor stub)
    std::vector<Entry> entries;
    std::string comment;
    std::optional<uint16_t> thisDisk, cdDisk, entriesThisDisk, totalEntries, commentLength;
    std::optional<uint32_t> cdSize, cdOffset;
    std::string trailer;  // bytes after the end record and its comment
};

namespace detail {

inline void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

}  // namespace detail

// Raw deflate data (no zlib header) of `data`.
inline std::string RawDeflate(const std::string& data, int level = 6) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

inline uint32_t Crc32(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Patterned bytes that compress, from a seed.
inline std::string Pattern(size_t size, unsigned seed = 1) {
    static const char* const kWords[] = {"orv ",   "patch ", "data ", "archive ", "entry ",
                                         "zlib\n", "0123 ",  "UI/",   "bmp ",     "sound "};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 16);
    while (s.size() < size)
        s += kWords[rng() % 10];
    s.resize(size);
    return s;
}

// Bytes that do not compress.
inline std::string Noise(size_t size, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// The bytes an entry stores: its data, deflated or not, or rawData.
inline std::string StoredBytes(const Entry& e) {
    return e.rawData ? *e.rawData : e.method == 8 ? RawDeflate(e.data) : e.data;
}

// An entry's local header, name, extra field, data and (with flag bit 3) its data
// descriptor, as Build writes them: to place a whole entry inside another's data.
inline std::string LocalRecord(const Entry& e) {
    using detail::Put16;
    using detail::Put32;
    const std::string data = StoredBytes(e);
    const uint32_t crc = Crc32(e.data);
    const bool dd = (e.flags & 8) != 0;
    std::string out;
    Put32(out, e.lhSignature.value_or(0x04034b50));
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.lhMethod.value_or(e.method));
    Put16(out, e.dosTime);
    Put16(out, e.dosDate);
    Put32(out, e.lhCrc.value_or(dd ? 0 : crc));
    Put32(out, e.lhCompressed.value_or(dd ? 0 : static_cast<uint32_t>(data.size())));
    Put32(out, e.lhUncompressed.value_or(dd ? 0 : static_cast<uint32_t>(e.data.size())));
    Put16(out, e.lhNameLength.value_or(static_cast<uint16_t>(e.name.size())));
    Put16(out, static_cast<uint32_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += data;
    if (dd) {
        Put32(out, 0x08074b50);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(e.data.size()));
    }
    return out;
}

// The archive's bytes. The end record's 16-bit counts take the number of entries
// modulo 65536 unless overridden, as a writer without ZIP64 would write them.
inline std::string Build(const Archive& a) {
    using detail::Put16;
    using detail::Put32;
    std::string body;  // archive-relative offsets count from here
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> storedSizes;
    for (const Entry& e : a.entries) {
        offsets.push_back(static_cast<uint32_t>(body.size()));
        storedSizes.push_back(static_cast<uint32_t>(StoredBytes(e).size()));
        body += LocalRecord(e);
    }
    const uint32_t cdOffset = static_cast<uint32_t>(body.size());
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
        Put32(body, e.cdCompressed.value_or(storedSizes[i]));
        Put32(body, e.cdUncompressed.value_or(static_cast<uint32_t>(e.data.size())));
        Put16(body, static_cast<uint32_t>(e.name.size()));
        Put16(body, static_cast<uint32_t>(e.extra.size()));
        Put16(body, static_cast<uint32_t>(e.comment.size()));
        Put16(body, 0);
        Put16(body, 0);
        Put32(body, 0);
        Put32(body, e.cdLocalOffset.value_or(offsets[i]));
        body += e.name;
        body += e.extra;
        body += e.comment;
    }
    const uint32_t cdSize = static_cast<uint32_t>(body.size()) - cdOffset;
    const auto n = static_cast<uint16_t>(a.entries.size());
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
    return a.prefix + body;
}

}  // namespace zipfixture
