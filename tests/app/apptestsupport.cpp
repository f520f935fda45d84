/*
 * Gives the window tests a local web server, a clean set of globals, event-pumping waits and the
 * small install files they read. The server's port is known only once its constructor returns, so
 * URLs are built after that; its stdout and stderr gather in one log, which is searched first for
 * the port and later for requests. The waits run the Qt event loop on the calling thread, so
 * queued window work proceeds while a test blocks.
 */
#include "tests/app/apptestsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <cstring>
#include <stdexcept>

#include "app/launcherstartup.h"
#include "app/orvupgradedlg.h"
#include "app/skin.h"
#include "config/gameconfig.h"
#include "update/launcherstate.h"

namespace apptest {

HttpDir::HttpDir(const std::string& dir) {
    process_.setProgram(QStringLiteral("python3"));
    // Port 0 lets the system pick a free port, and -u keeps Python from holding back the line that
    // names it, since stdout is a pipe here.
    process_.setArguments({"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                           QString::fromStdString(dir)});
    process_.start();
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("python3 http.server did not start");
    QElapsedTimer clock;
    clock.start();
    const QRegularExpression portRe(QStringLiteral("port (\\d+)"));
    while (port_ == 0 && clock.elapsed() < 10000) {
        process_.waitForReadyRead(200);
        log_ += process_.readAllStandardOutput().toStdString();
        auto m = portRe.match(QString::fromStdString(log_));
        if (m.hasMatch())
            port_ = m.captured(1).toInt();
    }
    if (port_ == 0)
        throw std::runtime_error("python3 http.server gave no port");
}

HttpDir::~HttpDir() {
    process_.kill();
    process_.waitForFinished(5000);
}

std::string HttpDir::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// Python's server logs requests to stderr, unread until now. The log is kept between calls, so
// each call returns the requests since the start, not just the new ones.
std::vector<std::string> HttpDir::Requests() {
    log_ += process_.readAllStandardError().toStdString();
    std::vector<std::string> out;
    const QRegularExpression re(QStringLiteral("\"([A-Z]+ [^\"]*)\""));
    auto it = re.globalMatch(QString::fromStdString(log_));
    while (it.hasNext())
        out.push_back(it.next().captured(1).toStdString());
    return out;
}

void ResetLauncherState() {
    ResetGameConfig();
    g_pLauncherDlg = nullptr;
    g_bPatchActive = 0;
    g_bHasNotice = 0;
    g_szNoticeUrl[0] = '\0';
    g_nNoticeWidth = g_nNoticeHeight = 0;
    g_nStatusX = g_nStatusY = 0;
    SetStatusText("");
    std::memset(g_szDrawnStatusText, 0, sizeof g_szDrawnStatusText);
    g_nStatusDrawCount = 0;
    g_ptDragAnchor = QPoint(-1, -1);
    // Pauses become no-ops, so tests don't wait them out.
    CORVUpgradeDlg::s_sleep = [](int) {};
    CORVUpgradeDlg::s_openConfigDialog = nullptr;
}

bool WaitForStartup(const CORVUpgradeDlg& dialog, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!(dialog.Startup() && dialog.Startup()->Finished())) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The second half's last step runs on the UI thread just before it says so.
    QCoreApplication::processEvents();
    return true;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Both values are stored low byte first: version 258 becomes bytes 2, 1. ConfigField reads them
// back as fields 0 and 15.
void WriteConfigBin(const testing_support::ScratchInstallDir& dir, int version, int language) {
    unsigned char bytes[32] = {};
    bytes[0] = static_cast<unsigned char>(version & 0xFF);
    bytes[1] = static_cast<unsigned char>((version >> 8) & 0xFF);
    bytes[30] = static_cast<unsigned char>(language & 0xFF);
    bytes[31] = static_cast<unsigned char>((language >> 8) & 0xFF);
    dir.Write("Config.bin", std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

int ConfigField(const testing_support::ScratchInstallDir& dir, int index) {
    const std::string bytes = dir.Read("Config.bin");
    // Field 15 needs 32 bytes. The value for a short file lies outside the 16-bit range, so no
    // real field can equal it.
    if (bytes.size() < static_cast<size_t>(2 * index + 2))
        return -99999;
    const auto lo = static_cast<unsigned char>(bytes[2 * index]);
    const auto hi = static_cast<unsigned char>(bytes[2 * index + 1]);
    // Going through 16 bits restores the sign: FF FF gives 65535, then -1.
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

void WriteSettings(const testing_support::ScratchInstallDir& dir, const std::string& baseUrl,
                   const std::string& caption) {
    std::string text = baseUrl + "\r\n";
    for (int i = 1; i < 12; ++i)
        text += "-\r\n";
    text += caption + "\r\n";
    dir.Write("Settings.txt", text);
}

}  // namespace apptest
