// The music and sound-effect lists of the configuration dialog.
#include <QListWidget>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/gameconfig.h"
#include "configdlg/configuredlg.h"
#include "platform/fs.h"
#include "platform/msgbox.h"
#include "platform/textcodec.h"

namespace {

QString Display(const char* text) {
    return QString::fromStdString(platform::ToDisplayUtf8(text));
}

void Add(QListWidget* list, const char* text, bool withTip) {
    if (!list)
        return;
    auto* item = new QListWidgetItem(Display(text), list);
    // A full path rarely fits the box; the tip shows all of it.
    if (withTip)
        item->setToolTip(item->text());
}

// The selected row, or -1 when no row is selected (a row can be current, after
// keyboard focus, without being selected).
int SelectedRow(const QListWidget* list) {
    if (!list)
        return -1;
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// White space of the "%s" conversion in the C locale, whatever locale the
// application has set: bytes of code page 949 texts are never white space.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Next white-space-delimited word; false at the end of the input.
bool ReadWord(FILE* f, std::string& word) {
    word.clear();
    int c;
    while ((c = std::getc(f)) != EOF && IsSpace(c)) {
    }
    while (c != EOF && !IsSpace(c)) {
        word += static_cast<char>(c);
        c = std::getc(f);
    }
    return !word.empty();
}

}  // namespace

struct CConfigureDlg::BrowseTarget {
    int listId;
    int count;
    int messageSlot;
    const char* title;
    const char* filter;   // "Description|pattern"
    const char* pattern;  // also the initial file name
    char (*files)[kTextSize];
};

void CConfigureDlg::RefreshLists() {
    for (int id : {kIdMusicNames, kIdMusicFiles, kIdSoundNames, kIdSoundFiles}) {
        if (QListWidget* list = List(id))
            list->clear();
    }
    const auto& c = GameConfig;
    for (int i = 0; i < c.nMusicCount && i < kMaxListEntries; ++i) {
        Add(List(kIdMusicNames), c.szMusicName[i], false);
        Add(List(kIdMusicFiles), c.szMusicFile[i], true);
    }
    for (int i = 0; i < c.nSoundCount && i < kMaxListEntries; ++i) {
        Add(List(kIdSoundNames), c.szSoundName[i], false);
        Add(List(kIdSoundFiles), c.szSoundFile[i], true);
    }
}

void CConfigureDlg::OnSelchangeMusicFile() {
    const int index = SelectedRow(List(kIdMusicFiles));
    if (index >= 0 && index < kMaxListEntries)
        setWindowTitle(Display(GameConfig.szMusicFile[index]));
}

void CConfigureDlg::OnBrowseMusic() {
    Browse({kIdMusicFiles, GameConfig.nMusicCount, kSlotNoMusicSelected,
            "Select MP3 file for background music", "MP3|*.mp3", "*.mp3", GameConfig.szMusicFile});
}

void CConfigureDlg::OnBrowseSound() {
    Browse({kIdSoundFiles, GameConfig.nSoundCount, kSlotNoSoundSelected,
            "Select wav file for sound effect", "WAV|*.wav", "*.wav", GameConfig.szSoundFile});
}

void CConfigureDlg::Browse(const BrowseTarget& t) {
    EnterInstallDir();
    const int index = SelectedRow(List(t.listId));
    if (index < 0 || index >= t.count) {
        platform::MessageBox(GameConfig.szSettingsLines[t.messageSlot], GameConfig.szCaption,
                             platform::kMbOk | platform::kMbSystemModal);
        return;
    }
    std::string path;
    if (!platform::OpenFileDialog(t.title, t.filter, t.pattern, path))
        return;
    // A path that does not fit the entry, or that would break its line in the list
    // file, is not taken: a cut or split path would name some other file.
    if (path.empty() || path.size() >= kTextSize || path.find_first_of("\r\n") != std::string::npos)
        return;
    std::snprintf(t.files[index], kTextSize, "%s", path.c_str());
    RefreshLists();
}

void CConfigureDlg::ReadMusicIni() {
    EnterInstallDir();
    FILE* f = platform::OpenFile("Music.ini", "rt");
    if (!f)
        return;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string name, file;
    while (pairs.size() < static_cast<size_t>(kMaxListEntries)) {
        if (!ReadWord(f, name) || !ReadWord(f, file))
            break;
        // A word too long for an entry's text would be cut into another file's
        // name; such a pair is left out.
        if (name.size() >= kTextSize || file.size() >= kTextSize)
            continue;
        pairs.emplace_back(name, file);
    }
    // A file that opens but cannot be read (a folder of that name, an I/O error)
    // is no list: it must not empty the player's music list.
    const bool unreadable = std::ferror(f);
    std::fclose(f);
    if (unreadable)
        return;
    auto& c = GameConfig;
    c.nMusicCount = static_cast<int>(pairs.size());
    for (int i = 0; i < c.nMusicCount; ++i) {
        std::snprintf(c.szMusicName[i], kTextSize, "%s", pairs[i].first.c_str());
        std::snprintf(c.szMusicFile[i], kTextSize, "%s", pairs[i].second.c_str());
    }
}
