// The fixture of the configuration store's tests: a scratch installation with a
// Portuguese locale, and Config.bin records with chosen fields.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "config/gameconfig.h"
#include "tests/support/configbin.h"
#include "tests/support/testsupport.h"

// A Config.bin whose fields are all "plain" values, with some overridden.
inline std::string Record(std::initializer_list<std::pair<int, int>> overrides) {
    int f[16] = {10094, 7, 2, 100, 100, 3, 57, 2, 1, 0, 0, 0, 0, 0, 1, 2};
    for (auto [i, v] : overrides)
        f[i] = v;
    return testing_support::ConfigBytes({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9],
                                         f[10], f[11], f[12], f[13], f[14], f[15]});
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetGameConfig(); }
    void TearDown() override { ResetGameConfig(); }

    testing_support::ScratchInstallDir dir_;
    testing_support::ScopedEnv lc_all_{"LC_ALL", "pt_BR.UTF-8"};
};
