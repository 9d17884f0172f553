// The plot scan: 40 directories holding 10,000 plot files (sparse, with
// real names and sizes), scanned as the farm does for 76 forks that share
// them, beside `find DIRS -name '*.plot*' -printf '%s\n'` over the same tree;
// then the processor time the periodic scans (every 5 minutes) and the
// process samples (every minute) add in an hour, as a share of one core.
// Usage: pw_plot_scan_bench [plots] [directories] [repeats]
#include "farm/fork_resources.h"
#include "i18n/lang.h"
#include "plots/plot_health.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

double processCpuSeconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int plots = argc > 1 ? std::stoi(argv[1]) : 10000;
    const int dirs = argc > 2 ? std::stoi(argv[2]) : 40;
    const int repeats = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
    if (plots < 1 || dirs < 1) {
        std::fputs("usage: pw_plot_scan_bench [plots] [directories] [repeats]\n", stderr);
        return 2;
    }
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    QTemporaryDir root;
    QStringList folders;
    for (int d = 0; d < dirs; ++d) {
        folders << root.filePath(QStringLiteral("d%1").arg(d, 2, 10, QChar('0')));
        QDir().mkpath(folders.back());
    }
    for (int i = 0; i < plots; ++i) {
        const QString id = QStringLiteral("%1").arg(i, 64, 16, QChar('0'));
        const QString name = i % 10 == 9
                                 ? QStringLiteral("plot-k32-%1.plot2").arg(id)
                                 : QStringLiteral("plot-k32-2023-05-01-08-30-%1.plot").arg(id);
        QFile f(folders[i % dirs] + QChar('/') + name);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(108'000'000'000))) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(f.fileName()));
            return 1;
        }
    }
    // 76 forks, each farming a few of the directories (so every one is shared).
    std::vector<pw::ForkPlotSource> sources;
    for (int fork = 0; fork < 76; ++fork) {
        pw::ForkPlotSource s;
        s.fork = QStringLiteral("fork%1").arg(fork);
        for (int k = 0; k < 4; ++k)
            s.directories << folders[(fork * 3 + k) % dirs];
        sources.push_back(s);
    }
    pw::PlotHealth health(nullptr);
    health.scan(sources, 1);  // warm the caches, as the periodic scans find them

    std::vector<double> ours, cpu, theirs;
    qint64 seen = 0;
    for (int r = 0; r < repeats; ++r) {
        QElapsedTimer t;
        const double c0 = processCpuSeconds();
        t.start();
        health.scan(sources, 2 + r);
        ours.push_back(double(t.nsecsElapsed()) / 1e9);
        cpu.push_back(processCpuSeconds() - c0);
        seen = 0;
        for (const pw::PlotHealth::Directory& d : health.directories())
            seen += d.scan->plots;
    }
    if (seen != plots) {
        std::fprintf(stderr, "scan found %lld plots of %d\n", static_cast<long long>(seen), plots);
        return 1;
    }
#ifndef _WIN32
    for (int r = 0; r < repeats; ++r) {
        QProcess find;
        QStringList args = folders;
        args << QStringLiteral("-name") << QStringLiteral("*.plot*") << QStringLiteral("-printf")
             << QStringLiteral("%s\n");
        QElapsedTimer t;
        t.start();
        find.start(QStringLiteral("find"), args);
        if (!find.waitForFinished(120000) || find.exitCode() != 0) {
            std::fputs("find failed\n", stderr);
            return 1;
        }
        theirs.push_back(double(t.nsecsElapsed()) / 1e9);
        if (find.readAllStandardOutput().count('\n') != plots) {
            std::fputs("find saw another tree\n", stderr);
            return 1;
        }
    }
#endif
    // The process sample of every minute, for the same 76 forks.
    pw::ForkResources resources;
    QStringList forks;
    for (const pw::ForkPlotSource& s : sources)
        forks << s.fork;
    const QString blockchain = root.filePath(QStringLiteral("blockchain/"));
    std::vector<double> sampleCpu;
    for (int r = 0; r < repeats; ++r) {
        const double c0 = processCpuSeconds();
        resources.sample(
            forks, [&](const QString& f) { return blockchain + f + QChar('/'); }, 1000 + r * 60000);
        sampleCpu.push_back(processCpuSeconds() - c0);
    }

    std::printf("plot scan: %d plots in %d directories, 76 forks sharing them, %d runs\n", plots,
                dirs, repeats);
    std::printf("  scan (median)         %.4f s wall, %.4f s processor\n", median(ours),
                median(cpu));
    if (!theirs.empty())
        std::printf("  find -printf (median) %.4f s wall   ratio %.2fx\n", median(theirs),
                    median(ours) / std::max(median(theirs), 1e-9));
    const double hour = median(cpu) * 12 + median(sampleCpu) * 60;
    std::printf(
        "  an hour: 12 scans and 60 process samples = %.3f s processor = %.4f %% of a core\n", hour,
        hour / 3600 * 100);
    return 0;
}
