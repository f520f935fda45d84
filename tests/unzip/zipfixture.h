// Builds ZIP archives byte by byte, with any header field overridden, so that a
// test can show exactly the fault it is about.
#pragma once

#include <cstdint>
#include <optional>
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

std::string RawDeflate(const std::string& data, int level = 6);
uint32_t Crc32(const std::string& data);
std::string Build(const Archive& a);
// Patterned bytes that compress, from a seed.
std::string Pattern(size_t size, unsigned seed = 1);
// Bytes that do not compress.
std::string Noise(size_t size, unsigned seed = 1);

}  // namespace zipfixture
