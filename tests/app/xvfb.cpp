#include "tests/app/xvfb.h"

#include <QStandardPaths>

namespace apptest {

Xvfb::Xvfb() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        return;
    // -displayfd 1: the server picks a free display and tells us its number.
    process_.start(QStringLiteral("Xvfb"),
                   {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (!process_.waitForStarted(5000))
        return;
    std::string out;
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
        process_.waitForReadyRead(100);
        out += process_.readAllStandardOutput().toStdString();
    }
    const size_t nl = out.find('\n');
    if (nl != std::string::npos && nl > 0)
        display_ = ":" + out.substr(0, nl);
}

Xvfb::~Xvfb() {
    process_.terminate();
    if (!process_.waitForFinished(5000))
        process_.kill();
}

}  // namespace apptest
