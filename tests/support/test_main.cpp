#include <QCoreApplication>

#include "support/crash_report.h"

#include <gtest/gtest.h>

// A core application object exists for every test, as in the program, so that
// Qt classes that want one (processes, timers) behave as they will for real.
int main(int argc, char** argv) {
    pw::test::reportCrashes();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
