// Display names of the game's languages and the language list of the main window.
#pragma once

#include <string>
#include <vector>

// UTF-8 display name of a language id; "SYSTEM" outside 1 to 8.
const char* LanguageName(int id);

// Items of the language list and the one to show selected, from the offered
// languages and GameConfig.nLanguage. Empty when fewer than two are offered.
struct LanguageList {
    std::vector<std::string> items;
    int selected = 0;
};
LanguageList BuildLanguageList();

// Makes the offered language at `index` current (an index outside 0..9 leaves the
// language as it is) and saves; returns SaveGameConfig's result.
int SelectLanguageByIndex(int index);
