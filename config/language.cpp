/*
 * Turns language ids into display names and ties list rows to g_aOfferedLanguages: a row's
 * position is its slot there, so a chosen row can go straight to SelectLanguageByIndex, which
 * updates GameConfig and saves.
 */
#include "config/language.h"

#include "config/gameconfig.h"

const char* LanguageName(int id) {
    static const char* const kNames[] = {
        "한국어",      "English", "Português", "中文 (繁體)",
        "中文 (简体)", "Español", "Türkçe",    "polski",
    };
    if (id < 1 || id > 8)
        return "SYSTEM";
    return kNames[id - 1];
}

LanguageList BuildLanguageList() {
    LanguageList list;
    if (g_aOfferedLanguages[1] == 0)
        return list;
    for (int i = 0; i < kOfferedLanguageSlots && g_aOfferedLanguages[i] != 0; ++i) {
        // Language 4 selects row 2; one not offered, such as 1, leaves row 0 selected.
        if (g_aOfferedLanguages[i] == GameConfig.nLanguage)
            list.selected = i;
        list.items.emplace_back(LanguageName(g_aOfferedLanguages[i]));
    }
    return list;
}

int SelectLanguageByIndex(int index) {
    // A slot past the end of the table holds no language; it must not store 0.
    if (index >= 0 && index < kOfferedLanguageSlots && g_aOfferedLanguages[index] != 0)
        GameConfig.nLanguage = g_aOfferedLanguages[index];
    // Saves even when the index was refused.
    return SaveGameConfig();
}
