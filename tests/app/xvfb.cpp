/*
 * Runs a private X server for tests and works on the windows of programs started there, through
 * Xlib and the XTest calls of libXtst. Xvfb owns the server process and learns its display name,
 * which StartOnDisplay hands to a child program and XDisplay uses to open its own connection.
 * XDisplay lists mapped windows and sends pointer and key events. RealLauncherTest joins these:
 * SetUp prepares the connection and a copy of the launcher, StartLauncher runs that copy, and
 * TearDown ends it if it still runs.
 */
#include "tests/app/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <thread>

namespace apptest {

Xvfb::Xvfb(int width, int height) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        return;
    // -displayfd 1: the server picks a free display and tells us its number.
    process_.start(QStringLiteral("Xvfb"),
                   {"-displayfd", "1", "-screen", "0",
                    QStringLiteral("%1x%2x24").arg(width).arg(height), "-nolisten", "tcp"});
    if (!process_.waitForStarted(5000))
        return;
    std::string out;
    // The number may arrive in pieces, so output is gathered up to the newline, in at most 100
    // waits of 100 ms. Output "99\n" gives ":99"; with no complete line display_ is not assigned.
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
        process_.waitForReadyRead(100);
        out += process_.readAllStandardOutput().toStdString();
    }
    const size_t nl = out.find('\n');
    if (nl != std::string::npos && nl > 0)
        display_ = ":" + out.substr(0, nl);
}

Xvfb::~Xvfb() {
    // The polite request comes first so that the server can remove its lock file and socket; kill
    // is for one that has not ended after 5 seconds.
    process_.terminate();
    if (!process_.waitForFinished(5000))
        process_.kill();
}

void StartOnDisplay(QProcess& process, const std::string& program, const std::string& workdir,
                    const std::string& display, const QStringList& extra) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Each entry is NAME=value, split at the first '=' only: "A=b=c" sets A to "b=c". These come
    // last, so they can override DISPLAY and the platform set above.
    for (const QString& pair : extra)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QString::fromStdString(workdir));
    process.start(QString::fromStdString(program), {});
}

namespace {

// libXtst is loaded at run time: only its shared library is installed, not its headers.
using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
using FakeButton = int (*)(Display*, unsigned, Bool, unsigned long);
using FakeKey = int (*)(Display*, unsigned, Bool, unsigned long);

template <typename Fn>
Fn Symbol(void* lib, const char* name) {
    return lib ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

// Other programs' windows come and go while a test lists them; Xlib's default
// handler would end the test process on the resulting BadWindow.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

XDisplay::XDisplay(const std::string& name) {
    // The handler holds for the whole process, not just this connection.
    XSetErrorHandler(IgnoreXError);
    dpy_ = XOpenDisplay(name.c_str());
    xtst_ = dlopen("libXtst.so.6", RTLD_NOW);
}

XDisplay::~XDisplay() {
    if (dpy_)
        XCloseDisplay(static_cast<Display*>(dpy_));
    if (xtst_)
        dlclose(xtst_);
}

// Click and Key call the symbols they look up without a check, so a test asks this first.
bool XDisplay::ok() const {
    return dpy_ && Symbol<FakeKey>(xtst_, "XTestFakeKeyEvent");
}

std::vector<TopLevel> XDisplay::MappedTopLevels() {
    auto* dpy = static_cast<Display*>(dpy_);
    std::vector<TopLevel> out;
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n))
        return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        // A window destroyed since the query gives 0 here and is skipped, as are unmapped ones.
        // Positions are relative to the root, so they can be added to offsets for Click.
        if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable)
            continue;
        TopLevel t{kids[i], "", a.x, a.y, a.width, a.height};
        char* name = nullptr;
        if (XFetchName(dpy, kids[i], &name) && name) {
            t.title = name;
            XFree(name);
        }
        out.push_back(t);
    }
    if (kids)
        XFree(kids);
    return out;
}

void XDisplay::Click(int x, int y) {
    auto* dpy = static_cast<Display*>(dpy_);
    // Screen -1 means the one the pointer is on. The flush and pause let the program see the
    // motion before the press.
    Symbol<FakeMotion>(xtst_, "XTestFakeMotionEvent")(dpy, -1, x, y, 0);
    XFlush(dpy);
    Pause();
    const auto button = Symbol<FakeButton>(xtst_, "XTestFakeButtonEvent");
    button(dpy, 1, True, 0);
    XFlush(dpy);
    Pause();
    button(dpy, 1, False, 0);
    XFlush(dpy);
}

void XDisplay::Key(const char* keysym) {
    auto* dpy = static_cast<Display*>(dpy_);
    // Only the key itself is pressed, without modifiers: "A" types what "a" does.
    const unsigned code = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
    const auto key = Symbol<FakeKey>(xtst_, "XTestFakeKeyEvent");
    key(dpy, code, True, 0);
    XFlush(dpy);
    Pause();
    key(dpy, code, False, 0);
    XFlush(dpy);
}

// Looks at least once, even with a zero timeout; a miss returns id 0.
TopLevel XDisplay::WaitForWindow(const std::string& title, int width, int height, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (const TopLevel& t : MappedTopLevels()) {
            if (t.title == title && t.width == width && t.height == height)
                return t;
        }
        Pause();
    } while (std::chrono::steady_clock::now() < deadline);
    return TopLevel{0, "", 0, 0, 0, 0};
}

void RealLauncherTest::SetUp() {
    APPTEST_SKIP_WEBENGINE_UNDER_ASAN();
    APPTEST_SKIP_WITHOUT_XVFB(xvfb_);
    x_ = std::make_unique<XDisplay>(xvfb_.display());
    display_ = std::make_unique<testing_support::ScopedEnv>("DISPLAY", xvfb_.display().c_str());
    std::filesystem::copy_file(ORV_LAUNCHER_BINARY, dir_.File("orv-launcher"));
}

// This also runs after a skipped SetUp, when no launcher was started.
void RealLauncherTest::TearDown() {
    if (launcher_.state() != QProcess::NotRunning) {
        launcher_.kill();
        launcher_.waitForFinished(5000);
    }
}

bool RealLauncherTest::StartLauncher(const QStringList& env) {
    StartOnDisplay(launcher_, dir_.File("orv-launcher"), dir_.path(), xvfb_.display(), env);
    return launcher_.waitForStarted(10000);
}

}  // namespace apptest
