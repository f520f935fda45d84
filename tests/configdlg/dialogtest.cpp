/*
 * Gives the dialog tests scripted answers for the open-file dialog, a reader for Config.bin
 * fields, list and radio helpers, and list entries placed straight into GameConfig. The script
 * works by replacing a global handler, so it has to exist before a Browse button is pressed.
 */
#include "tests/configdlg/dialogtest.h"

#include <QAbstractButton>
#include <QListWidget>
#include <QTest>
#include <cstdio>

#include "config/gameconfig.h"

namespace configdlg_test {

ScriptedFileDialog::ScriptedFileDialog(std::vector<Answer> answers) : answers_(std::move(answers)) {
    // The handler captures `this`, so the object has to stay in place until the destructor
    // restores the previous handler.
    previous_ = platform::SetOpenFileDialogHandler(
        [this](const std::string& title, const std::string& filter, const std::string& initial,
               std::string& path) {
            calls_.push_back({title, filter, initial});
            if (next_ >= answers_.size())
                return false;
            const Answer& a = answers_[next_++];
            // `path` is left untouched on a cancel.
            if (a.ok)
                path = a.path;
            return a.ok;
        });
}

ScriptedFileDialog::~ScriptedFileDialog() {
    platform::SetOpenFileDialogHandler(previous_);
}

int ConfigField(const std::string& bin, int i) {
    // Field 15 needs 32 bytes. The error value lies outside the signed 16-bit range, so no stored
    // field can equal it.
    if (bin.size() < static_cast<size_t>(2 * i + 2))
        return -99999;
    // Read as unsigned to avoid sign extension; FF FF gives 65535, then -1.
    const auto lo = static_cast<unsigned char>(bin[2 * i]);
    const auto hi = static_cast<unsigned char>(bin[2 * i + 1]);
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

void ClickRow(QListWidget* list, int row) {
    const QRect r = list->visualRect(list->model()->index(row, 0));
    // Item rectangles are relative to the viewport, so the click goes there.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

int CheckedIndex(const CConfigureDlg& dialog, const std::vector<int>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
        auto* b = dialog.Item<QAbstractButton>(ids[i]);
        if (b && b->isChecked())
            return static_cast<int>(i);
    }
    return -1;
}

namespace {
void Fill(char (*names)[kTextSize], char (*files)[kTextSize], int& count, int n, const char* dir,
          const char* ext) {
    count = n;
    for (int i = 0; i < n; ++i) {
        std::snprintf(names[i], kTextSize, "name%d", i);
        std::snprintf(files[i], kTextSize, "/%s/%d.%s", dir, i, ext);
    }
}
}  // namespace

void FillMusic(int n) {
    Fill(GameConfig.szMusicName, GameConfig.szMusicFile, GameConfig.nMusicCount, n, "music", "mp3");
}

void FillSound(int n) {
    Fill(GameConfig.szSoundName, GameConfig.szSoundFile, GameConfig.nSoundCount, n, "sound", "wav");
}

}  // namespace configdlg_test
