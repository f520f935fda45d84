/*
 * Turns a locale name from the environment into a numeric identifier. UserDefaultLocaleId picks
 * the first variable that is not empty and passes it to LocaleIdFromName, which cuts off the
 * suffixes and searches the table for the full name, then for the language alone. A name without a
 * match ends as kEnglishUs, so callers never see the 0 that Lookup returns.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

struct LocaleEntry {
    const char* name;  // "ll_CC" or "ll" for the language's default
    uint32_t id;
};

// Locale identifiers of the original platform. A language alone maps to its
// default sublanguage.
constexpr LocaleEntry kLocales[] = {
    {"ko_KR", 0x0412}, {"ko", 0x0412},    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09},
    {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en", 0x0409},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"pt", 0x0416},    {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"zh_MO", 0x1404}, {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh", 0x0804},    {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"es_GT", 0x100A}, {"es_CR", 0x140A}, {"es_PA", 0x180A}, {"es_DO", 0x1C0A},
    {"es_VE", 0x200A}, {"es_CO", 0x240A}, {"es_PE", 0x280A}, {"es_AR", 0x2C0A}, {"es_EC", 0x300A},
    {"es_CL", 0x340A}, {"es_UY", 0x380A}, {"es_PY", 0x3C0A}, {"es_BO", 0x400A}, {"es_SV", 0x440A},
    {"es_HN", 0x480A}, {"es_NI", 0x4C0A}, {"es_PR", 0x500A}, {"es_US", 0x540A}, {"es", 0x0C0A},
    {"tr_TR", 0x041F}, {"tr", 0x041F},    {"pl_PL", 0x0415}, {"pl", 0x0415},    {"de_DE", 0x0407},
    {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"de", 0x0407},    {"fr_FR", 0x040C}, {"fr_BE", 0x080C},
    {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr", 0x040C},    {"it_IT", 0x0410}, {"it", 0x0410},
    {"ja_JP", 0x0411}, {"ja", 0x0411},    {"ru_RU", 0x0419}, {"ru", 0x0419},    {"nl_NL", 0x0413},
    {"nl_BE", 0x0813}, {"nl", 0x0413},    {"sv_SE", 0x041D}, {"sv", 0x041D},    {"th_TH", 0x041E},
    {"th", 0x041E},    {"vi_VN", 0x042A}, {"vi", 0x042A},    {"id_ID", 0x0421}, {"id", 0x0421},
};

constexpr uint32_t kEnglishUs = 0x0409;

// Compares exactly, case included. 0 can mean no match because no table entry has that identifier.
uint32_t Lookup(const std::string& key) {
    for (const auto& e : kLocales) {
        if (key == e.name)
            return e.id;
    }
    return 0;
}

}  // namespace

uint32_t LocaleIdFromName(std::string_view name) {
    // Strip ".codeset" and "@modifier".
    size_t cut = name.find_first_of(".@");
    // Without a suffix `cut` is npos, and substr takes the whole name.
    std::string base(name.substr(0, cut));
    if (base.empty() || base == "C" || base == "POSIX")
        return kEnglishUs;
    if (uint32_t id = Lookup(base))
        return id;
    // A country missing from the table falls back to its language: "de_LU" is not listed, so "de"
    // gives 0x0407.
    size_t us = base.find('_');
    if (us != std::string::npos) {
        if (uint32_t id = Lookup(base.substr(0, us)))
            return id;
    }
    return kEnglishUs;
}

uint32_t UserDefaultLocaleId() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // An empty variable counts as unset. The first other one decides even if unknown:
        // LC_ALL=xx gives English although LANG is ko_KR.
        if (v && *v)
            return LocaleIdFromName(v);
    }
    return kEnglishUs;
}

}  // namespace platform
