// The ceiling for extraction speed: zlib's raw inflate alone over every deflated
// entry of an archive held in memory, output thrown away. Prints the best time of
// N runs in seconds and the bytes produced.
//   rawinflate ARCHIVE [RUNS]
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t Get16(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

uint32_t Get32(const std::string& s, size_t at) {
    return Get16(s, at) | Get16(s, at + 2) << 16;
}

struct Span {
    size_t offset;
    size_t size;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    std::ifstream in(argv[1], std::ios::binary);
    std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The benchmark's archives have no comment: the end record is the last 22 bytes.
    size_t end = zip.size() - 22;
    if (zip.size() < 22 || Get32(zip, end) != 0x06054b50) {
        fprintf(stderr, "unexpected archive layout\n");
        return 1;
    }
    uint32_t count = Get16(zip, end + 10);
    size_t pos = Get32(zip, end + 16);
    std::vector<Span> spans;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t method = Get16(zip, pos + 10);
        uint32_t csize = Get32(zip, pos + 20);
        uint32_t local = Get32(zip, pos + 42);
        size_t data = local + 30 + Get16(zip, local + 26) + Get16(zip, local + 28);
        if (method == 8)
            spans.push_back({data, csize});
        pos += 46 + Get16(zip, pos + 28) + Get16(zip, pos + 30) + Get16(zip, pos + 32);
    }
    std::vector<unsigned char> out(1 << 20);
    double best = 1e30;
    uint64_t produced = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        produced = 0;
        for (const Span& s : spans) {
            z_stream zs{};
            inflateInit2(&zs, -MAX_WBITS);
            zs.next_in = reinterpret_cast<Bytef*>(zip.data() + s.offset);
            zs.avail_in = static_cast<uInt>(s.size);
            int rc;
            do {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&zs, Z_SYNC_FLUSH);
            } while (rc == Z_OK);
            produced += zs.total_out;
            inflateEnd(&zs);
            if (rc != Z_STREAM_END) {
                fprintf(stderr, "inflate failed: %d\n", rc);
                return 1;
            }
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (t < best)
            best = t;
    }
    printf("%.4f %llu\n", best, static_cast<unsigned long long>(produced));
    return 0;
}
