// A harvester's ten-minute history: filled from its log (caught up or live),
// written with its statistics, pruned and cleared; checked against a count of
// the same log made here without the program's parser.
#include "harvest/harvests_info.h"
#include "harvest/totals_writer.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_history.h"
#include "support/fork_sim.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cmath>
#include <map>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

// The buckets of a log, counted line by line from its text alone.
std::map<qint64, HistoryBucket> countLog(const QByteArray& log) {
    static const QRegularExpression challenge(
        QStringLiteral(R"(^(\S+) .*?(\d+) plots were eligible for farming.*?Found (\d+) (?:V1 )?)"
                       R"(proofs.*?Time: ([0-9.]+) s\. Total (\d+) plots)"));
    std::map<qint64, HistoryBucket> out;
    // Local time to seconds once an hour of log: on Windows each conversion
    // asks the system for its time zone, and days of log took minutes.
    std::map<QString, qint64> hours;
    qint64 previous = 0, previousPlots = -1;
    for (const QByteArray& raw : log.split('\n')) {
        const auto m = challenge.match(QString::fromUtf8(raw));
        if (!m.hasMatch()) continue;
        const QString stamp = m.captured(1);
        const QString hourText = stamp.left(13);
        auto hour = hours.find(hourText);
        if (hour == hours.end()) {
            const qint64 start =
                QDateTime::fromString(hourText + ":00:00", QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                    .toSecsSinceEpoch();
            hour = hours.emplace(hourText, start).first;
        }
        const qint64 at =
            hour->second + stamp.mid(14, 2).toLongLong() * 60 + stamp.mid(17, 2).toLongLong();
        if (previous > 0 && at - previous > 60)
            for (qint64 s = previous; s < at; ++s) {
                HistoryBucket& b = out[s - s % 600];
                b.start = s - s % 600;
                ++b.farmerLost;
                if (b.plots < 0) b.plots = previousPlots;
            }
        previous = at;
        previousPlots = m.captured(5).toLongLong();
        HistoryBucket& b = out[at - at % 600];
        b.start = at - at % 600;
        const double t = m.captured(4).toDouble();
        ++b.challenges;
        b.eligible += m.captured(2).toLongLong();
        b.proofs += m.captured(3).toLongLong();
        b.lookupSumUs += std::llround(t * 1e6);
        b.lookupMaxUs = std::max(b.lookupMaxUs, std::llround(t * 1e6));
        int c = 0;
        while (c < int(HistoryBucket::kEdges.size()) && t > HistoryBucket::kEdges[size_t(c)])
            ++c;
        ++b.lookupClasses[size_t(c)];
        b.plots = m.captured(5).toLongLong();
    }
    return out;
}

bool waitFor(const std::function<bool()>& pred, int ms) {
    for (int waited = 0; !pred(); waited += 10) {
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class HistoryTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(openStore());
        item_ = test::catalogRecord("chia");
        log_ = item_->GetNetworkPath({"log", "debug.log"});
        QDir().mkpath(QFileInfo(log_).absolutePath());
    }
    void TearDown() override {
        ctl_.reset();
        TempHomeTest::TearDown();
    }

    // A log made by the simulated client's history writer.
    QByteArray generate(const QStringList& args) {
        QProcess p;
        p.start(test::forkSimProgram(), QStringList{"history", "--out", log_} + args);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QFile f(log_);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }

    // A controller as the program makes one: with the stored figures.
    void makeController() {
        ctl_ = std::make_unique<HarvestsInfo>(
            item_, HarvesterTotalOne("chia"), [](const QString&, const QString&) {},
            [this](const HarvesterTotal& t) { shown_ = t.HarvestsCount; });
        ctl_->setFollowerTiming(0, 20);
        ctl_->State = HarvestsInfo::Started;
    }

    static std::map<qint64, HistoryBucket> stored() {
        auto [rows, err] = historyLoad("chia", 0, QDateTime::currentSecsSinceEpoch() + 3600);
        EXPECT_FALSE(err) << err.text().toStdString();
        std::map<qint64, HistoryBucket> out;
        for (const HistoryBucket& b : rows)
            out[b.start] = b;
        return out;
    }

    static void expectSame(const std::map<qint64, HistoryBucket>& want,
                           const std::map<qint64, HistoryBucket>& got) {
        ASSERT_EQ(want.size(), got.size());
        for (const auto& [start, w] : want) {
            const auto it = got.find(start);
            ASSERT_NE(it, got.end()) << start;
            const HistoryBucket& g = it->second;
            const std::string at = QDateTime::fromSecsSinceEpoch(start).toString().toStdString();
            EXPECT_EQ(g.challenges, w.challenges) << at;
            EXPECT_EQ(g.eligible, w.eligible) << at;
            EXPECT_EQ(g.proofs, w.proofs) << at;
            EXPECT_EQ(g.lookupSumUs, w.lookupSumUs) << at;
            EXPECT_EQ(g.lookupMaxUs, w.lookupMaxUs) << at;
            EXPECT_EQ(g.lookupClasses, w.lookupClasses) << at;
            EXPECT_EQ(g.plots, w.plots) << at;
            EXPECT_EQ(g.farmerLost, w.farmerLost) << at;
        }
    }

    HarvesterItemPtr item_;
    QString log_;
    std::unique_ptr<HarvestsInfo> ctl_;
    std::atomic<qint64> shown_{0};
};

// The program starts with days of log behind the harvester: the follower
// catches up (the real one, on the file), and the buckets it writes agree
// with the count made here, for both challenge-line generations, with the
// farmer away for a while and a slow hour.
TEST_F(HistoryTest, CatchingUpOnDaysOfLogGivesTheBucketsOfAnIndependentCount) {
    for (const char* version : {"2.1.1", "2.5.7"}) {
        SCOPED_TRACE(version);
        ASSERT_FALSE(HarvesterTotalClear());
        const QByteArray log = generate({"--days", "3", "--version", version, "--away", "30:2.5",
                                         "--slow", "10:1:12.5", "--plots", "2000"});
        const auto want = countLog(log);
        const qint64 lines =
            std::accumulate(want.begin(), want.end(), qint64(0),
                            [](qint64 n, const auto& kv) { return n + kv.second.challenges; });
        ASSERT_GT(lines, 3 * 9000);
        makeController();
        ctl_->reOpen = true;
        ASSERT_FALSE(ctl_->startEnd());
        ASSERT_TRUE(waitFor([&] { return shown_.load() == lines; }, 60000));
        ctl_.reset();
        // Nothing is written before the follower reached the live end.
        EXPECT_TRUE(stored().empty());

        makeController();
        ctl_->reOpen = true;
        ASSERT_FALSE(ctl_->startEnd());
        // The live end: a line of now. It goes with the caught-up figures' save.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QFile f(log_);
        ASSERT_TRUE(f.open(QIODevice::Append));
        const QByteArray live =
            QDateTime::fromSecsSinceEpoch(now).toString("yyyy-MM-ddTHH:mm:ss.zzz").toUtf8() +
            " harvester chia.harvester.harvester: INFO     1 plots were eligible for farming "
            "ab12... Found 0 proofs. Time: 0.25000 s. Total 2000 plots\n";
        f.write(live);
        f.close();
        ASSERT_TRUE(waitFor([&] { return !ctl_->reOpen.load(); }, 60000));
        ctl_->Shutdown();
        expectSame(countLog(log + live), stored());

        // The windows a farmer reads: the away hours lost, the slow hour slow.
        const auto got = stored();
        qint64 lost = 0;
        double slowP95 = 0;
        for (const auto& [start, b] : got) {
            lost += b.farmerLost;
            if (start > now - 9 * 3600 - 1200 && start < now - 9 * 3600 - 600)
                slowP95 = std::max(slowP95, b.lookupQuantile(0.95));
        }
        EXPECT_NEAR(lost, 2.5 * 3600, 30);
        EXPECT_GT(slowP95, 10);
        EXPECT_LE(slowP95, 12.5);
        ctl_.reset();
    }
}

// The program ends halfway through a live log and starts again: the second
// run reads the log from the stored stamp. Every minute is counted once, also
// the one a failed write held back, and also the last second counted before
// the end.
TEST_F(HistoryTest, ARestartMidwayLeavesNoHoleAndCountsNothingTwice) {
    const QByteArray log = generate({"--days", "1", "--away", "6:1"});
    QList<QByteArray> lines = log.split('\n');
    lines.removeAll(QByteArray());
    const qsizetype half = lines.size() / 2;

    makeController();
    for (qsizetype i = 0; i < half; ++i) {
        if (i == half / 2) {
            // The store is away for a moment: those buckets wait for the next write.
            const QString path = Database::instance().path();
            Database::instance().close();
            ctl_->handleLogLine(lines[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_FALSE(Database::instance().open(path));
            continue;
        }
        ctl_->handleLogLine(lines[i]);
    }
    ctl_->Shutdown();
    ctl_.reset();

    makeController();
    ctl_->reOpen = true;
    for (const QByteArray& line : lines)
        ctl_->handleLogLine(line);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray live =
        QDateTime::fromSecsSinceEpoch(now).toString("yyyy-MM-ddTHH:mm:ss.zzz").toUtf8() +
        " harvester chia.harvester.harvester: INFO     0 plots were eligible for farming "
        "ab12... Found 0 proofs. Time: 0.01000 s. Total 400 plots";
    ctl_->handleLogLine(live);
    EXPECT_FALSE(ctl_->reOpen.load());
    ctl_->Shutdown();
    const auto want = countLog(log + live);
    expectSame(want, stored());
    EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount,
              std::accumulate(want.begin(), want.end(), qint64(0),
                              [](qint64 n, const auto& kv) { return n + kv.second.challenges; }));
}

TEST_F(HistoryTest, PruningDropsOnlyOldBucketsAndAClearDropsTheHarvestersOwn) {
    const qint64 now = HistoryBucket::startOf(QDateTime::currentSecsSinceEpoch());
    HistoryBucket b;
    b.addChallenge(0.2, 1, 0);
    auto at = [&](qint64 start) {
        HistoryBucket c = b;
        c.start = start;
        return c;
    };
    std::vector<HistoryBucket> buckets = {at(now - kHistoryKeepSeconds - 600),
                                          at(now - kHistoryKeepSeconds + 600), at(now)};
    std::vector<Database::Statement> all = historyAddStatements("chia", buckets);
    for (auto& s : historyAddStatements("flax", buckets))
        all.push_back(s);
    ASSERT_FALSE(Database::instance().execAll(all));
    ASSERT_FALSE(historyPrune(now - kHistoryKeepSeconds));
    auto starts = [](const QString& name) {
        std::vector<qint64> out;
        for (const HistoryBucket& h :
             historyLoad(name, 0, QDateTime::currentSecsSinceEpoch() + 3600).value)
            out.push_back(h.start);
        return out;
    };
    const std::vector<qint64> kept = {now - kHistoryKeepSeconds + 600, now};
    EXPECT_EQ(starts("chia"), kept);
    EXPECT_EQ(starts("flax"), kept);

    // "Clear data" of one harvester (the controller's clear) takes its history.
    makeController();
    ASSERT_FALSE(ctl_->ClearLog(true));
    EXPECT_TRUE(starts("chia").empty());
    EXPECT_EQ(starts("flax"), kept);
    ASSERT_FALSE(HarvesterTotalClear());
    EXPECT_TRUE(starts("flax").empty());
}

TEST(HistoryBucketTest, QuantilesReadWithinOneClassAndMergesAddUp) {
    HistoryBucket b;
    for (int i = 0; i < 90; ++i)
        b.addChallenge(0.004, 0, 0);
    for (int i = 0; i < 9; ++i)
        b.addChallenge(0.6, 2, 1);
    b.addChallenge(14.0, 1, 0);
    EXPECT_LE(b.lookupQuantile(0.5), 0.05);
    EXPECT_GT(b.lookupQuantile(0.95), 0.5);
    EXPECT_LE(b.lookupQuantile(0.95), 0.75);
    EXPECT_DOUBLE_EQ(b.lookupQuantile(1), 14.0);
    EXPECT_EQ(HistoryBucket().lookupQuantile(0.5), 0);

    HistoryBucket other;
    other.addChallenge(20.0, 3, 2);
    other.plots = 7;
    other.farmerLost = 590;
    b.farmerLost = 30;
    b.merge(other);
    EXPECT_EQ(b.challenges, 101);
    EXPECT_EQ(b.eligible, 22);
    EXPECT_EQ(b.proofs, 11);
    EXPECT_EQ(b.lookupMaxUs, 20000000);
    EXPECT_EQ(b.plots, 7);
    EXPECT_EQ(b.farmerLost, 600);  // never more than the ten minutes
    EXPECT_EQ(HistoryBucket::startOf(-1), -600);
}

}  // namespace
}  // namespace pw
