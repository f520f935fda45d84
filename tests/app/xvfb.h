// A private X server (Xvfb) for tests that need real X11 windows, and a player's
// hands on it.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/apptestsupport.h"

// Skips the test when no X server could be started.
#define APPTEST_SKIP_WITHOUT_XVFB(xvfb)              \
    do {                                             \
        if ((xvfb).display().empty())                \
            GTEST_SKIP() << "Xvfb is not available"; \
    } while (0)

namespace apptest {

class Xvfb {
  public:
    // A screen of `width` x `height` pixels.
    explicit Xvfb(int width = 1024, int height = 768);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N", or "" when no server could be started (Xvfb missing).
    const std::string& display() const { return display_; }

  private:
    QProcess process_;
    std::string display_;
};

// Starts `program` in `workdir` on `display` with Qt's X11 platform.
void StartOnDisplay(QProcess& process, const std::string& program, const std::string& workdir,
                    const std::string& display, const QStringList& env = {});

// A mapped top-level window; without a window manager its position is on the root.
struct TopLevel {
    unsigned long id;
    std::string title;
    int x, y, width, height;
};

// A connection to a display that looks at its windows and moves the pointer and
// presses keys through the XTEST extension, as a player would.
class XDisplay {
  public:
    explicit XDisplay(const std::string& name);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    // False when the display or libXtst is not there.
    bool ok() const;

    // The mapped children of the root window, lowest first (stacking order).
    std::vector<TopLevel> MappedTopLevels();
    // Clicks the left button at (x, y) on the root window.
    void Click(int x, int y);
    // Presses and releases the key with this keysym name ("Escape").
    void Key(const char* keysym);
    // Waits up to `timeoutMs` for a mapped window titled `title` of this size; its
    // id is 0 when none came.
    TopLevel WaitForWindow(const std::string& title, int width, int height, int timeoutMs);

  private:
    void* dpy_ = nullptr;
    void* xtst_ = nullptr;
};

// The real orv-launcher copied into a scratch installation and run on a private X
// server, with a player's pointer and keys on it (x_, when x_->ok()). Skips under
// AddressSanitizer (Qt WebEngine) and where Xvfb is missing. DISPLAY names the
// private server for this process too, so that its own window searches look there.
class RealLauncherTest : public ::testing::Test {
  protected:
    // The private screen's size: room for the window at the scale a test asks for.
    explicit RealLauncherTest(int width = 1024, int height = 768) : xvfb_(width, height) {}
    void SetUp() override;
    // Kills the launcher if it still runs.
    void TearDown() override;
    // Starts the launcher in the installation; false when it could not be started.
    // `env` adds variables ("NAME=value") to its environment.
    bool StartLauncher(const QStringList& env = {});

    Xvfb xvfb_;
    std::unique_ptr<XDisplay> x_;
    std::unique_ptr<testing_support::ScopedEnv> display_;
    testing_support::ScratchInstallDir dir_;
    QProcess launcher_;
};

}  // namespace apptest
