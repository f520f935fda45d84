// GoogleTest main for tests that need a QApplication.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "app/webbrowser2.h"

int main(int argc, char** argv) {
    // Never pop windows on a developer's desktop.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    CWebBrowser2::PrepareApplication();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
