// The program's start on a farm of 76 running harvesters, each with a log of
// N MiB (default 20) to catch up on (offscreen): the time from the window's
// creation until every tile shows its caught-up statistics, against the time
// `cat` needs to read the same 76 files; the longest the interface thread
// kept an event waiting; resident memory once caught up.
// With a soak time, the farm then goes on for that long (a challenge line per
// harvester every 9 s): resident memory once a minute, every line counted,
// and the processor time the farm took meanwhile.
// "headless" runs the same farm without the window (as plotwarden-headless
// does), so that the two idle figures can be set side by side.
// Usage: pw_start_bench [MiB per log] [soak seconds] [window|headless]
#include "catalog/fork_catalog.h"
#include "farm/farm.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "main_window/main_window.h"
#include "resident_memory.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"
#include "widgets/harvester_widget.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using pw::bench::residentKiB;

std::string stamp(qint64 secs) {
    char text[32];
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text) + ".125";
}

// A challenge line of `fork` stamped `secs`.
std::string challengeLine(const std::string& fork, qint64 secs) {
    return stamp(secs) + " harvester " + fork +
           ".harvester.harvester: INFO     1 plots were eligible for farming 4e3b0f2d9a... Found 0 "
           "proofs. Time: 0.05123 s. Total 1250 plots\n";
}

// A log as a harvester writes it, one challenge line in five, ending with a
// challenge of now (the live end). Returns the number of challenges.
long writeLog(const QString& path, const std::string& fork, size_t bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::ofstream out(path.toStdString());
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 20 * 86400;
    long challenges = 0;
    size_t written = 0;
    std::string s;
    for (long i = 0; written < bytes; ++i) {
        if (i % 10 == 0) s = stamp(start + i / 10);
        std::string line;
        switch (i % 5) {
            case 0:
                line = challengeLine(fork, start + i / 10);
                ++challenges;
                break;
            case 1:
                line = s + " harvester " + fork +
                       ".harvester.harvester: DEBUG    new_signage_point_harvester challenge "
                       "4e3b0f2d9a sp 12\n";
                break;
            case 2:
                line = s +
                       " harvester harvester_server        : INFO     Connected with farmer "
                       "PeerInfo(_ip=IPv4Address('192.168.1.10'), _port=8447)\n";
                break;
            case 3:
                line = s + " harvester " + fork +
                       ".plotting.manager   : INFO     _plot_refresh_callback: event done, "
                       "loaded 0, removed 0, processed 1250, remaining 0, duration: 0.01 "
                       "seconds, total plots: 1250\n";
                break;
            default:
                line = s + " harvester " + fork +
                       ".harvester.harvester: DEBUG    new_signage_point_harvester challenge "
                       "5f6a7b8c9d sp 13\n";
                break;
        }
        out << line;
        written += line.size();
    }
    out << challengeLine(fork, QDateTime::currentSecsSinceEpoch());
    return challenges + 1;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 20;
    const long soakSeconds = argc > 2 ? std::stol(argv[2]) : 0;
    const bool headless = argc > 3 && std::string(argv[3]) == "headless";
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    pw::setBaseDirectory(pw::FilePath(QString()));
    if (pw::Init() || pw::InitHarvesterCfg() || pw::SetDataPath(home.path())) return 1;
    pw::Database::instance().exec(QStringLiteral("UPDATE harvester_list SET checked = 1"));

    // 76 logs, and what cat needs to read them.
    std::map<QString, long> expected;
    QStringList files, forks;  // a log and its fork, in the catalogue's order
    pw::updateHarvesterCfg([&](pw::HarvesterCfg& c) { c.DataPath = home.path(); });
    for (const pw::ForkInfo& f : pw::forkCatalog()) {
        pw::HarvesterItem item;
        item.Name = f.name;
        item.applyCatalog(f);
        const QString log = item.GetNetworkPath({"log", "debug.log"});
        expected[f.name] = writeLog(log, f.name.toStdString(), mib << 20);
        files << log;
        forks << f.name;
    }
    QProcess::execute("sync", {});
    QElapsedTimer t;
    t.start();
    QProcess cat;
    cat.setStandardOutputFile(QProcess::nullDevice());
    cat.start("cat", files);
    cat.waitForFinished(-1);
    const double catSeconds = t.nsecsElapsed() / 1e9;

    // The program's start: the process scan finds all 76 harvesters running.
    t.restart();
    pw::Server registry;
    pw::ForkProcessScan scan;
    for (const pw::ForkInfo& f : pw::forkCatalog())
        scan.names << f.name;
    // Each harvester's count of challenges as its view last saw it.
    std::mutex countsMutex;
    std::map<QString, long> counts;
    std::unique_ptr<pw::gui::TFormMain> window;
    std::unique_ptr<pw::Farm> farm;
    if (headless) {
        pw::FarmViews views;
        views.totals = [&](const pw::HarvesterTotal& total) {
            std::lock_guard lock(countsMutex);
            counts[total.Name] = total.HarvestsCount;
        };
        views.scanned = [&] {
            for (const pw::HarvesterItemPtr& item : registry.harvesterList())
                farm->setShown(item->Name);
        };
        farm = std::make_unique<pw::Farm>(registry, std::move(views));
        farm->scanProcesses = [scan] { return scan; };
        farm->setAutoRunDone(true);
    } else {
        window = std::make_unique<pw::gui::TFormMain>(registry);
        window->farm().scanProcesses = [scan] { return scan; };
    }
    const auto countOf = [&](const QString& name) -> long {
        if (headless) {
            std::lock_guard lock(countsMutex);
            const auto it = counts.find(name);
            return it == counts.end() ? -1 : it->second;
        }
        pw::gui::HarvesterWidget* w = window->widget(name);
        return w ? w->Count->text().toLong() : -1;
    };
    // The interface thread's longest wait: a timer that should fire every 5 ms.
    QElapsedTimer tick;
    qint64 longest = 0;
    std::vector<std::pair<qint64, qint64>> overlong;  // (when, how long) of waits over 50 ms
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (tick.isValid()) longest = std::max(longest, tick.elapsed());
        if (tick.isValid() && tick.elapsed() > 50)
            overlong.push_back({t.elapsed(), tick.elapsed()});
        tick.restart();
    });
    beat.start(5);
    if (headless) {
        if (farm->open()) return 1;
        farm->startUp(true);
    } else {
        window->show();
    }
    // The tiles are made in one go at start; the waits after that are the catch-up's.
    qint64 longestBeforeTiles = -1;
    double tilesSeconds = 0;
    auto caughtUp = [&] {
        if (longestBeforeTiles < 0 &&
            std::all_of(expected.begin(), expected.end(), [&](const auto& e) {
                return headless || window->widget(e.first) != nullptr;
            })) {
            longestBeforeTiles = longest;
            longest = 0;
            tilesSeconds = t.nsecsElapsed() / 1e9;
        }
        for (const auto& [name, count] : expected)
            if (countOf(name) != count) return false;
        return true;
    };
    // Looked at every 10 ms from the event loop: a busy loop here would take
    // a processor from the catch-up it measures.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (caughtUp() || t.elapsed() > 600000) loop.quit();
    });
    check.start(10);
    loop.exec();
    const double startSeconds = t.nsecsElapsed() / 1e9;
    check.stop();
    beat.stop();
    std::printf("%s\n", headless ? "the farm without the window (headless)" : "the window");
    std::printf("76 logs of %zu MiB: cat %.2f s\n", mib, catSeconds);
    const bool allCaughtUp = caughtUp();
    std::printf("start to every tile caught up: %.2f s (%s; the tiles made after %.2f s)\n",
                startSeconds, allCaughtUp ? "all 76" : "NOT all within 10 minutes", tilesSeconds);
    std::printf("start time / cat time: %.2f\n", startSeconds / catSeconds);
    std::printf(
        "longest wait of the interface thread: %lld ms until the tiles were made, %lld ms "
        "after\n",
        static_cast<long long>(longestBeforeTiles), static_cast<long long>(longest));
    for (const auto& [when, wait] : overlong)
        std::printf("  a wait of %lld ms, ending %lld ms after the start\n",
                    static_cast<long long>(wait), static_cast<long long>(when));
    const long caughtUpKiB = residentKiB();
    std::printf("resident memory after catch-up: %ld KiB\n", caughtUpKiB);
    std::fflush(stdout);
    if (soakSeconds > 0) {
        // The farm goes on: each log gets a challenge line every 9 s, spread
        // over the 9 s; resident memory is read once a minute.
        std::atomic<bool> stop{false};
        std::map<QString, long> written;
        std::mutex writtenMutex;
        std::thread writer([&] {
            while (!stop) {
                for (qsizetype i = 0; i < files.size() && !stop; ++i) {
                    const QString& fork = forks[i];
                    std::ofstream(files[i].toStdString(), std::ios::app)
                        << challengeLine(fork.toStdString(), QDateTime::currentSecsSinceEpoch());
                    {
                        std::lock_guard lock(writtenMutex);
                        ++written[fork];
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(9000 / 76));
                }
            }
        });
        QElapsedTimer soak;
        soak.start();
        const double cpuBefore = pw::bench::processorSeconds();
        // Each harvester's first live line warms up its share of the program
        // (messages, alerts, the store): flatness is judged from the first
        // minute's reading on.
        long low = -1, high = -1, last = caughtUpKiB;
        QTimer sample;
        QObject::connect(&sample, &QTimer::timeout, [&] {
            last = residentKiB();
            low = low < 0 ? last : std::min(low, last);
            high = std::max(high, last);
            std::printf("  after %4lld s: %ld KiB\n", static_cast<long long>(soak.elapsed() / 1000),
                        last);
            std::fflush(stdout);
            if (soak.elapsed() >= soakSeconds * 1000LL) loop.quit();
        });
        sample.start(60000);
        loop.exec();
        const double cpu = pw::bench::processorSeconds() - cpuBefore;
        const double soaked = soak.elapsed() / 1000.0;
        stop = true;
        writer.join();
        // Every line written is counted on its tile (a moment for the last ones).
        long lost = 0;
        QTimer settle;
        QObject::connect(&settle, &QTimer::timeout, [&] {
            lost = 0;
            for (const auto& [name, count] : expected)
                lost += count + written[name] - std::max(0L, countOf(name));
            if (lost == 0 || soak.elapsed() >= soakSeconds * 1000LL + 10000) loop.quit();
        });
        settle.start(100);
        loop.exec();
        std::printf(
            "soak of %lld s: resident memory %ld KiB after catch-up, then %ld to %ld KiB from "
            "the first minute on (%.1f %% of the lowest), %ld KiB at the end; challenge lines "
            "not counted: %ld\n",
            static_cast<long long>(soakSeconds), caughtUpKiB, low, high,
            low > 0 ? 100.0 * (high - low) / low : 0.0, last, lost);
        std::printf(
            "processor time while the farm went on: %.2f s in %.0f s (%.2f %% of one core)\n", cpu,
            soaked, 100.0 * cpu / soaked);
    }
    std::fflush(stdout);
    home.remove();  // 1.5 GB of logs: _Exit runs no destructor
    if (!allCaughtUp) std::fprintf(stderr, "pw_start_bench: not every harvester caught up\n");
    std::_Exit(allCaughtUp ? 0 : 1);  // as the program itself ends
}
