#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "support/crash_report.h"

#include <gtest/gtest.h>

// Widgets need an application object; tests run offscreen (on Windows, whose
// Qt has no offscreen plugin, on the display they are given: wine's on a
// virtual one).
int main(int argc, char** argv) {
    pw::test::reportCrashes();
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
#ifdef _WIN32
    if (platform.isEmpty() || platform == "offscreen") platform = "windows";
#endif
    if (platform.isEmpty() || platform == "offscreen") {
        // A 1920 x 1080 screen, as farmers have (the plugin's own is 800 x 600).
        static QTemporaryFile config(QDir::tempPath() + "/pw-screen-XXXXXX.json");
        if (config.open()) {
            config.write(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1920,)"
                         R"( "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            config.flush();
            platform = "offscreen:configfile=" + QFile::encodeName(config.fileName());
        } else {
            platform = "offscreen";
        }
    }
    qputenv("QT_QPA_PLATFORM", platform);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
