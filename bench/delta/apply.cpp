// Applies one delta of a signed served folder to a copy of its base, as the
// launcher's worker will, and prints the time and the peak memory it took.
//     apply SERVED_DIR INSTALLED_FILE PATH
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "delta/delta.h"
#include "trust/signedlist.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: apply SERVED_DIR INSTALLED_FILE PATH\n");
        return 2;
    }
    const std::string served = argv[1], installed = argv[2], path = argv[3];
    std::ifstream in(served + "/update1.sig", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto list = trust::ParseSignedList(text);
    if (!list) {
        std::fprintf(stderr, "%s\n", list.error().Message().c_str());
        return 1;
    }
    for (const trust::ListedDelta& d : list->deltas) {
        if (d.path != path)
            continue;
        size_t decoder = 0;
        delta::DeltaControl control;
        control.decoderMemory = &decoder;
        const auto start = std::chrono::steady_clock::now();
        auto s = delta::ApplyDelta(installed, served + "/" + d.patchName, d, control);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!s)
            continue;  // another base
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("apply_seconds %.3f\napply_peak_rss_kb %ld\ndecoder_bytes %zu\n", seconds,
                    ru.ru_maxrss, decoder);
        return 0;
    }
    std::fprintf(stderr, "no delta for %s applies to %s\n", path.c_str(), installed.c_str());
    return 1;
}
