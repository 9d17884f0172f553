// Log-following costs.
//   pw_harvest_bench catchup [lines]   replay of a generated log through the real
//                                       follower and parser, against grep -c
//   pw_harvest_bench idle [seconds]    76 followed harvesters, one challenge line
//                                       each every 9 s: CPU share and memory
#include "catalog/fork_catalog.h"
#include "harvest/harvests_info.h"
#include "harvest/log_parser.h"
#include "i18n/lang.h"
#include "resident_memory.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace {

using pw::bench::residentKiB;

// Sums user and system time over every thread of the process, so the difference of two calls takes
// in the followers and the log writer alike, not just the calling thread.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The date text is kept per thread and rebuilt only when the second changes: the generated log has
// ten lines to a second, so nine in ten skip localtime_r and strftime. The cache starts at -1,
// which no real time matches, so the first call fills it.
std::string stamp(qint64 secs, int ms) {
    static thread_local qint64 cachedSecs = -1;
    static thread_local char text[32];
    if (secs != cachedSecs) {
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
        cachedSecs = secs;
    }
    char out[40];
    std::snprintf(out, sizeof out, "%s.%03d", text, ms % 1000);
    return out;
}

// Everything but the second follows from `i`, so a log can be repeated. The lookup time takes a
// number from 1000 to 9999 and drops its first digit, which keeps the leading zeros: i = 42 gives
// 1042, then "042", then 0.0042 s.
std::string challengeLine(qint64 secs, int i) {
    return stamp(secs, i % 1000) + " harvester chia.harvester.harvester: INFO     " +
           std::to_string(i % 4) + " plots were eligible for farming 4e3b0f2d9a... Found " +
           std::to_string(i % 7 == 0) + " proofs. Time: 0.0" +
           std::to_string(1000 + i % 9000).substr(1) + " s. Total 1250 plots\n";
}

// `name` must be in the catalogue, because the entry found is dereferenced at once.
pw::HarvesterItemPtr record(const QString& name) {
    auto item = std::make_shared<pw::HarvesterItem>();
    item->Name = name;
    item->applyCatalog(*pw::findFork(name));
    return item;
}

// Returns 0 with the figures printed, or 1 when the follower did not finish or its count differs
// from the number of challenge lines written.
int catchup(long lines) {
    // Declared first so that it is destroyed last: the directory with the log goes only after the
    // follower that reads it.
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    pw::updateHarvesterCfg([&](pw::HarvesterCfg& c) { c.DataPath = home.path(); });
    auto item = record("chia");
    const QString logPath = item->GetNetworkPath({"log", "debug.log"});
    QDir().mkpath(QFileInfo(logPath).absolutePath());
    long challenges = 0;
    {
        // The enclosing block closes the stream, so the whole log is flushed before its size is
        // taken and grep and the follower read it.
        std::ofstream out(logPath.toStdString());
        const qint64 start = QDateTime::currentSecsSinceEpoch() - 30 * 86400;
        // The families a real harvester writes, one challenge line in five.
        for (long i = 0; i < lines; ++i) {
            const qint64 t = start + i / 10;
            const int ms = static_cast<int>(i % 1000);
            switch (i % 10) {
                case 0:
                case 5:
                    out << challengeLine(t, static_cast<int>(i));
                    ++challenges;
                    break;
                case 3:
                    out << stamp(t, ms)
                        << " harvester chia.plotting.manager   : INFO     _plot_refresh_callback: "
                           "event done, loaded 0, removed 0, processed 1250, remaining 0, "
                           "duration: 0.01 seconds, total plots: 1250\n";
                    break;
                case 7:
                    out << stamp(t, ms)
                        << " harvester harvester_server        : INFO     Connected with farmer "
                           "PeerInfo(_ip=IPv4Address('192.168.1.10'), _port=8447)\n";
                    break;
                case 8:
                    out << stamp(t, ms)
                        << " harvester chia.plotting.manager   : WARNING  Not farming plot "
                           "/mnt/disk3/plot-k32-2023-05-01-08-30-aa.plot. Size is 60.1 GiB, but "
                           "expected at least: 101.3 GiB. We assume the file is being copied.\n";
                    break;
                default:
                    out << stamp(t, ms)
                        << " harvester chia.harvester.harvester: DEBUG    "
                           "new_signage_point_harvester"
                           " challenge 4e3b0f2d9a sp 12 filter 9, difficulty 1024\n";
                    break;
            }
        }
    }
    const double mb = QFile(logPath).size() / 1e6;
    // Being set is enough, whatever the value.
    if (std::getenv("PW_BENCH_PARSER_ONLY")) {
        // The parser alone over the file in memory, to see what the follower adds.
        QFile f(logPath);
        f.open(QIODevice::ReadOnly);
        // Read before the timer starts, so the disk is not part of the parser's figure.
        const QByteArray all = f.readAll();
        pw::LogParser parser;
        QElapsedTimer pt;
        pt.start();
        long seen = 0;
        const char* p = all.constData();
        const char* end = p + all.size();
        while (p < end) {
            // Each view handed to the parser points into `all` and leaves out the newline. Without
            // a final newline the rest of the buffer is the last line, and the step past it ends
            // the loop.
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (!nl) nl = end;
            if (parser.parse(std::string_view(p, nl - p)).kind == pw::LogEvent::Kind::Challenge)
                ++seen;
            p = nl + 1;
        }
        std::printf("parser alone: %.3f s (%ld challenges)\n", pt.nsecsElapsed() / 1e9, seen);
    }

    QElapsedTimer t;
    t.start();
    QProcess grep;
    // The phrase occurs in the challenge lines alone, so grep's count can be compared with
    // `challenges`. The time includes starting the process.
    grep.start("grep", {"-c", "eligible for farming", logPath});
    grep.waitForFinished(-1);
    const double grepSeconds = t.nsecsElapsed() / 1e9;

    pw::HarvesterTotal total;
    total.Name = "chia";
    pw::HarvestsInfo c(item, total, nullptr, nullptr);
    // Set before startEnd, since the wait below takes a false reOpen as the end of the catch-up.
    c.reOpen = true;
    c.State = pw::HarvestsInfo::Started;
    c.setFollowerTiming(0, 10);
    t.restart();
    c.startEnd();
    // The catch-up ends at the log's end; it may not take longer than this
    // (a catch-up that never ends, or skips lines, is an error, not a figure).
    constexpr qint64 kBoundMs = 300000;
    // Sleeping between looks leaves the processor to the follower, at the price of about a
    // millisecond in the figure.
    while (c.reOpen.load() && t.elapsed() < kBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ours = t.nsecsElapsed() / 1e9;
    const qint64 counted = c.GetTotal().HarvestsCount;
    // An exact match is required: a fast run that missed or doubled a line must not yield a ratio.
    if (c.reOpen.load() || counted != challenges) {
        std::fprintf(stderr,
                     "pw_harvest_bench: the catch-up %s with %lld of the log's %ld challenges "
                     "counted\n",
                     c.reOpen.load() ? "did not end within 5 minutes" : "ended",
                     static_cast<long long>(counted), challenges);
        return 1;
    }
    std::printf("log: %ld lines, %.0f MB, %ld challenges\n", lines, mb, challenges);
    std::printf("grep -c:            %.3f s (counted %s)\n", grepSeconds,
                grep.readAll().trimmed().constData());
    std::printf("follower + parser:  %.3f s\n", ours);
    std::printf("catch-up time / grep time: %.2f\n", ours / grepSeconds);
    return 0;
}

// With `follow` false the controllers are built but not started, while the writer runs as usual;
// subtracting that run's CPU share from a followed one leaves the followers' cost.
int idle(int seconds, bool follow) {
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    pw::resetHarvesterTotalCache();
    if (pw::Init() || pw::InitHarvesterCfg()) return 1;
    pw::updateHarvesterCfg([&](pw::HarvesterCfg& c) { c.DataPath = home.path(); });
    // Held by pointer, so the vector can grow without moving controllers that are already started.
    std::vector<std::unique_ptr<pw::HarvestsInfo>> controllers;
    std::vector<QString> logs;
    for (const pw::ForkInfo& f : pw::forkCatalog()) {
        auto item = record(f.name);
        logs.push_back(item->GetNetworkPath({"log", "debug.log"}));
        // Just the directory is made; the log itself appears with the writer's first line, after
        // the followers have started.
        QDir().mkpath(QFileInfo(logs.back()).absolutePath());
        pw::HarvesterTotal total;
        total.Name = f.name;
        controllers.push_back(std::make_unique<pw::HarvestsInfo>(item, total, nullptr, nullptr));
        controllers.back()->State = pw::HarvestsInfo::Started;
        if (!follow) continue;
        controllers.back()->startEnd();
    }
    std::atomic<bool> stop{false};
    // Each log gets a challenge line every 9 s, spread over the 9 s.
    std::thread writer([&] {
        int n = 0;
        // `stop` is tested before each log too, so the join waits for about one pause and not for
        // a whole round.
        while (!stop) {
            for (size_t i = 0; i < logs.size() && !stop; ++i) {
                // The temporary stream is closed at the end of the statement, which puts the line
                // in the file at once.
                std::ofstream(logs[i].toStdString(), std::ios::app)
                    << challengeLine(QDateTime::currentSecsSinceEpoch(), n++);
                // Integer division gives 118 ms, so 76 logs take 8.97 s plus the writing; another
                // number of logs would change the interval per log.
                std::this_thread::sleep_for(std::chrono::milliseconds(9000 / 76));
            }
        }
    });
    // Keeps the start-up work out of the CPU figure.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Both figures are taken before the writer is stopped, so its shutdown is not measured.
    const double cpu = cpuSeconds() - cpu0;
    const double wall = t.nsecsElapsed() / 1e9;
    stop = true;
    writer.join();
    // These totals also hold the lines of the two seconds before the measurement, so they run
    // slightly above what the timed span alone would give.
    qint64 counted = 0;
    for (auto& c : controllers)
        counted += c->GetTotal().HarvestsCount;
    std::printf("76 followed harvesters for %.0f s, %lld challenges counted\n", wall,
                static_cast<long long>(counted));
    // Relative to one core: 0.6 s of processor time in 60 s is 1 %, and several busy threads could
    // exceed 100 %.
    std::printf("CPU: %.2f %% of one core (writer thread included)\n", 100.0 * cpu / wall);
    std::printf("resident memory: %ld KiB\n", residentKiB());
    return 0;
}

}  // namespace

// Exit codes: 0 for a finished run, 1 for a failed one, 2 for wrong arguments.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    const std::string mode = argc > 1 ? argv[1] : "catchup";
    // stol and stoi throw on text that does not begin with a number and on values out of range.
    try {
        if (mode == "catchup") return catchup(argc > 2 ? std::stol(argv[2]) : 1000000);
        if (mode == "idle" || mode == "writer")
            return idle(argc > 2 ? std::stoi(argv[2]) : 60, mode == "idle");
    } catch (const std::exception&) {
        std::fprintf(stderr, "pw_harvest_bench: %s is not a number\n", argv[2]);
        return 2;
    }
    // "writer": the same load without followers, to take the writer's own share out.
    std::fprintf(stderr,
                 "usage: pw_harvest_bench catchup [lines] | idle [seconds] | writer [seconds]\n");
    return 2;
}
