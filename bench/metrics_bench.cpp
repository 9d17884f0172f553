// The cost of one /metrics scrape of a farm of 76 harvesters (every fork of
// the catalogue shown, each with a filled lookup histogram): processor time
// and text size per scrape, set beside the cost of one statistics batch
// write of the same 76 rows (what the farm does at most once a second).
// Usage: pw_metrics_bench [scrapes]
#include "catalog/fork_catalog.h"
#include "farm/farm.h"
#include "i18n/lang.h"
#include "resident_memory.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int scrapes = argc > 1 ? std::stoi(argv[1]) : 2000;
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    if (pw::Init() || pw::InitHarvesterCfg() || pw::SetDataPath(home.path())) return 1;
    pw::Database::instance().exec(QStringLiteral("UPDATE harvester_list SET checked = 1"));

    pw::Server registry;
    pw::Farm farm(registry, {});
    if (farm.open()) return 1;
    // Every harvester with a thousand lookups of every size behind it.
    for (const pw::ForkInfo& f : pw::forkCatalog()) {
        pw::HarvesterTotal t;
        t.Name = f.name;
        for (int i = 0; i <= 1000; ++i) {
            t.HarvestsCount = i;
            t.HarvestsTime = (i % 37) * 0.4;
            farm.metrics().observe(t);
        }
    }
    QByteArray page;
    double before = pw::bench::processorSeconds();
    for (int i = 0; i < scrapes; ++i)
        page = farm.metrics().render(farm);
    const double perScrape = (pw::bench::processorSeconds() - before) / scrapes;

    // One batch write of 76 statistics rows, as the writer makes it.
    std::vector<QVariantMap> rows;
    for (const pw::ForkInfo& f : pw::forkCatalog())
        rows.push_back({{QStringLiteral("name"), f.name},
                        {QStringLiteral("plots"), 100},
                        {QStringLiteral("harvests_count"), 1000},
                        {QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch()},
                        {QStringLiteral("utime"), QDateTime::currentSecsSinceEpoch()}});
    const int writes = 200;
    before = pw::bench::processorSeconds();
    for (int i = 0; i < writes; ++i)
        if (pw::HarvesterTotalSaveAll(rows)) return 1;
    const double perWrite = (pw::bench::processorSeconds() - before) / writes;

    std::printf("one scrape of %zu harvesters: %.3f ms of processor time, %lld bytes of text\n",
                pw::forkCatalog().size(), perScrape * 1e3, static_cast<long long>(page.size()));
    std::printf("one statistics batch write of the same rows: %.3f ms of processor time\n",
                perWrite * 1e3);
    std::printf("scrape / batch write: %.2f\n", perScrape / perWrite);
    return 0;
}
