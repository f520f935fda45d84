// Helpers for the launcher window's tests.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <QProcess>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

class CORVUpgradeDlg;

// Qt WebEngine's own library trips AddressSanitizer; tests that start the engine
// (the real launcher, the web view) skip under it.
#if defined(__SANITIZE_ADDRESS__)
#define APPTEST_SKIP_WEBENGINE_UNDER_ASAN()                              \
    GTEST_SKIP() << "Qt WebEngine's own library trips AddressSanitizer " \
                    "(new-delete-type-mismatch inside libQt6WebEngineCore)"
#else
#define APPTEST_SKIP_WEBENGINE_UNDER_ASAN() static_cast<void>(0)
#endif

namespace apptest {

// A static HTTP server on 127.0.0.1 (an ephemeral port) over `dir`, for the
// lifetime of the object. Requests are logged, so a test can see what was fetched.
class HttpDir {
  public:
    explicit HttpDir(const std::string& dir);
    ~HttpDir();
    HttpDir(const HttpDir&) = delete;
    HttpDir& operator=(const HttpDir&) = delete;
    int port() const { return port_; }
    std::string Url(const std::string& path = "") const;
    // Request lines seen so far ("GET /x HTTP/1.1").
    std::vector<std::string> Requests();

  private:
    QProcess process_;
    int port_ = 0;
    std::string log_;
};

// Puts every process-wide state of the window back to its start.
void ResetLauncherState();

// Waits (keeping the UI thread's events flowing) until the start-up sequence of
// `dialog` has come to its end; false after `timeoutMs`.
bool WaitForStartup(const CORVUpgradeDlg& dialog, int timeoutMs = 30000);
// Waits (keeping the UI thread's events flowing) until `done` says so; false after
// `timeoutMs`. For EXPECT_TRUE/ASSERT_TRUE: QtTest's QTRY macros report nothing to
// GoogleTest when they fail.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Config.bin with the given version, other fields 0 (the defaults).
void WriteConfigBin(const testing_support::ScratchInstallDir& dir, int version, int language = 0);
// Field `index` of Config.bin as a signed 16-bit value.
int ConfigField(const testing_support::ScratchInstallDir& dir, int index);

// Settings.txt whose first line is the base URL and 13th the version caption.
void WriteSettings(const testing_support::ScratchInstallDir& dir, const std::string& baseUrl,
                   const std::string& caption = "ver %d.%03d");

// A base URL that refuses connections at once.
inline const char kDeadServer[] = "http://127.0.0.1:1/update_regular6/";

}  // namespace apptest
