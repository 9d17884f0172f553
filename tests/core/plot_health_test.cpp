// The plot directories as the program reads them: real folders with sparse
// plot files of real names and sizes, the alerts that name a directory, the
// plot list's states, the phase-out, and the memory of real processes.
#include "plots/plot_health.h"

#include "client/command.h"
#include "client/fork_client.h"
#include "farm/fork_resources.h"
#include "i18n/lang.h"
#include "support/fork_sim.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace pw {
namespace {

using Kind = LogEvent::Kind;

const QString kId1 = QString(64, QChar('a'));
const QString kId2 = QString(64, QChar('b'));
const QString kId3 = QString(64, QChar('c'));

QString oldName(const QString& id) {
    return "plot-k32-2023-05-01-08-30-" + id + ".plot";
}

class PlotHealthTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        AlertSettings s;
        s.clearSeconds = 0;
        s.silentSeconds = 0;  // the tests' clock jumps
        engine_ = std::make_shared<AlertEngine>(
            [this](const AlertChange& c) {
                said << QString("%1%2 %3")
                            .arg(c.raised ? '+' : '-')
                            .arg(int(c.kind))
                            .arg(c.raised ? c.message : c.fork);
            },
            s);
        health_ = std::make_unique<PlotHealth>(engine_);
    }
    void TearDown() override {
        health_.reset();
        TempHomeTest::TearDown();
    }

    // A sparse plot file of `gib` GiB.
    QString plot(const QString& dir, const QString& name, qint64 gib = 101) {
        QDir().mkpath(homePath(dir));
        QFile f(homePath(dir + "/" + name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(gib << 30));
        return f.fileName();
    }
    void scan(qint64 now) { health_->scan(sources_, now); }

    std::shared_ptr<AlertEngine> engine_;
    std::unique_ptr<PlotHealth> health_;
    std::vector<ForkPlotSource> sources_;
    QStringList said;
};

TEST_F(PlotHealthTest, PlotFileNamesOfBothFormats) {
    struct Case {
        QString name;
        bool plot;
        PlotFormat format;
        int k, compression;
        QString id;
    } cases[] = {
        {oldName(kId1), true, PlotFormat::Old, 32, 0, kId1},
        {"plot-k32-c05-2023-05-01-08-30-" + kId2.toUpper() + ".plot", true, PlotFormat::Old, 32, 5,
         kId2},
        {"plot-k28-" + kId3 + ".plot2", true, PlotFormat::New, 28, 0, kId3},
        {"renamed-by-hand.plot", true, PlotFormat::Old, 0, 0, {}},  // the client farms it too
        {oldName(kId1) + ".tmp", false, PlotFormat::Old, 0, 0, {}},
        {"plot-k32-x.plot.2", false, PlotFormat::Old, 0, 0, {}},
    };
    for (const Case& c : cases) {
        const PlotName n = parsePlotName(c.name);
        EXPECT_EQ(n.ok, c.plot) << c.name.toStdString();
        if (!c.plot) continue;
        EXPECT_EQ(n.format, c.format) << c.name.toStdString();
        EXPECT_EQ(n.k, c.k) << c.name.toStdString();
        EXPECT_EQ(n.compression, c.compression) << c.name.toStdString();
        EXPECT_EQ(n.id, c.id) << c.name.toStdString();
    }
}

// chia and flax share d1; chia also has d2. Whatever goes wrong with d1 is
// one alert naming it, its device and both forks, which ends when the plots
// are back; chia's plot-drop alert names d1.
TEST_F(PlotHealthTest, ATroubledDirectoryIsOneAlertNamingItsDeviceAndForks) {
    const QString d1 = homePath("d1"), d2 = homePath("d2");
    plot("d1", oldName(kId1));
    plot("d1", oldName(kId2));
    plot("d1", "plot-k32-" + kId3 + ".plot2");
    plot("d2", oldName(QString(64, QChar('d'))));
    sources_ = {{"chia", {d1, d2}, false, false}, {"flax", {d1}, false, false}};
    engine_->setStarted("chia", true, 100);
    engine_->setStarted("flax", true, 100);
    const auto refresh = [](qint64 plots) {
        LogEvent e;
        e.kind = Kind::PlotRefresh;
        e.plots = plots;
        return e;
    };
    engine_->event("chia", refresh(4), 4, 100);
    scan(100);
    EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
    ASSERT_EQ(health_->directories().size(), 2u);  // d1 scanned once for both forks
    const ForkPlotFigures chia = health_->figures("chia");
    EXPECT_TRUE(chia.known);
    EXPECT_EQ(chia.plots, 4);
    EXPECT_EQ(chia.oldFormat, 3);
    EXPECT_EQ(chia.newFormat, 1);
    EXPECT_EQ(chia.bytes, 4 * (qint64(101) << 30));
    const PlotDirectory& first = *health_->directories("flax").at(0).scan;
    ASSERT_TRUE(first.volume.ok);
    EXPECT_FALSE(first.volume.device.isEmpty());
    EXPECT_GT(first.volume.freeBytes, 0);
    const QString device = first.volume.device;

    // Emptied: one alert for the directory; chia's drop names it.
    for (const QString& f : QDir(d1).entryList(QDir::Files))
        ASSERT_TRUE(QFile::remove(d1 + "/" + f));
    scan(200);
    engine_->event("chia", refresh(1), 1, 201);
    const QString emptied = d1 + " (" + device + "): 3 → 0 plots, chia, flax";
    EXPECT_EQ(said, QStringList({"+9 " + emptied, "+3 chia: 4 → 1 plots, in " + d1}));
    // Back: it ends; a second scan with the same trouble says nothing new.
    said.clear();
    plot("d1", oldName(kId1));
    plot("d1", oldName(kId2));
    plot("d1", "plot-k32-" + kId3 + ".plot2");
    scan(300);
    EXPECT_EQ(said, QStringList({"-9 " + d1}));

    // Gone (removed, or its disk unmounted), then back.
    said.clear();
    ASSERT_TRUE(QDir(d1).removeRecursively());
    scan(400);
    scan(450);
    EXPECT_EQ(said,
              QStringList({"+9 " + d1 + " (" + device + ") is gone: 3 → 0 plots, chia, flax"}));
    ASSERT_TRUE(QDir().mkpath(d1));
    for (const QString& id : {kId1, kId2, kId3})
        plot("d1", oldName(id));
    scan(500);
    EXPECT_EQ(said.last(), "-9 " + d1);

#ifndef _WIN32
    // Unreadable. Root reads every folder: the scan then runs as nobody,
    // for whom only d1 is closed.
    said.clear();
    ASSERT_EQ(::chmod(d1.toLocal8Bit().constData(), 0), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chmod(homePath().toLocal8Bit().constData(), 0711), 0);
        ASSERT_EQ(::chmod(d2.toLocal8Bit().constData(), 0755), 0);
        ASSERT_EQ(::seteuid(65534), 0);
    }
    scan(600);
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    ASSERT_EQ(::chmod(d1.toLocal8Bit().constData(), 0755), 0);
    EXPECT_EQ(said, QStringList({"+9 " + d1 + " (" + device +
                                 ") cannot be read: 3 → 0 plots, chia, flax"}));
    const PlotHealth::Directory closed = health_->directories("flax").at(0);
    EXPECT_TRUE(closed.scan->exists);
    EXPECT_FALSE(closed.scan->readable);
    EXPECT_FALSE(closed.scan->error.isEmpty());
    scan(700);
    EXPECT_EQ(said.last(), "-9 " + d1);
#endif

    // A directory no fork uses any more ends its alert with it.
    said.clear();
    ASSERT_TRUE(QDir(d1).removeRecursively());
    scan(800);
    sources_ = {{"chia", {d2}, false, false}};
    scan(900);
    EXPECT_EQ(said.size(), 2);
    EXPECT_EQ(said.last(), "-9 " + d1);
}

TEST_F(PlotHealthTest, FoldersBelowAreScannedOnlyWhenAskedAndLinksOnlyWhenFollowed) {
    plot("top", oldName(kId1));
    plot("top/sub", oldName(kId2));
    plot("elsewhere", oldName(kId3));
#ifndef _WIN32
    ASSERT_TRUE(QFile::link(homePath("elsewhere"), homePath("top/link")));
    ASSERT_TRUE(QFile::link(homePath("top"), homePath("top/sub/loop")));  // never walked twice
#endif
    const auto count = [&](bool recursive, bool links) {
        PlotDirectoryRequest r;
        r.path = homePath("top");
        r.recursive = recursive;
        r.followLinks = links;
        return scanPlotDirectory(r).plots;
    };
    EXPECT_EQ(count(false, false), 1);
    EXPECT_EQ(count(true, false), 2);
#ifndef _WIN32
    EXPECT_EQ(count(true, true), 3);
#endif
}

TEST_F(PlotHealthTest, ThePlotListGivesEveryPlotItsStateAndReason) {
    const QString d1 = homePath("d1"), d2 = homePath("d2");
    const QString good = plot("d1", oldName(kId1));
    const QString broken = plot("d1", oldName(kId2));
    const QString copying = plot("d1", oldName(kId3), 20);
    const QString copy1 = plot("d1", "plot-k32-" + QString(64, QChar('e')) + ".plot2");
    const QString copy2 = plot("d2", "plot-k32-" + QString(64, QChar('e')) + ".plot2");
    sources_ = {{"chia", {d1, d2}, false, false}};
    scan(100);
    HarvestsInfo::PlotFindings log;
    // The client's own paths (another mount point of the same disk).
    log.failed["/srv/plots/" + oldName(kId2)] = "Invalid file: bad magic number.";
    log.failed["/srv/plots/plot-k32-gone.plot"] = "No such file or directory";
    log.leftOut["/srv/plots/" + oldName(kId3)] = "copying";
    const std::vector<PlotListEntry> list = health_->plotList("chia", log);
    std::map<QString, std::pair<PlotListEntry::State, QString>> byPath;
    for (const PlotListEntry& e : list)
        byPath[e.file.path] = {e.state, plotReasonText(e)};
    using S = PlotListEntry::State;
    EXPECT_EQ(byPath[good], std::make_pair(S::Farmed, QString()));
    EXPECT_EQ(byPath[broken],
              std::make_pair(S::FailedToOpen, QString("Invalid file: bad magic number.")));
    EXPECT_EQ(byPath[copying],
              std::make_pair(S::LeftOut, QString("too small: still being copied?")));
    EXPECT_EQ(byPath[copy1], std::make_pair(S::Farmed, QString()));
    EXPECT_EQ(byPath[copy2], std::make_pair(S::Duplicate, "the same plot as " + copy1));
    // Named by the log only: listed where the client saw it.
    EXPECT_EQ(byPath["/srv/plots/plot-k32-gone.plot"].first, S::FailedToOpen);
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(health_->figures("chia").duplicates, 1);
    EXPECT_EQ(plotStateText(S::FailedToOpen), "could not be opened");
}

TEST_F(PlotHealthTest, TheTilesPlotSizeIsNeverZeroBesidePlots) {
    HarvesterTotal logged, counted, none;
    logged.Plots = 10;
    logged.PlotsSize = 0.986;
    counted.Plots = 10;  // clients that log only "total plots: 10"
    ForkPlotFigures files;
    files.known = true;
    files.plots = 10;
    files.bytes = qint64(10) * (qint64(101) << 30);
    EXPECT_EQ(plotSizeText(logged, files), "0.986T");  // the log's own figure first
    EXPECT_EQ(plotSizeText(counted, files), "0.986T");
    EXPECT_EQ(plotSizeText(counted, {}), "unknown");
    EXPECT_EQ(plotSizeText(none, {}), "0.000T");
}

// Old-format plots the client skips: a dropped proof says so at once; a run
// of challenges without an eligible plot says so once that run is improbable
// for the plot count, and not before.
TEST_F(PlotHealthTest, OldPlotsNoLongerFarmedAreAnAlertFromEitherSign) {
    AlertEngine& e = *engine_;
    const auto challenge = [](qint64 eligible, qint64 plots) {
        LogEvent ev;
        ev.kind = Kind::Challenge;
        ev.eligible = eligible;
        ev.plots = plots;
        ev.time = 0.1;
        return ev;
    };
    e.setStarted("chia", true, 1000);
    e.setPlotScan("chia", {}, 1240, 1000);
    e.event("chia", challenge(0, 1250), 1250, 1000);
    LogEvent drop;
    drop.kind = Kind::ProofDropped;
    drop.phaseOut = true;
    for (int i = 0; i < 3; ++i)
        e.event("chia", drop, 1250, 1001 + i);
    ASSERT_EQ(e.standing("chia").size(), 1u);
    EXPECT_EQ(e.standing("chia")[0].message,
              "chia: old-format plots are no longer farmed: 1,240 of 1,250 plots, 3 proofs "
              "dropped today");
    EXPECT_EQ(said.size(), 1);  // more drops update the figures, not another notification
    // The plots replotted to the new format: it ends.
    e.setPlotScan("chia", {}, 0, 2000);
    EXPECT_TRUE(e.standing("chia").empty());

    // No dropped-proof line (older wording, or a quiet log): 1,250 plots
    // give an eligible plot within 20 challenges all but surely.
    struct Case {
        qint64 plots, zeros;
        bool raised;
    } cases[] = {{1250, 19, false}, {1250, 20, true}, {10, 100, false}, {10, 1100, true}};
    for (const Case& c : cases) {
        const QString fork = QString("fork%1-%2").arg(c.plots).arg(c.zeros);
        e.setStarted(fork, true, 1000);
        for (qint64 i = 0; i < c.zeros; ++i)
            e.event(fork, challenge(0, c.plots), c.plots, 1001 + i);
        EXPECT_EQ(e.standing(fork).size(), c.raised ? 1u : 0u) << fork.toStdString();
        // An eligible plot ends the run.
        e.event(fork, challenge(1, c.plots), c.plots, 5000);
        EXPECT_TRUE(e.standing(fork).empty()) << fork.toStdString();
    }
}

class ForkResourcesTest : public test::ForkSimTest {};

TEST_F(ForkResourcesTest, TheMemoryOfAHarvestersRealProcessesAndItsAlert) {
    setApplicationName("plotWarden");
    ChangeLang(kLangEnglish);
    const HarvesterItemPtr item = installFork("chia");
    // The client's daemon and harvester, from the fork's folder.
    ASSERT_FALSE(runStatus(CommandExecEnv(*item, {"init"})));
    ASSERT_FALSE(runCombined(CommandExecEnv(*item, {"start", "harvester"})).error);
    const QString folder = item->GetExePath();
    ASSERT_TRUE(waitFor([&] { return processesUnder(folder).size() == 2; }));
    ForkResources r;
    const auto folderOf = [&](const QString& fork) {
        return fork == "chia" ? folder : homePath("blockchain/flax/");
    };
    r.sample({"chia", "flax"}, folderOf, 1000);
    const HarvesterResources first = r.of("chia");
    EXPECT_GE(first.processes, 2);
    EXPECT_GT(first.residentBytes, 1 << 20);
    EXPECT_LT(first.cpuShare, 0);  // no share before a second sample
    EXPECT_EQ(r.of("flax").processes, 0);
    r.sample({"chia"}, folderOf, 61000);
    EXPECT_GE(r.of("chia").cpuShare, 0);
    EXPECT_LT(r.of("chia").cpuShare, 1);

    AlertSettings s;
    s.harvesterMemoryMB = 1;
    QStringList said;
    AlertEngine e([&](const AlertChange& c) { said << c.message; }, s);
    e.setStarted("chia", true, 100);
    e.setMemory("chia", r.of("chia").residentBytes, 100);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].startsWith("chia: the harvester uses ")) << said[0].toStdString();
    EXPECT_TRUE(said[0].endsWith(" MB of memory (limit 1 MB)")) << said[0].toStdString();
}

}  // namespace
}  // namespace pw
