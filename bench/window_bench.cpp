// The main window's costs with 76 shown harvesters (offscreen):
//   time from process start to the window with all 76 tiles, and the share of
//   one core the interface thread spends while every harvester reports a
//   challenge every 9 s. Usage: pw_window_bench [seconds] (default 60).
#include "catalog/fork_catalog.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "main_window/main_window.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <pthread.h>
#include <ctime>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

QElapsedTimer sinceStart;

double threadCpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    pw::setBaseDirectory(pw::FilePath(QString()));

    pw::Server registry;
    pw::gui::TFormMain window(registry);
    window.farm().scanProcesses = [] { return pw::ForkProcessScan{}; };
    window.show();  // first show: settings, registry, start-up task
    QElapsedTimer wait;
    wait.start();
    while (window.findChildren<QFrame*>(QRegularExpression("^PanelHarvester")).size() < 76 &&
           wait.elapsed() < 30000)
        app.processEvents(QEventLoop::AllEvents, 5);
    const double toWindow = sinceStart.nsecsElapsed() / 1e6;

    // Every harvester reports a challenge (statistics and a log line) every 9 s.
    clockid_t uiClock;
    pthread_getcpuclockid(pthread_self(), &uiClock);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const auto forks = pw::forkCatalog();
        qint64 n = 0;
        while (!stop) {
            for (const pw::ForkInfo& f : forks) {
                if (stop) break;
                pw::HarvesterTotal t;
                t.Name = f.name;
                t.Plots = 1250;
                t.HarvestsCount = ++n;
                t.HarvestsTimeSum = n * 0.05;
                t.Timestamp = QDateTime::currentSecsSinceEpoch();
                window.showHarvester(t);
                window.addLogBoxThreadSync(
                    f.name,
                    QStringLiteral("Total number of farmlands: 1250, challenges passed: 0"));
                std::this_thread::sleep_for(std::chrono::milliseconds(9000 / 76));
            }
        }
    });
    const double cpu0 = threadCpuSeconds(uiClock);
    QElapsedTimer t;
    t.start();
    QTimer::singleShot(seconds * 1000, &app,
                       [] { QCoreApplication::exit(0); });  // not quit(): that closes the window
    app.exec();
    const double uiCpu = threadCpuSeconds(uiClock) - cpu0;
    const double wall = t.nsecsElapsed() / 1e9;
    stop = true;
    feeder.join();
    std::printf("process start to the window with 76 tiles: %.0f ms\n", toWindow);
    std::printf(
        "interface thread while 76 harvesters report every 9 s: %.2f %% of one core over %.0f s\n",
        100.0 * uiCpu / wall, wall);
    std::fflush(stdout);
    std::_Exit(0);  // as the program itself ends
}
