// The harvesters' ten-minute history at its largest: 76 harvesters times 90
// days. Reports the store's size, the cost the history adds to one
// statistics batch write, and how long the history window takes to show one
// harvester's 90 days (the read on its background task, then the interface
// thread's part: the chart's grouping and one paint), as medians and worst.
// Usage: pw_history_bench [opens]
#include "catalog/fork_catalog.h"
#include "history_window/history_chart.h"
#include "history_window/history_window.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_history.h"
#include "store/harvester_store.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A bucket as a farming harvester fills it: 64 challenges, about one plot in
// 512 eligible, a proof now and then, lookups mostly fast.
pw::HistoryBucket bucket(qint64 start, std::mt19937& rng, qint64 plots) {
    pw::HistoryBucket b;
    b.start = start;
    if (rng() % 500 == 0) {
        b.farmerLost = 600;
    } else {
        for (int c = 0; c < 64; ++c) {
            const qint64 eligible = qint64(rng() % 9);
            b.addChallenge(eligible ? 0.05 + (rng() % 900) / 1000.0 : 0.001 + (rng() % 40) / 1e4,
                           eligible, eligible && rng() % 64 == 0 ? 1 : 0);
        }
    }
    b.plots = plots;
    b.plotsSize = double(plots) * 0.0989;
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int opens = argc > 1 ? std::stoi(argv[1]) : 20;
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    if (pw::Init() || pw::InitHarvesterCfg() || pw::SetDataPath(home.path())) return 1;
    pw::Database& db = pw::Database::instance();

    // Fill: a day of every harvester per transaction.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 last = pw::HistoryBucket::startOf(now);
    const qint64 first = last - pw::kHistoryKeepSeconds + 600;
    std::mt19937 rng(7);
    QElapsedTimer fill;
    fill.start();
    size_t rows = 0;
    for (qint64 day = first; day <= last; day += 86400) {
        std::vector<pw::Database::Statement> batch;
        for (const pw::ForkInfo& f : pw::forkCatalog()) {
            std::vector<pw::HistoryBucket> buckets;
            for (qint64 s = day; s < day + 86400 && s <= last; s += 600)
                buckets.push_back(bucket(s, rng, 2000 + (s - first) / 86400));
            rows += buckets.size();
            auto statements = pw::historyAddStatements(f.name, buckets);
            batch.insert(batch.end(), statements.begin(), statements.end());
        }
        if (pw::Error err = db.execAll(batch)) {
            std::fprintf(stderr, "%s\n", err.text().toLocal8Bit().constData());
            return 1;
        }
    }
    const double fillSeconds = fill.elapsed() / 1e3;
    db.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    const double megabytes = double(QFileInfo(db.path()).size()) / 1e6;

    // One statistics batch of 76 rows, with and without a bucket each.
    std::vector<QVariantMap> totals;
    std::vector<pw::Database::Statement> history;
    for (const pw::ForkInfo& f : pw::forkCatalog()) {
        totals.push_back({{QStringLiteral("name"), f.name},
                          {QStringLiteral("harvests_count"), 1000},
                          {QStringLiteral("timestamp"), now},
                          {QStringLiteral("utime"), now}});
        pw::HistoryBucket b;
        b.start = last;
        b.addChallenge(0.2, 1, 0);
        for (auto& s : pw::historyAddStatements(f.name, {b}))
            history.push_back(s);
    }
    std::vector<double> plain, withHistory;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer t;
        t.start();
        if (pw::HarvesterTotalSaveAll(totals)) return 1;
        plain.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        if (pw::HarvesterTotalSaveAll(totals, pw::Database::sourceOf(history))) return 1;
        withHistory.push_back(t.nsecsElapsed() / 1e6);
    }

    // The window: 90 days of one harvester, read and drawn.
    pw::gui::TFormHistory window;
    QStringList names;
    for (const pw::ForkInfo& f : pw::forkCatalog())
        names << f.name;
    window.setForks(names);
    window.resize(1180, 720);
    window.setRange(pw::gui::TFormHistory::Quarter);
    window.show();
    std::vector<double> total, interfacePart, paints, groupings;
    for (int i = 0; i < opens; ++i) {
        window.showFork(names[i % names.size()]);
        QElapsedTimer t;
        t.start();
        bool done = false;
        double uiMs = 0;
        window.reload([&] {
            // The chart has its rows (grouped on the way): now the paint.
            QElapsedTimer paint;
            paint.start();
            window.chart()->grab();
            uiMs = paint.nsecsElapsed() / 1e6;
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        total.push_back(t.nsecsElapsed() / 1e6);
        // The grouping ran on this thread too: time it alone.
        window.chart()->setData(std::vector<pw::HistoryBucket>(), 0, 0);
        auto [loaded, err] =
            pw::historyLoad(window.fork(), last - pw::kHistoryKeepSeconds, last + 600);
        QElapsedTimer group;
        group.start();
        window.chart()->setData(std::move(loaded), last + 600 - pw::kHistoryKeepSeconds,
                                last + 600);
        interfacePart.push_back(uiMs + group.nsecsElapsed() / 1e6);
        paints.push_back(uiMs);
        groupings.push_back(group.nsecsElapsed() / 1e6);
    }
    // Hovering repaints the slot's line and figures over the drawn chart.
    std::vector<double> hovers;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer t;
        t.start();
        window.chart()->hover(i * 17 % int(window.chart()->slots().size()));
        window.chart()->repaint();
        hovers.push_back(t.nsecsElapsed() / 1e6);
    }
    std::vector<double> reads;
    for (int i = 0; i < opens; ++i) {
        QElapsedTimer t;
        t.start();
        auto [loaded, err] = pw::historyLoad(names[i % names.size()], first, last + 600);
        if (err || loaded.size() < 12000) return 1;
        reads.push_back(t.nsecsElapsed() / 1e6);
    }

    std::printf(
        "history of %zu harvesters x 90 days: %zu buckets, written in %.1f s, store %.1f MB\n",
        pw::forkCatalog().size(), rows, fillSeconds, megabytes);
    std::printf("statistics batch of 76 rows: %.2f ms, with a bucket each: %.2f ms (medians)\n",
                median(plain), median(withHistory));
    std::printf("one harvester's 90 days: read %.1f ms (median)\n", median(reads));
    std::printf("history window, 90 days, read to painted: median %.1f ms, worst %.1f ms\n",
                median(total), *std::max_element(total.begin(), total.end()));
    std::printf(
        "of that on the interface thread (grouping and paint): median %.1f ms, worst %.1f ms\n",
        median(interfacePart), *std::max_element(interfacePart.begin(), interfacePart.end()));
    std::printf("  grouping %.1f ms, paint %.1f ms (medians); a hover's repaint %.2f ms\n",
                median(groupings), median(paints), median(hovers));
    return 0;
}
