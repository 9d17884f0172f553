// A harvester's ten-minute history: filled from its log (caught up or live),
// written with its statistics, pruned and cleared; checked against a count of
// the same log made here without the program's parser.
#include "alerts/alert_engine.h"
#include "client/command.h"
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

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

// Local time ("2023-05-01T08:30:00", the first 19 characters of a stamp) to
// seconds, as the C library reads it; 0 when it is not a stamp.
qint64 localSeconds(const QByteArray& stamp) {
    static const QRegularExpression form(
        QStringLiteral(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}$)"));
    const auto m = form.match(QString::fromLatin1(stamp));
    if (!m.hasMatch()) return 0;
    std::tm tm{};
    tm.tm_year = m.captured(1).toInt() - 1900;
    tm.tm_mon = m.captured(2).toInt() - 1;
    tm.tm_mday = m.captured(3).toInt();
    tm.tm_hour = m.captured(4).toInt();
    tm.tm_isdst = -1;
    return qint64(std::mktime(&tm)) + m.captured(5).toInt() * 60 + m.captured(6).toInt();
}

// The buckets of a log, counted line by line from its text alone: the
// challenges in the bucket of their stamps, time without a challenge for over
// a minute as farmer lost, time without any line for over five minutes as not
// running (stamps that go back start the measure anew).
std::map<qint64, HistoryBucket> countLog(const QByteArray& log) {
    static const QRegularExpression challenge(
        QStringLiteral(R"(^(\S+) .*?(\d+) plots were eligible for farming.*?Found (\d+) (?:V1 )?)"
                       R"(proofs.*?Time: ([0-9.]+) s\. Total (\d+) plots)"));
    std::map<qint64, HistoryBucket> out;
    qint64 lastLine = 0, lostFrom = 0, previousPlots = -1;
    auto span = [&](qint64 from, qint64 to, qint64 HistoryBucket::*field) {
        for (qint64 s = from; s < to; ++s) {
            HistoryBucket& b = out[s - s % 600];
            b.start = s - s % 600;
            ++(b.*field);
            if (b.plots < 0) b.plots = previousPlots;
        }
    };
    for (const QByteArray& raw : log.split('\n')) {
        if (raw.size() < 24 || raw[23] != ' ') continue;
        const qint64 at = localSeconds(raw.left(23));
        if (at == 0) continue;
        if (lastLine > 0 && at - lastLine > 300) {
            if (lostFrom > 0 && lastLine - lostFrom > 60)
                span(lostFrom, lastLine, &HistoryBucket::farmerLost);
            span(lastLine, at, &HistoryBucket::notRunning);
            lostFrom = at;
        } else if (lostFrom == 0 || at < lostFrom) {
            lostFrom = at;
        }
        lastLine = at;
        const auto m = challenge.match(QString::fromUtf8(raw));
        if (!m.hasMatch()) continue;
        if (lostFrom > 0 && at - lostFrom > 60) span(lostFrom, at, &HistoryBucket::farmerLost);
        lostFrom = at;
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
    for (auto& [start, b] : out) {
        b.farmerLost = std::min<qint64>(b.farmerLost, 600);
        b.notRunning = std::min<qint64>(b.notRunning, 600);
    }
    return out;
}

qint64 challengesOf(const std::map<qint64, HistoryBucket>& buckets) {
    return std::accumulate(buckets.begin(), buckets.end(), qint64(0),
                           [](qint64 n, const auto& kv) { return n + kv.second.challenges; });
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
        EXPECT_TRUE(waitForProcessEnd(p, 60000));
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
            EXPECT_EQ(g.notRunning, w.notRunning) << at;
        }
    }

    static void append(const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        ASSERT_EQ(f.write(text), text.size());
    }

    // The program starts (finding the harvester running), catches up to the
    // log's end and ends again.
    void catchUpAndEnd() {
        makeController();
        ctl_->reOpen = true;
        ASSERT_FALSE(ctl_->startEnd());
        ASSERT_TRUE(waitFor([&] { return !ctl_->reOpen.load(); }, 60000));
        ctl_->Shutdown();
        ctl_.reset();
    }

    HarvesterItemPtr item_;
    QString log_;
    std::unique_ptr<HarvestsInfo> ctl_;
    std::atomic<qint64> shown_{0};
};

// The program starts with days of log behind the harvester: the follower
// catches up (the real one, on the file) to the log's end, however old its
// last line, and the buckets it writes agree with the count made here, for
// both challenge-line generations, with the farmer away for a while and a
// slow hour. Started again, it goes on where it stood: nothing twice.
TEST_F(HistoryTest, CatchingUpOnDaysOfLogGivesTheBucketsOfAnIndependentCount) {
    for (const char* version : {"2.1.1", "2.5.7"}) {
        SCOPED_TRACE(version);
        ASSERT_FALSE(HarvesterTotalClear());
        const QByteArray log = generate({"--days", "3", "--version", version, "--away", "30:2.5",
                                         "--slow", "10:1:12.5", "--plots", "2000"});
        const auto want = countLog(log);
        ASSERT_GT(challengesOf(want), 3 * 9000);
        ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());
        expectSame(want, stored());
        EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, challengesOf(want));
        // Started again with nothing added: the catch-up ends where it stood.
        ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());
        EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, challengesOf(want));

        // Started again with a line more: that line is all that is added.
        const QByteArray live =
            QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch())
                .toString("yyyy-MM-ddTHH:mm:ss.zzz")
                .toUtf8() +
            " harvester chia.harvester.harvester: INFO     1 plots were eligible for farming "
            "ab12... Found 0 proofs. Time: 0.25000 s. Total 2000 plots\n";
        append(log_, live);
        ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());
        expectSame(countLog(log + live), stored());
        EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, challengesOf(want) + 1);

        // The windows a farmer reads: the away hours lost, the slow hour slow.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        qint64 lost = 0;
        double slowP95 = 0;
        for (const auto& [start, b] : stored()) {
            lost += b.farmerLost;
            if (start > now - 9 * 3600 - 1200 && start < now - 9 * 3600 - 600)
                slowP95 = std::max(slowP95, b.lookupQuantile(0.95));
        }
        EXPECT_NEAR(lost, 2.5 * 3600, 30);
        EXPECT_GT(slowP95, 10);
        EXPECT_LE(slowP95, 12.5);
        QFile::remove(log_);
    }
}

// Every challenge is counted exactly once, whatever the stamps do and
// wherever the program ends and starts again: several challenges of one
// second (a restart among them, and one in the middle of a line), a clock set
// back (a restart in the repeated hour), the end of daylight saving, a
// harvester that was stopped for hours (not running, not a lost farmer), and
// in each a log rotated while the program was not running. The history
// agrees with a count of the log made here, restarts and all.
TEST_F(HistoryTest, EveryChallengeCountsOnceThroughBurstsClockChangesRotationAndRestarts) {
    struct Case {
        const char* name;
        QStringList args;
        const char* zone;   // the time zone the harvester stamps in, or none
        double repeatedAt;  // where in the log (0..1) a restart falls; 0: a third
    };
    // 2026-10-25 03:30 CET, an hour and a half after summer time ended in Berlin.
    const QString berlinEnd = QString::number(1792895400 + 5400);
    const std::vector<Case> cases = {
        {"bursts", {"--days", "1", "--burst", "3"}, nullptr, 0},
        {"clock set back", {"--days", "1", "--clock-back", "10:60"}, nullptr, 1 - 9.5 / 24},
        {"daylight saving ends",
         {"--days", "1", "--end-epoch", berlinEnd},
         "Europe/Berlin",
         1 - 1.0 / 24},
        {"stopped for hours", {"--days", "1", "--away", "12:1", "--stopped", "6:2"}, nullptr, 0},
    };
    const QByteArray zoneBefore = qgetenv("TZ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (c.zone) continue;  // the C runtime here reads no zone names
#endif
        if (c.zone) qputenv("TZ", c.zone);
        tzset();
        ASSERT_FALSE(HarvesterTotalClear());
        const QByteArray log = generate(c.args);
        QFile::remove(log_);
        const qsizetype n = log.size();
        // The places where the program ends: a third in (inside a line), in
        // the repeated hour or at a half, at two thirds; the log is rotated
        // while it is away the second time.
        auto lineStart = [&](double share) {
            const qsizetype at = log.indexOf('\n', qsizetype(double(n) * share));
            return at < 0 ? n : at + 1;
        };
        std::vector<qsizetype> cuts = {lineStart(1.0 / 3) + 40,
                                       lineStart(c.repeatedAt > 0 ? c.repeatedAt : 0.5),
                                       lineStart(2.0 / 3), n};
        std::sort(cuts.begin(), cuts.end());
        qsizetype from = 0;
        for (size_t i = 0; i < cuts.size(); ++i) {
            const QByteArray piece = log.mid(from, cuts[i] - from);
            if (i == 2) {
                // Rotated while the program is away: half of what was written
                // is in the renamed file, the rest in a new log.
                const qsizetype half = piece.indexOf('\n', piece.size() / 2) + 1;
                append(log_, piece.left(half));
                ASSERT_TRUE(QFile::rename(log_, log_ + ".1"));
                append(log_, piece.mid(half));
            } else {
                append(log_, piece);
            }
            from = cuts[i];
            ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());
        }
        const auto want = countLog(log);
        EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, challengesOf(want));
        expectSame(want, stored());
        if (QByteArray(c.name) == "stopped for hours") {
            qint64 lost = 0, notRunning = 0;
            for (const auto& [start, b] : stored()) {
                lost += b.farmerLost;
                notRunning += b.notRunning;
            }
            EXPECT_NEAR(notRunning, 2 * 3600, 30);
            EXPECT_NEAR(lost, 3600, 30);
        }
        QFile::remove(log_);
        QFile::remove(log_ + ".1");
        if (zoneBefore.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", zoneBefore);
        tzset();
    }
}

// A history table that fails (a damaged table or index) takes nothing else
// with it: the figures and the place in the log are saved, the farmer is told
// once, and the buckets that could not be written go with the first write
// that can.
TEST_F(HistoryTest, AFailingHistoryLeavesTheStatisticsAndThePositionStoredAndSaysSoOnce) {
    std::vector<AlertChange> changes;
    std::mutex changesMutex;
    auto engine = std::make_shared<AlertEngine>([&](const AlertChange& c) {
        std::lock_guard lock(changesMutex);
        changes.push_back(c);
    });
    setAlertEngine(engine);
    for (const char* when : {"INSERT", "UPDATE"})
        ASSERT_FALSE(Database::instance().exec(
            QStringLiteral("CREATE TRIGGER `broken_%1` BEFORE %1 ON `harvester_history` BEGIN "
                           "SELECT RAISE(ABORT, 'database disk image is malformed'); END")
                .arg(QLatin1String(when))));
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 3600;
    auto lines = [&](int from, int n) {
        QByteArray text;
        for (int i = from; i < from + n; ++i)
            text += QDateTime::fromSecsSinceEpoch(start + i * 9)
                        .toString("yyyy-MM-ddTHH:mm:ss.zzz")
                        .toUtf8() +
                    " harvester chia.harvester.harvester: INFO     1 plots were eligible for "
                    "farming ab12... Found 0 proofs. Time: 0.25000 s. Total 40 plots\n";
        return text;
    };
    append(log_, lines(0, 50));
    ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());
    const HarvesterTotal t = HarvesterTotalOne("chia");
    EXPECT_EQ(t.HarvestsCount, 50);
    EXPECT_EQ(t.LogOffset, QFileInfo(log_).size());
    EXPECT_TRUE(stored().empty());
    append(log_, lines(50, 10));
    ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());  // a second batch fails the same way
    EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, 60);
    auto historyAlerts = [&](bool raised) {
        std::lock_guard lock(changesMutex);
        return std::count_if(changes.begin(), changes.end(), [&](const AlertChange& c) {
            return c.kind == AlertKind::HistoryFailed && c.raised == raised;
        });
    };
    EXPECT_EQ(historyAlerts(true), 1);
    EXPECT_EQ(engine->standing().size(), 1u);
    EXPECT_TRUE(engine->standing().front().message.startsWith("history cannot be saved: "))
        << engine->standing().front().message.toStdString();

    // Mended: the next write takes the buckets held back too, and the alert ends.
    for (const char* when : {"INSERT", "UPDATE"})
        ASSERT_FALSE(Database::instance().exec(
            QStringLiteral("DROP TRIGGER `broken_%1`").arg(QLatin1String(when))));
    append(log_, lines(60, 1));
    ASSERT_NO_FATAL_FAILURE(catchUpAndEnd());
    EXPECT_EQ(challengesOf(stored()), 61);
    EXPECT_EQ(historyAlerts(false), 1);
    EXPECT_TRUE(engine->standing().empty());
    setAlertEngine(nullptr);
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
