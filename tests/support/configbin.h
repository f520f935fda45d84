// Config.bin in tests: the bytes of a record, written out here independently of
// the launcher's encoder, and what is on disk, read back through the launcher's
// one decoder. Needs orv_config.
#pragma once

#include <climits>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "config/gameconfig.h"
#include "platform/names.h"
#include "tests/support/testsupport.h"

namespace testing_support {

// Little-endian 16-bit fields, as many as given.
inline std::string ConfigBytes(std::initializer_list<int> fields) {
    std::string out;
    for (int v : fields) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    }
    return out;
}

// The record of the Config.bin in `dir` (in whatever case it is spelt); the test
// fails if there is none.
inline ConfigBinRecord ConfigRecord(const ScratchInstallDir& dir) {
    auto rec = ReadConfigRecord(platform::ResolveName("Config.bin", dir.path()));
    if (!rec)
        throw std::runtime_error("Config.bin unreadable: " + rec.error().Message());
    return *rec;
}

// Field 0 (the installed version) of the Config.bin in `dir`, or INT_MIN when it
// cannot be read.
inline int ConfigVersion(const ScratchInstallDir& dir) {
    auto rec = ReadConfigRecord(platform::ResolveName("Config.bin", dir.path()));
    return rec ? rec->field[0] : INT_MIN;
}

}  // namespace testing_support
