/*
 * Tests the music and sound lists of the configuration dialog: display, selection, paired
 * scrolling, Browse, and the import from Music.ini. The lists live in GameConfig as parallel
 * arrays of names and files with a count, and the dialog shows a copy of them. Browse writes a
 * chosen path into GameConfig at once, so ending by Cancel does not undo it, but the list file on
 * disk changes only at the next save. A scripted file dialog and a message box recorder have to be
 * in place before a Browse button is pressed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <filesystem>
#include <functional>
#include <string>

#include "config/gameconfig.h"
#include "configdlg/configuredlg.h"
#include "tests/configdlg/dialogtest.h"
#include "tests/support/testsupport.h"

using namespace configdlg_test;
using testing_support::MessageBoxRecorder;
using testing_support::ScopedEnv;
using testing_support::ScratchInstallDir;

namespace {

// Returns the text as displayed, that is, after the dialog has decoded it, and not the raw bytes
// in GameConfig.
QStringList Rows(const CConfigureDlg& d, int id) {
    QStringList out;
    const auto* list = d.Item<QListWidget>(id);
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

bool AnySelected(const CConfigureDlg& d, int id) {
    // Asks for selected rows and not for the current row, because in Qt a row can be current
    // without being selected.
    return !d.Item<QListWidget>(id)->selectedItems().isEmpty();
}

void Press(const CConfigureDlg& d, int id) {
    // Clicks the middle, which suits push buttons, since their whole face takes the click.
    QTest::mouseClick(d.GetDlgItem(id), Qt::LeftButton);
}

// The two Browse buttons differ only in these.
struct ListKind {
    const char* name;
    int files, names, browse;
    int count;  // entries put into the list
    int row;    // row chosen
    const char* title;
    const char* filter;
    const char* pattern;
    const char* noSelection;  // Settings.txt line shown without a selected row
    // Points at the array inside GameConfig, so reading through it gives the current entries even
    // when the ListKind itself has been copied.
    char (*entries)[kTextSize];
};

// The row chosen is the last of the three entries, so entry 0 can serve as the one that has to
// stay unchanged.
const ListKind kMusic = {"music",
                         kIdMusicFiles,
                         kIdMusicNames,
                         kIdBrowseMusic,
                         3,
                         2,
                         "Select MP3 file for background music",
                         "MP3|*.mp3",
                         "*.mp3",
                         "no music chosen",
                         GameConfig.szMusicFile};
const ListKind kSound = {"sound effects",
                         kIdSoundFiles,
                         kIdSoundNames,
                         kIdBrowseSound,
                         2,
                         1,
                         "Select wav file for sound effect",
                         "WAV|*.wav",
                         "*.wav",
                         "no sound chosen",
                         GameConfig.szSoundFile};

class MusicListsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string settings;
        for (int line = 1; line <= 19; ++line)
            settings += "line " + std::to_string(line) + "\n";
        settings += "no sound chosen\nno music chosen\n";
        dir_.Write("Settings.txt", settings);
        ResetGameConfig();
        ASSERT_EQ(LoadGameConfig(), 1);
        // Filled after the load, so that the tests start from these known entries and not from
        // whatever the load put into the lists.
        FillMusic(kMusic.count);
        FillSound(kSound.count);
    }
    void TearDown() override { ResetGameConfig(); }

    ScratchInstallDir dir_;
    ScopedEnv lcAll_{"LC_ALL", "en_US.UTF-8"};
};

TEST_F(MusicListsTest, ListsMirrorGameConfigAndTheCaptionFollowsTheMusicFile) {
    // A name from a Korean settings file (code page 949) shows decoded.
    std::snprintf(GameConfig.szMusicName[1], kTextSize, "%s", "\xC0\xBD\xBE\xC7");
    CConfigureDlg d;
    RunModal(d, [&] {
        EXPECT_EQ(Rows(d, kIdMusicNames),
                  (QStringList{"name0", QString::fromUtf8("음악"), "name2"}));
        EXPECT_EQ(Rows(d, kIdMusicFiles),
                  (QStringList{"/music/0.mp3", "/music/1.mp3", "/music/2.mp3"}));
        EXPECT_EQ(Rows(d, kIdSoundNames), (QStringList{"name0", "name1"}));
        EXPECT_EQ(Rows(d, kIdSoundFiles), (QStringList{"/sound/0.wav", "/sound/1.wav"}));
        for (int id : {kIdMusicFiles, kIdSoundFiles})
            EXPECT_FALSE(AnySelected(d, id)) << id;

        ClickRow(d.Item<QListWidget>(kIdMusicFiles), 2);
        // Choosing a music file puts its path into the window title.
        EXPECT_EQ(d.windowTitle(), "/music/2.mp3");
        // The one-row sound lists: moving down the files takes the names along.
        auto* soundFiles = d.Item<QListWidget>(kIdSoundFiles);
        // The click gives the list the focus and a current row, so that Down has a place to start
        // from and lands on row 1.
        ClickRow(soundFiles, 0);
        QTest::keyClick(soundFiles, Qt::Key_Down);
        EXPECT_EQ(soundFiles->selectedItems().value(0), soundFiles->item(1));
        // The row found just inside the top left corner is the topmost visible one, so this shows
        // that the names have scrolled to row 1 too.
        EXPECT_EQ(d.Item<QListWidget>(kIdSoundNames)->indexAt(QPoint(2, 2)).row(), 1);
        EXPECT_EQ(d.windowTitle(), "/music/2.mp3") << "the sound list leaves the caption";
        d.OnCancel();
    });
}

// A name stays beside its file whichever of the two lists the player scrolls.
TEST_F(MusicListsTest, NamesAndFilesScrollTogether) {
    // Fills the music list to its limit, to give it the best chance of needing a scroll bar. The
    // sound lists keep their two entries from SetUp.
    FillMusic(kMaxListEntries);
    CConfigureDlg d;
    RunModal(d, [&] {
        for (auto [names, files] :
             {std::pair{kIdMusicNames, kIdMusicFiles}, std::pair{kIdSoundNames, kIdSoundFiles}}) {
            SCOPED_TRACE(names);
            auto* n = d.Item<QListWidget>(names);
            auto* f = d.Item<QListWidget>(files);
            // Sixteen music rows fit or not depending on the font's height; the two
            // sound rows never fit their one-row boxes.
            if (names == kIdMusicNames && n->verticalScrollBar()->maximum() == 0)
                continue;
            ASSERT_GT(n->verticalScrollBar()->maximum(), 0) << "more rows than fit";
            // The mouse wheel over the names scrolls them.
            const QPointF at(4, 4);
            // An angle of -120 is one wheel notch towards the user, which scrolls down. The event
            // is built by hand and sent to the viewport, where a list receives its wheel input.
            QWheelEvent wheel(at, n->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(n->viewport(), &wheel);
            EXPECT_GT(n->verticalScrollBar()->value(), 0);
            EXPECT_EQ(f->verticalScrollBar()->value(), n->verticalScrollBar()->value());
            // Equal scroll values alone would not prove that the rows line up, so the topmost row
            // of both lists is compared as well.
            EXPECT_EQ(f->indexAt(QPoint(2, 2)).row(), n->indexAt(QPoint(2, 2)).row());
            // And back by the files.
            f->setFocus();
            // Home goes to the first row. The files were scrolled down together with the names, so
            // the names returning to 0 shows that the link works in this direction too.
            QTest::keyClick(f, Qt::Key_Home);
            EXPECT_EQ(n->verticalScrollBar()->value(), 0);
        }
        d.OnCancel();
    });
}

TEST_F(MusicListsTest, BrowseReplacesTheSelectedEntry) {
    for (const ListKind& k : {kMusic, kSound}) {
        SCOPED_TRACE(k.name);
        // Run again for each kind, so that the second pass starts from fresh lists and not from
        // the entries changed by the first.
        SetUp();
        // The path contains a space and an asterisk and ends in .mp3x or .wavx, so it also shows
        // that Browse takes the text literally and does not check the extension.
        const std::string chosen = std::string("/home/player/new ") + k.pattern + "x";
        ScriptedFileDialog files({{true, chosen}});
        MessageBoxRecorder boxes;
        CConfigureDlg d;
        RunModal(d, [&] {
            ClickRow(d.Item<QListWidget>(k.files), k.row);
            // The open-file dialog may have moved the current directory.
            std::filesystem::current_path("/");
            Press(d, k.browse);
            // Browse has to return to the install folder afterwards.
            EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_.path()));
            EXPECT_EQ(Rows(d, k.files).at(k.row).toStdString(), chosen);
            EXPECT_FALSE(AnySelected(d, k.files)) << "the refresh clears the selection";
            // The dialog is cancelled, yet the checks below find the new path in GameConfig.
            d.OnCancel();
        });
        EXPECT_TRUE(boxes.boxes().empty());
        ASSERT_EQ(files.calls().size(), 1u);
        EXPECT_EQ(files.calls()[0].title, k.title);
        EXPECT_EQ(files.calls()[0].filter, k.filter);
        // The file dialog opens with the bare pattern as its initial name.
        EXPECT_EQ(files.calls()[0].initial, k.pattern);
        EXPECT_EQ(k.entries[k.row], chosen);
        EXPECT_EQ(k.entries[0][0], '/') << "other entries unchanged";
        // The chosen path starts with a slash too, so the check above could not tell the two apart
        // by itself.
        EXPECT_NE(std::string(k.entries[0]), chosen);
        // Browse replaces the file only; the name in the same row is kept.
        EXPECT_EQ(std::string(k.browse == kIdBrowseMusic ? GameConfig.szMusicName[k.row]
                                                         : GameConfig.szSoundName[k.row]),
                  "name" + std::to_string(k.row));
    }
}

// Without a selected row (right after any refresh, or in an empty list) Browse shows
// the Settings.txt line and opens nothing.
TEST_F(MusicListsTest, BrowseWithoutASelectedRowShowsTheSettingsLine) {
    for (const ListKind& k : {kMusic, kSound}) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (empty ? ", empty list" : ", after opening"));
            FillMusic(empty ? 0 : kMusic.count);
            FillSound(empty ? 0 : kSound.count);
            // The script would accept with a path, so if Browse did open the file dialog the
            // recorded call would give it away.
            ScriptedFileDialog files({{true, "/x"}});
            MessageBoxRecorder boxes;
            CConfigureDlg d;
            RunModal(d, [&] {
                // Keyboard focus makes a row current without selecting it.
                auto* list = d.Item<QListWidget>(k.files);
                // In the empty list the index is invalid, so no row becomes current at all.
                list->selectionModel()->setCurrentIndex(list->model()->index(0, 0),
                                                        QItemSelectionModel::NoUpdate);
                Press(d, k.browse);
                d.OnCancel();
            });
            EXPECT_TRUE(files.calls().empty());
            ASSERT_EQ(boxes.boxes().size(), 1u);
            EXPECT_EQ(boxes.boxes()[0].text, k.noSelection);
            EXPECT_EQ(boxes.boxes()[0].title, "ORV Launcher");
            EXPECT_EQ(boxes.boxes()[0].flags, unsigned{platform::kMbSystemModal});
        }
    }
}

// A cancelled file dialog changes nothing; neither does a path that would not survive
// the 256-byte entry or the line-based list file.
TEST_F(MusicListsTest, BrowseTakesOnlyAPathThatFitsTheEntry) {
    // Copied into a string, because the array it comes from is the one Browse may write to.
    const std::string before = GameConfig.szMusicFile[0];
    // The first path has 1 + 255 = 256 characters and would need 257 bytes with its terminator.
    // The last two contain a line break, which would split one entry over two lines of the list
    // file.
    const ScriptedFileDialog::Answer answers[] = {
        {false, ""},
        {true, "/" + std::string(255, 'a')},
        {true, "/music/one\n/music/two.mp3"},
        {true, "/music/with\rcr.mp3"},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.path.substr(0, 30));
        ScriptedFileDialog files({answer});
        CConfigureDlg d;
        RunModal(d, [&] {
            ClickRow(d.Item<QListWidget>(kIdMusicFiles), 0);
            Press(d, kIdBrowseMusic);
            d.OnCancel();
        });
        // The file dialog did open, so the entry stayed unchanged because of the answer and not
        // because no row was selected.
        EXPECT_EQ(files.calls().size(), 1u);
        EXPECT_EQ(GameConfig.szMusicFile[0], before);
    }
    // The longest path that fits is taken whole.
    const std::string longest = "/" + std::string(254, 'b');
    ScriptedFileDialog files({{true, longest}});
    CConfigureDlg d;
    RunModal(d, [&] {
        ClickRow(d.Item<QListWidget>(kIdMusicFiles), 0);
        Press(d, kIdBrowseMusic);
        d.OnCancel();
    });
    EXPECT_EQ(GameConfig.szMusicFile[0], longest);
}

TEST_F(MusicListsTest, BrowseThenCancelKeepsTheNewPathForTheNextSave) {
    ScriptedFileDialog files({{true, "/sfx/boom.wav"}});
    CConfigureDlg d;
    const int result = RunModal(d, [&] {
        ClickRow(d.Item<QListWidget>(kIdSoundFiles), 0);
        Press(d, kIdBrowseSound);
        Press(d, kIdCancelButton);
    });
    EXPECT_EQ(result, dlg::kIdCancel);
    EXPECT_STREQ(GameConfig.szSoundFile[0], "/sfx/boom.wav");
    // Cancel itself does not save, so the new path gets into sound.txt through this call.
    ASSERT_EQ(SaveGameConfig(), 1);
    EXPECT_EQ(dir_.Read("sound.txt"),
              "name0            /sfx/boom.wav\r\nname1            /sound/1.wav\r\n");
}

TEST_F(MusicListsTest, ReadMusicIniTakesUpToSixteenPairs) {
    std::string twenty;
    // Twenty pairs are four more than the list holds; the first sixteen are expected and the rest
    // are dropped.
    for (int i = 0; i < 20; ++i)
        twenty += "m" + std::to_string(i) + " /bgm/" + std::to_string(i) + ".mp3\r\n";
    struct Case {
        const char* name;
        const char* file;  // nullptr: no Music.ini
        std::string content;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    std::vector<std::pair<std::string, std::string>> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.push_back({"m" + std::to_string(i), "/bgm/" + std::to_string(i) + ".mp3"});
    // Words are split at any white space and taken two at a time, so a third word without a
    // partner is ignored. An empty file clears the list, while a missing one leaves the two
    // entries already there. A pair with an overlong word is skipped as a whole, and reading goes
    // on with the next pair.
    const Case cases[] = {
        {"20 pairs", "Music.ini", twenty, sixteen},
        {"three words", "Music.ini", "intro /a/intro.mp3 battle\n", {{"intro", "/a/intro.mp3"}}},
        {"any white space, any case of the name",
         "music.INI",
         "  a\t/a.mp3\r\n\r\n b \n /b.mp3   c /c.mp3",
         {{"a", "/a.mp3"}, {"b", "/b.mp3"}, {"c", "/c.mp3"}}},
        {"empty", "Music.ini", "", {}},
        {"missing", nullptr, "", {{"name0", "/music/0.mp3"}, {"name1", "/music/1.mp3"}}},
        {"a folder of that name is no list",
         "music.ini/",
         "",
         {{"name0", "/music/0.mp3"}, {"name1", "/music/1.mp3"}}},
        {"a word too long for an entry drops its pair",
         "Music.ini",
         "a /" + std::string(300, 'x') + " b /b.mp3",
         {{"b", "/b.mp3"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FillMusic(2);
        FillSound(1);
        // On a case-sensitive file system these are three different files, and one left over from
        // an earlier case could be read instead. The call also removes the empty folder that one
        // of the cases creates.
        for (const char* n : {"Music.ini", "music.INI", "music.ini"})
            std::filesystem::remove(dir_.File(n));
        const std::string file = tc.file ? tc.file : "";
        // A trailing slash in the table asks for a folder of that name instead of a file.
        if (!file.empty() && file.back() == '/')
            std::filesystem::create_directory(dir_.File(file.substr(0, file.size() - 1)));
        else if (!file.empty())
            dir_.Write(file, tc.content);
        // Moves away from the install folder, to show that Music.ini is looked for there and not
        // in the current directory.
        std::filesystem::current_path("/");
        CConfigureDlg::ReadMusicIni();
        // Checked with ASSERT, so that a wrong count ends the test before the entries are
        // compared.
        ASSERT_EQ(GameConfig.nMusicCount, static_cast<int>(tc.expected.size()));
        for (size_t i = 0; i < tc.expected.size(); ++i) {
            EXPECT_EQ(GameConfig.szMusicName[i], tc.expected[i].first) << i;
            EXPECT_EQ(GameConfig.szMusicFile[i], tc.expected[i].second) << i;
        }
        // The import touches the music list only.
        EXPECT_EQ(GameConfig.nSoundCount, 1);
    }
}

TEST_F(MusicListsTest, InitializeLoadsMusicIniAndSavesItToMusicTxt) {
    dir_.Write("Music.ini", "intro /bgm/intro.mp3\nbattle /bgm/battle.mp3\n");
    CConfigureDlg d;
    // Initialize closes the dialog itself, so this script needs no OnCancel.
    RunModal(d, [&] { Press(d, kIdInitialize); });
    // The three entries from SetUp are gone: the import replaces the list and does not add to it.
    // Names are padded so that the paths line up.
    EXPECT_EQ(dir_.Read("Music.txt"),
              "intro            /bgm/intro.mp3\r\nbattle           /bgm/battle.mp3\r\n");
    // The new dialog fills its lists from GameConfig, so this shows that the import reached memory
    // as well as Music.txt.
    CConfigureDlg reopened;
    RunModal(reopened, [&] {
        EXPECT_EQ(Rows(reopened, kIdMusicNames), (QStringList{"intro", "battle"}));
        EXPECT_EQ(Rows(reopened, kIdMusicFiles),
                  (QStringList{"/bgm/intro.mp3", "/bgm/battle.mp3"}));
        EXPECT_EQ(Rows(reopened, kIdSoundFiles), (QStringList{"/sound/0.wav", "/sound/1.wav"}));
        reopened.OnCancel();
    });
}

}  // namespace
