// The launcher's menu: the speed limit and its settings file, "Verify and repair
// game files" through its hook and as main() connects it, and the ways the menu opens (a
// right-click, the mark in the title strip) without covering the design's controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "app/launchermenu.h"
#include "app/orvupgradedlg.h"
#include "app/verifyrepair.h"
#include "app/webbrowser2.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "publish/preloadset.h"
#include "publish/publishset.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/runmodal.h"
#include "tests/update/loggednginx.h"
#include "transfer/launchersettings.h"
#include "transfer/partstore.h"
#include "transfer/ratelimit.h"
#include "trust/publisherkey.h"
#include "update/launcherstate.h"
#include "update/preloadwords.h"

using testing_support::MessageBoxRecorder;
using testing_support::ScratchInstallDir;

namespace {

// Matches the whole caption, so an entry whose caption changes has to be looked up by its current
// one: "Custom…" becomes "Custom… (300 KB/s)" once a custom rate is set. Most callers use the
// result directly, so a renamed entry shows up as a null pointer there.
QAction* Find(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Null both when the entry is missing and when it has no submenu. The pointer leads into the menu
// passed in, so it has to be fetched again after each rebuild.
QMenu* SpeedMenu(QMenu* menu) {
    QAction* a = Find(menu, QString::fromUtf8(launchermenu::kSpeedLimitText));
    return a ? a->menu() : nullptr;
}

// Separators come out as "-", so one list comparison covers the captions, their order and where
// the dividing line stands.
QStringList Texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Stops at the first checked entry and gives an empty string if there is none; a second checked
// entry would go unnoticed.
QString Checked(QMenu* menu) {
    for (QAction* a : menu->actions()) {
        if (a->isChecked())
            return a->text();
    }
    return {};
}

// The launcher keeps its speed limiter, hooks and dialog pointer in process-wide variables, so the
// fixture puts them into a known state around each test. Its own members only feed and record the
// question for a custom rate.
class MenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        apptest::ResetLauncherState();
        CWebBrowser2::SetEngineEnabled(false);
        // The dialog's pauses return at once, so the tests don't sit through them.
        CORVUpgradeDlg::s_sleep = [](int) {};
        transfer::SharedLimiter().SetRate(0);
        askedWith.reset();
        // Stands in for the custom rate question: it notes the rate the menu passed as current and
        // returns whatever the test put in `answer`.
        launchermenu::g_askCustomRate = [this](QWidget*, uint64_t current) {
            askedWith = current;
            return answer;
        };
    }
    void TearDown() override {
        CWebBrowser2::SetEngineEnabled(true);
        // The hook is static and outlives the test, while one test stores a lambda that refers to
        // its own local variables. It must be cleared before another test can call it.
        CORVUpgradeDlg::s_verifyAndRepair = nullptr;
        transfer::SharedLimiter().SetRate(0);
    }
    // Gives a dialog that is set up but not run, for tests that need only its menu or its layout.
    // The checks are EXPECT because gtest's ASSERT macros can't be used in a function that returns
    // a value.
    std::unique_ptr<CORVUpgradeDlg> CreatedDialog() {
        auto d = std::make_unique<CORVUpgradeDlg>();
        EXPECT_TRUE(d->Create());
        d->UpdateData(false);
        // A plain pointer to an object the caller owns: it is valid only while the returned
        // unique_ptr lives.
        g_pLauncherDlg = d.get();
        EXPECT_EQ(LoadGameConfig(), 1);
        return d;
    }

    ScratchInstallDir dir;
    // Empty stands for a cancelled question, which is also the state each test starts in.
    std::optional<uint64_t> answer;
    // Stays empty until the question is asked, so a comparison with a rate also proves that it was
    // asked.
    std::optional<uint64_t> askedWith;
};

TEST_F(MenuTest, SpeedLimitEntriesSetTheCapAndKeepItInTheSettingsFile) {
    auto d = CreatedDialog();
    std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(*d));
    EXPECT_EQ(Texts(menu.get()), (QStringList{QString::fromUtf8("Download speed limit\u2026"),
                                              "Verify and repair game files"}));
    QMenu* speed = SpeedMenu(menu.get());
    ASSERT_TRUE(speed);
    EXPECT_EQ(Texts(speed), (QStringList{"Unlimited", "512 KB/s", "1 MB/s", "2 MB/s", "5 MB/s", "-",
                                         QString::fromUtf8("Custom\u2026")}));
    EXPECT_EQ(Checked(speed), "Unlimited");

    Find(speed, "2 MB/s")->trigger();
    // Rates are in bytes per second: 2u << 20 is 2,097,152, which the menu shows as 2 MB/s.
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 2u << 20);
    auto kept = transfer::LoadLauncherSettings();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->downloadLimit, 2u << 20);
    EXPECT_EQ(dir.Read("Config.bin").size(), 32u) << "Config.bin stays the game's";

    // Custom: the player's own figure, shown with the entry from then on.
    menu.reset(launchermenu::BuildMenu(*d));
    // The reset deleted the old menu, so the earlier submenu pointer must not be used any more.
    speed = SpeedMenu(menu.get());
    EXPECT_EQ(Checked(speed), "2 MB/s");
    answer = 300 * 1024;
    Find(speed, QString::fromUtf8("Custom\u2026"))->trigger();
    // The question gets the rate in force before the change, here the 2 MB/s chosen above.
    EXPECT_EQ(askedWith, 2u << 20);
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 300u * 1024);
    // 307,200 bytes per second is kept as 300K: the file counts in units of 1024, as the menu
    // does.
    EXPECT_NE(dir.Read(transfer::kLauncherSettingsFile).find("DownloadSpeedLimit=300K"),
              std::string::npos);
    menu.reset(launchermenu::BuildMenu(*d));
    speed = SpeedMenu(menu.get());
    EXPECT_EQ(Checked(speed), QString::fromUtf8("Custom\u2026 (300 KB/s)"));

    // Cancelled: nothing changes.
    answer.reset();
    Find(speed, QString::fromUtf8("Custom\u2026 (300 KB/s)"))->trigger();
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 300u * 1024);

    Find(speed, "Unlimited")->trigger();
    // A rate of 0 means no cap, both in the limiter and in the settings file.
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 0u);
    kept = transfer::LoadLauncherSettings();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->downloadLimit, 0u);
}

TEST_F(MenuTest, ACapThatCannotBeSavedStillHoldsAndSaysWhy) {
    auto d = CreatedDialog();
    // A directory under the settings file's name makes it impossible to write the file there.
    // Unlike a read-only file, this also holds when the tests run as root.
    std::filesystem::create_directory(dir.File(transfer::kLauncherSettingsFile));
    MessageBoxRecorder boxes;
    std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(*d));
    Find(SpeedMenu(menu.get()), "1 MB/s")->trigger();
    // The cap applies to this run even though it could not be stored.
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 1u << 20);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // rfind with position 0 tests for a prefix: the box opens with the fixed sentence on a line of
    // its own, and the reason follows on the next.
    EXPECT_EQ(boxes.boxes()[0].text.rfind(std::string(launchermenu::kNotSavedText) + "\n", 0), 0u)
        << boxes.boxes()[0].text;
    EXPECT_NE(boxes.boxes()[0].text.find("orv-launcher.ini"), std::string::npos);
}

TEST_F(MenuTest, VerifyRunsThroughItsHookOnlyWhenNothingElseWrites) {
    apptest::WriteSettings(dir, apptest::kDeadServer);
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes;
    int started = 0;
    CORVUpgradeDlg d;
    dialogtest::RunModal(
        d,
        [&] {
            // Without a hook the entry is there, greyed.
            std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(d));
            QAction* verify = Find(menu.get(), "Verify and repair game files");
            ASSERT_TRUE(verify);
            EXPECT_FALSE(verify->isEnabled());

            // Only counts its calls and checks which dialog it was given; no verification runs
            // here. It refers to locals of this test, which is why TearDown clears it.
            CORVUpgradeDlg::s_verifyAndRepair = [&](CORVUpgradeDlg& dialog) {
                EXPECT_EQ(&dialog, &d);
                ++started;
            };
            ASSERT_TRUE(apptest::WaitForStartup(d));
            // The start's own workers have to be gone first, because a worker that is still busy
            // greys the entry, as the last part of this test shows.
            ASSERT_TRUE(dlg::WaitForWorkers(20000));
            // Built again, because the first menu was made before there was a hook.
            menu.reset(launchermenu::BuildMenu(d));
            verify = Find(menu.get(), "Verify and repair game files");
            ASSERT_TRUE(verify->isEnabled());
            verify->trigger();
            EXPECT_EQ(started, 1);

            // Not beside a worker that writes the installation.
            std::atomic<bool> release{false};
            // The worker does nothing but hold its place until `release` is set. It refers to that
            // local variable, so it has to be waited for before the lambda returns.
            dlg::BeginWorkerThread([&] {
                while (!release.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
            menu.reset(launchermenu::BuildMenu(d));
            verify = Find(menu.get(), "Verify and repair game files");
            EXPECT_FALSE(verify->isEnabled());
            // Triggering a greyed entry must not reach the hook, so the count stays at 1.
            verify->trigger();
            EXPECT_EQ(started, 1);
            release = true;
            EXPECT_TRUE(dlg::WaitForWorkers(5000));
        },
        dlg::kIdCancel);
    EXPECT_EQ(started, 1);
}

// A served folder of plain files signed with a fresh key, outside the installation.
class SignedFolder {
  public:
    explicit SignedFolder(const std::map<std::string, std::string>& files,
                          const std::string& manifest) {
        // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/orv-menu-XXXXXX";
        path_ = mkdtemp(tmpl.data());
        for (const auto& [name, bytes] : files)
            std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
        // Each stream is a temporary that closes at the end of its statement, so the files and the
        // manifest are complete on disk before the folder is signed.
        std::ofstream(path_ + "/update1.htm", std::ios::binary) << manifest;
        auto key = publish::GenerateSecretKey();
        EXPECT_TRUE(key);
        auto pub = publish::PublicKeyOf(*key);
        EXPECT_TRUE(pub);
        // The line a test writes into publisher.pub, so that the launcher under test knows this
        // folder's key.
        publicLine_ = trust::FormatPublicKey(*pub);
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // Signs what lies in the folder at this moment, with a span of 86,400 seconds, one day,
        // from now.
        const publish::SignOutcome signedSet =
            publish::SignServedSet(path_, *key, now, now + 86400);
        EXPECT_TRUE(signedSet.problems.empty());
        // Kept for Announce, which has to sign with the same key: the installation's publisher.pub
        // is written only once.
        key_ = std::move(*key);
    }
    // Uploads `files` and announces the version `next` (the coming manifest) brings.
    void Announce(const std::map<std::string, std::string>& files, const std::string& next) {
        for (const auto& [name, bytes] : files)
            std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
        // The coming manifest lies beside the served folder, not in it, so the server can't hand
        // it out. The destructor removes only the folder, so this file is deleted here.
        const std::string nextPath = path_ + "-next.htm";
        std::ofstream(nextPath, std::ios::binary) << next;
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        EXPECT_TRUE(publish::PreloadComingSet(path_, nextPath, key_, now, now + 86400, {})
                        .problems.empty());
        std::filesystem::remove(nextPath);
    }
    ~SignedFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    const std::string& publicLine() const { return publicLine_; }

  private:
    std::string path_;
    std::string publicLine_;
    publish::SecretKey key_;
};

// The requests from `from` on, without the pre-load list's: a window asks for it
// once its update has ended, whenever that lands among the others (the pre-load
// has tests of its own).
std::vector<std::string> RequestsFrom(const std::vector<std::string>& requests, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < requests.size(); ++i) {
        // Compares the whole request line, so other requests stay in the list and an unexpected
        // one fails the test.
        if (requests[i] != "GET /update1.pre HTTP/1.1")
            out.push_back(requests[i]);
    }
    return out;
}

// Repeatable content without a random source. The i >> 9 term shifts the pattern every 512 bytes,
// so neighbouring blocks differ: with seed 1, byte 0 is 239 and byte 512 is 240. The seed shifts
// all bytes, which keeps the test files distinct from one another.
std::string Bytes(size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 9)) & 0xff);
    return out;
}

// The menu's entry as main() connects it, against a local server: after the start
// has installed a signed set, a byte changed (size and time kept) and a deleted
// file are found by the whole check and fetched again, nothing else is requested
// and the sound file keeps its inode; the status line shows the repair under way
// and its end, a box the outcome, and the download keeps to the speed cap.
TEST_F(MenuTest, VerifyAndRepairBringsDamagedFilesBack) {
    // The first two files get damaged and add up to 256 KB to fetch again; the third stays intact
    // as the control.
    const std::map<std::string, std::string> files = {{"data_a.bin", Bytes(192 * 1024, 1)},
                                                      {"data_b.bin", Bytes(64 * 1024, 2)},
                                                      {"data_c.bin", Bytes(4000, 3)}};
    // The installation starts at 10094, so the lines for 10095 are due at the first start. A
    // served data_a.bin is installed as data/a.bin.
    SignedFolder served(files, "10050\n10095 data_a.bin\n10095 data_b.bin\n10095 data_c.bin\n");
    apptest::HttpDir server(served.path());
    apptest::WriteSettings(dir, server.Url());
    apptest::WriteConfigBin(dir, 10094);
    dir.Write("publisher.pub", served.publicLine());
    CORVUpgradeDlg::s_verifyAndRepair = StartVerifyAndRepair;
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    std::vector<std::string> seen;
    size_t before = 0;
    double seconds = 0;
    dialogtest::RunModal(
        d,
        [&] {
            ASSERT_TRUE(apptest::WaitForStartup(d));
            ASSERT_TRUE(dlg::WaitForWorkers(30000));
            ASSERT_EQ(apptest::ConfigField(dir, 0), 10095);
            ASSERT_EQ(dir.Read("data/a.bin"), files.at("data_a.bin"));

            struct stat st;
            // The times have to be read before the file is written, as the write changes them.
            ASSERT_EQ(stat(dir.File("data/a.bin").c_str(), &st), 0);
            std::string a = dir.Read("data/a.bin");
            // XOR with a value other than zero is certain to change the byte, and the length stays
            // the same.
            a[1000] ^= 0x55;
            dir.Write("data/a.bin", a);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            // With size and times as before, only a look at the content can tell that this file is
            // damaged.
            ASSERT_EQ(utimensat(AT_FDCWD, dir.File("data/a.bin").c_str(), times, 0), 0);
            std::filesystem::remove(dir.File("data/b.bin"));
            ASSERT_EQ(stat(dir.File("data/c.bin").c_str(), &st), 0);
            // A file replaced by a new one would normally get another inode, so the same number
            // afterwards shows that the intact file was left in place.
            const ino_t cInode = st.st_ino;
            // Marks the end of the installation's requests, so that only those of the repair are
            // compared.
            before = server.Requests().size();

            // 256 KB at 128 KB/s: about two seconds of repair to watch.
            transfer::SharedLimiter().SetRate(128 * 1024);
            std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(d));
            QElapsedTimer clock;
            clock.start();
            Find(menu.get(), "Verify and repair game files")->trigger();
            // A wait of 0 only asks whether workers are still running. The loop has to process
            // events itself, because it occupies the thread the window needs, and it gives up
            // after 60 seconds.
            while (!dlg::WaitForWorkers(0) && clock.elapsed() < 60000) {
                char text[kStatusTextSize];
                GetStatusText(text, sizeof text);
                // Records a text only when it differs from the last one, which keeps the list
                // short enough to print on failure.
                if (seen.empty() || seen.back() != text)
                    seen.emplace_back(text);
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            seconds = clock.elapsed() / 1000.0;
            // The last text may be set between the loop's final sample and the end of the worker,
            // so it is read once more.
            char text[kStatusTextSize];
            GetStatusText(text, sizeof text);
            seen.emplace_back(text);
            ASSERT_EQ(stat(dir.File("data/c.bin").c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, cInode);
        },
        dlg::kIdCancel);

    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print the binary content of both strings on
    // failure.
    EXPECT_TRUE(dir.Read("data/a.bin") == files.at("data_a.bin"));
    EXPECT_TRUE(dir.Read("data/b.bin") == files.at("data_b.bin"));
    EXPECT_EQ(RequestsFrom(server.Requests(), before),
              // The list carries the manifest: update1.htm is not asked for.
              (std::vector<std::string>{"GET /update1.sig HTTP/1.1", "GET /data_a.bin HTTP/1.1",
                                        "GET /data_b.bin HTTP/1.1"}));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Repairing game files (1 of 2)"), seen.end())
        << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "Game files repaired.") << testing::PrintToString(seen);
    // 256 KB at 128 KB/s takes 2 seconds; the bound leaves half a second of slack. Without the
    // cap, a local server would be done far sooner.
    EXPECT_GE(seconds, 1.5);
    ASSERT_FALSE(boxes.boxes().empty());
    EXPECT_EQ(boxes.boxes().back().text, "3 files checked, 2 are missing or damaged; 2 repaired");
}

// Not the menu's, but its repair's other way in: every start checks the files the
// record knows before the update, and a file cut short or deleted since the last
// run is fetched again through the file that provides it, with nothing else asked
// for.
TEST_F(MenuTest, EachStartRepairsWhatTheQuickCheckFinds) {
    const std::map<std::string, std::string> files = {{"data_a.bin", Bytes(5000, 4)},
                                                      {"data_b.bin", Bytes(6000, 5)}};
    SignedFolder served(files, "10050\n10095 data_a.bin\n10095 data_b.bin\n");
    apptest::HttpDir server(served.path());
    apptest::WriteSettings(dir, server.Url());
    apptest::WriteConfigBin(dir, 10094);
    dir.Write("publisher.pub", served.publicLine());
    // Resetting the launcher's state makes each call behave like a newly started process, while
    // the installation folder carries over from one call to the next.
    auto runOnce = [&] {
        apptest::ResetLauncherState();
        CWebBrowser2::SetEngineEnabled(false);
        CORVUpgradeDlg d;
        dialogtest::RunModal(
            d,
            [&] {
                ASSERT_TRUE(apptest::WaitForStartup(d));
                ASSERT_TRUE(dlg::WaitForWorkers(30000));
            },
            dlg::kIdCancel);
    };
    runOnce();
    ASSERT_EQ(apptest::ConfigField(dir, 0), 10095);
    // Cutting 5000 bytes down to 100 shows in the size alone, unlike the changed byte of the test
    // before, which took a check of the content.
    std::filesystem::resize_file(dir.File("data/a.bin"), 100);
    std::filesystem::remove(dir.File("data/b.bin"));
    const size_t before = server.Requests().size();

    runOnce();
    EXPECT_TRUE(dir.Read("data/a.bin") == files.at("data_a.bin"));
    EXPECT_TRUE(dir.Read("data/b.bin") == files.at("data_b.bin"));
    EXPECT_EQ(RequestsFrom(server.Requests(), before),
              // The list carries the manifest: update1.htm is not asked for.
              (std::vector<std::string>{"GET /update1.sig HTTP/1.1", "GET /data_a.bin HTTP/1.1",
                                        "GET /data_b.bin HTTP/1.1"}));
    // The repair leaves the installed version as it was.
    EXPECT_EQ(apptest::ConfigField(dir, 0), 10095);
}

TEST_F(MenuTest, OpensOnARightClickAndOnTheMarkWhichCoversNoControl) {
    auto d = CreatedDialog();
    d->show();
    // Visibility and mouse clicks need a window that is really on the screen, so nothing is
    // checked before it is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));

    auto* mark = d->findChild<QWidget*>("menuMark");
    ASSERT_TRUE(mark);
    auto check = [&](const char* layout) {
        const QRect r = mark->geometry();
        EXPECT_TRUE(mark->isVisible()) << layout;
        // In the title strip, left of the close corner (x from g_nSkinWidth - 16).
        EXPECT_LT(r.bottom(), 15) << layout;
        // QRect's right() and bottom() give the last pixel inside, so with a width of 800 the mark
        // may reach x = 783 at most.
        EXPECT_LT(r.right(), d->width() - 16) << layout;
        for (int id : {kIdBrowser, kIdProgTotal, kIdStart, kIdConfig, kIdClose, kIdProgFile,
                       kIdLanguageCombo})
            EXPECT_FALSE(r.intersects(d->GetDlgItem(id)->geometry())) << layout << " " << id;
    };
    check("template");
    // Moves the dialog to its other layout, where the mark has to keep clear of the controls as
    // well.
    LayOutForNotice(d.get());
    check("notice");

    // `open` has to return while the menu is still up: a menu run in a blocking loop of its own
    // would never let the code below close it.
    auto openAndClose = [&](const std::function<void()>& open) {
        open();
        QWidget* popup = nullptr;
        // Polls for up to half a second (50 times 10 ms), as the popup may appear only once events
        // are processed.
        for (int i = 0; i < 50 && !popup; ++i) {
            QTest::qWait(10);
            popup = QApplication::activePopupWidget();
        }
        auto* menu = qobject_cast<QMenu*>(popup);
        EXPECT_TRUE(menu);
        if (!menu)
            return QStringList();
        const QStringList texts = Texts(menu);
        // Closed before the next way is tried, or that one would find this menu and pass without
        // opening its own.
        menu->close();
        QTest::qWait(10);
        return texts;
    };
    const QStringList expected{QString::fromUtf8("Download speed limit\u2026"),
                               "Verify and repair game files"};
    EXPECT_EQ(openAndClose([&] {
                  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(300, 420),
                                      d->mapToGlobal(QPoint(300, 420)));
                  QApplication::sendEvent(d.get(), &e);
              }),
              expected);
    EXPECT_EQ(openAndClose([&] { QTest::mouseClick(mark, Qt::LeftButton); }), expected);
    // The keyboard's menu key.
    EXPECT_EQ(openAndClose([&] {
                  QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0),
                                      d->mapToGlobal(QPoint(0, 0)));
                  QApplication::sendEvent(d.get(), &e);
              }),
              expected);
    d->hide();
}

std::string StatusNow() {
    char text[kStatusTextSize];
    GetStatusText(text, sizeof text);
    return text;
}

// Found by object name, because its caption switches between pausing and resuming. An empty string
// means the menu has no such entry.
QString PreloadEntry(CORVUpgradeDlg& d) {
    std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(d));
    for (QAction* a : menu->actions()) {
        if (a->objectName() == "preloadEntry")
            return a->text();
    }
    return {};
}

// Builds a menu of its own and deletes it on return, so whatever the entry sets off must not
// depend on the menu. Without the entry, nothing happens.
void TriggerPreloadEntry(CORVUpgradeDlg& d) {
    std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(d));
    for (QAction* a : menu->actions()) {
        if (a->objectName() == "preloadEntry")
            a->trigger();
    }
}

// Once the update has ended the window pre-loads the announced version: the menu
// pauses it (its paused line stands) and resumes it, closing the window stops it,
// the next start goes on from its kept bytes with a range, and once it is done its
// line gives way to the version again and the menu has no entry for it.
TEST_F(MenuTest, APreloadPausesResumesAndGoesOnAtTheNextStart) {
    SignedFolder served({{"data_a.bin", Bytes(5000, 4)}}, "10050\n10095 data_a.bin\n");
    // 1.5 MB, long enough at 512 KB/s to be paused, resumed and interrupted on the way.
    const std::string coming = Bytes(1536 * 1024, 7);
    served.Announce({{"data_coming.bin", coming}},
                    "10050\n10095 data_a.bin\n10096 data_coming.bin\n");
    update_test::LoggedNginx nginx(served.path());
    // The version is split at the thousands for this format: 10095 gives "Version 10.095".
    apptest::WriteSettings(dir, nginx.Url("/"), "Version %d.%03d");
    apptest::WriteConfigBin(dir, 10094);
    dir.Write("publisher.pub", served.publicLine());
    const std::string part = nginx.Url("/data_coming.bin");
    // Opens the store anew at each call, so it reports what is kept in the folder and not what a
    // running download holds in memory. The bytes are looked up by the file's URL.
    auto kept = [&] { return transfer::PartStore(dir.File(".orv-parts")).KeptBytes(part); };
    auto preloading = [] { return StatusNow().rfind("Pre-loading the next update: ", 0) == 0; };

    // The pre-load keeps to the player's limit: 512 KB/s, three seconds of it.
    dir.Write(transfer::kLauncherSettingsFile, "DownloadSpeedLimit=512K\n");
    {
        CORVUpgradeDlg d;
        dialogtest::RunModal(
            d,
            [&] {
                ASSERT_TRUE(apptest::WaitForStartup(d));
                ASSERT_TRUE(apptest::WaitUntil([&] { return preloading(); }, 20000)) << StatusNow();
                EXPECT_EQ(PreloadEntry(d), QString::fromUtf8(update::kPausePreloadText));
                TriggerPreloadEntry(d);
                ASSERT_TRUE(apptest::WaitUntil(
                    [&] { return StatusNow().rfind("Pre-loading paused: ", 0) == 0; }, 5000))
                    << StatusNow();
                // The kept amount is rounded down to whole megabytes, while the total of 1.5 MB is
                // shown as 2: with 700 KB kept the line reads "0 / 2 MB".
                EXPECT_EQ(StatusNow(),
                          "Pre-loading paused: " + std::to_string(kept() >> 20) + " / 2 MB");
                EXPECT_EQ(PreloadEntry(d), QString::fromUtf8(update::kResumePreloadText));
                // Taken while paused, when the number stands still, so that any growth later on
                // comes from the resumed download.
                const uint64_t paused = kept();
                TriggerPreloadEntry(d);
                ASSERT_TRUE(apptest::WaitUntil([&] { return preloading(); }, 5000)) << StatusNow();
                EXPECT_EQ(PreloadEntry(d), QString::fromUtf8(update::kPausePreloadText));
                // Some more, then the player closes the window in the middle of it.
                ASSERT_TRUE(apptest::WaitUntil([&] { return kept() > paused; }, 10000));
                d.SendCommand(dlg::kIdCancel);
            },
            dlg::kIdCancel);
        // The workers must have ended before the dialog leaves its scope, and before the kept
        // bytes are counted below.
        EXPECT_TRUE(dlg::WaitForWorkers(5000));
    }
    const uint64_t left = kept();
    // Both bounds are needed: with nothing kept there would be nothing to continue from, and with
    // everything kept nothing left to ask for.
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, coming.size());
    const size_t before = nginx.Transfers(0).size();

    // The second start finds no stored limit, so the rest doesn't have to arrive at 512 KB/s.
    std::filesystem::remove(dir.File(transfer::kLauncherSettingsFile));
    apptest::ResetLauncherState();
    CWebBrowser2::SetEngineEnabled(false);
    {
        CORVUpgradeDlg d;
        dialogtest::RunModal(
            d,
            [&] {
                ASSERT_TRUE(apptest::WaitForStartup(d));
                ASSERT_TRUE(dlg::WaitForWorkers(20000));
                EXPECT_EQ(StatusNow(), "Version 10.095");
                EXPECT_EQ(PreloadEntry(d), QString());
            },
            dlg::kIdCancel);
    }
    const auto sent = nginx.Transfers(before + 2);
    std::vector<std::string> coming_requests;
    for (size_t i = before; i < sent.size(); ++i) {
        // The space after the name ends the path in the request line, so a longer name that begins
        // the same way would not match.
        if (sent[i].request.find("/data_coming.bin ") != std::string::npos) {
            EXPECT_EQ(sent[i].status, 206);
            // Status 206 with exactly the missing bytes proves the continuation: with 1,000,000
            // bytes kept, 572,864 of the 1,572,864 are sent.
            EXPECT_EQ(static_cast<uint64_t>(sent[i].bytes), coming.size() - left);
            coming_requests.push_back(sent[i].request);
        }
    }
    // Also makes sure the checks in the loop ran at all, since they would pass unseen if no
    // request had matched.
    EXPECT_EQ(coming_requests.size(), 1u);
    // The finished pre-load stays in the part store in full length, under the same URL.
    EXPECT_EQ(transfer::PartStore(dir.File(".orv-parts")).KeptBytes(part), coming.size());
}

}  // namespace
