// The controller's log rules, fed line by line (no processes involved).
#include "harvest/harvests_info.h"
#include "alerts/alert_engine.h"
#include "client/command.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/error_log.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "support/http_server.h"
#include "support/test_platform.h"
#include "update/ca_down.h"

#include <QDateTime>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

QByteArray stampAt(qint64 secs) {
    return QDateTime::fromSecsSinceEpoch(secs).toString("yyyy-MM-ddTHH:mm:ss.zzz").toUtf8();
}

QByteArray challenge(qint64 secs, int eligible, int proofs, double time, int plots) {
    return stampAt(secs) + " harvester chia.harvester.harvester: INFO     " +
           QByteArray::number(eligible) + " plots were eligible for farming 5e6f7a8b9c... Found " +
           QByteArray::number(proofs) + " proofs. Time: " + QByteArray::number(time, 'f', 5) +
           " s. Total " + QByteArray::number(plots) + " plots";
}

class ControllerRulesTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(openStore());
        item_ = test::catalogRecord("chia");
        item_->setIp("10.0.0.5");
        item_->setPort(8447);
        HarvesterTotal total;
        total.Name = "chia";
        ctl_ = std::make_unique<HarvestsInfo>(
            item_, total,
            [this](const QString&, const QString& text) {
                std::lock_guard lock(mutex_);
                messages_ << text;
            },
            [this](const HarvesterTotal& t) {
                ++totals_;
                shownCount_ = t.HarvestsCount;
            });
        ctl_->setFollowerTiming(0, 50);
        ctl_->State = HarvestsInfo::Started;
    }
    void TearDown() override {
        ctl_.reset();  // its follower and last write end while the store is open
        TempHomeTest::TearDown();
    }

    QStringList messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // An alert engine that raises on one slow lookup, its raised messages
    // into `raised`, with chia farming for a while; undone at the test's end.
    std::shared_ptr<AlertEngine> alertsInto(QStringList& raised) {
        AlertSettings s;
        s.lookupCount = 1;
        auto engine = std::make_shared<AlertEngine>(
            [&raised](const AlertChange& c) {
                if (c.raised) raised << c.message;
            },
            s);
        setAlertEngine(engine);
        engine->setStarted("chia", true, now_ - 1000);
        return engine;
    }

    // The stored challenge count once it is `want`, or after a few seconds:
    // live rows are written together, within about a second.
    static qint64 storedCount(qint64 want) {
        for (int i = 0; i < 300 && HarvesterTotalOne("chia").HarvestsCount != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return HarvesterTotalOne("chia").HarvestsCount;
    }

    HarvesterItemPtr item_;
    std::unique_ptr<HarvestsInfo> ctl_;
    std::mutex mutex_;
    QStringList messages_;
    std::atomic<int> totals_{0};
    std::atomic<qint64> shownCount_{0};  // the count the window was last shown
    const qint64 now_ = QDateTime::currentSecsSinceEpoch();
};

TEST_F(ControllerRulesTest, ChallengeLinesCountAndReport) {
    ctl_->handleLogLine(challenge(now_, 3, 1, 0.51234, 120));
    HarvesterTotal t = ctl_->GetTotal();
    EXPECT_EQ(ctl_->State.load(), HarvestsInfo::Farming);
    EXPECT_EQ(t.Plots, 120);
    EXPECT_EQ(t.Eligible, 3);
    EXPECT_EQ(t.Proofs, 1);
    EXPECT_EQ(t.ProofsSum, 1);
    EXPECT_EQ(t.HarvestsCount, 1);
    EXPECT_EQ(t.EligibleCount, 1);
    EXPECT_EQ(t.EligibleSum, 3);
    EXPECT_DOUBLE_EQ(t.HarvestsTimeSum, 0.51234);
    EXPECT_DOUBLE_EQ(t.EligibleTimeSum, 0.51234);
    EXPECT_EQ(t.Timestamp, now_);
    EXPECT_EQ(messages().last(),
              "Total number of farmlands: 120, challenges passed: 3, certificates found: 1, time "
              "spent: 0.512340 seconds");
    // Saved after every live challenge (with the next batch of rows).
    EXPECT_EQ(storedCount(1), 1);

    // No eligible plots: the eligible figures stay.
    ctl_->handleLogLine(challenge(now_, 0, 0, 0.25, 120));
    t = ctl_->GetTotal();
    EXPECT_EQ(t.EligibleSum, 3);
    EXPECT_EQ(t.EligibleCount, 1);
    EXPECT_DOUBLE_EQ(t.EligibleTime, 0.51234);
    EXPECT_DOUBLE_EQ(t.EligibleTimeSum, 0.51234);
    EXPECT_DOUBLE_EQ(t.HarvestsTime, 0.25);
    EXPECT_EQ(t.HarvestsCount, 2);

    // Stamped earlier than the last one (the clock went back an hour) or in
    // the same second: each counts, for where it stands in the log.
    ctl_->handleLogLine(challenge(now_ - 3600, 1, 1, 0.1, 120));
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 3);
    EXPECT_EQ(ctl_->GetTotal().Timestamp, now_ - 3600);
    ctl_->handleLogLine(challenge(now_ - 3600, 1, 1, 0.1, 120));
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 4);
    EXPECT_EQ(totals_.load(), 4);
}

TEST_F(ControllerRulesTest, MessagesWaitWhileBusyOrStoppedButStatisticsDoNot) {
    ctl_->Running = true;
    ctl_->handleLogLine(challenge(now_, 2, 0, 0.3, 50));
    ctl_->Running = false;
    ctl_->State = HarvestsInfo::Stopped;
    ctl_->handleLogLine(
        stampAt(now_) +
        " harvester chia.plotting.plot_tools: WARNING  Directory: /mnt/x does not exist.");
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 1);
    EXPECT_EQ(ctl_->GetTotal().PlotsErr, 1);
}

TEST_F(ControllerRulesTest, PlotAndConnectionLines) {
    const QByteArray s = stampAt(now_);
    ctl_->handleLogLine(s +
                        " harvester chia.plotting.plot_tools: INFO     Loaded a total of 120 plots "
                        "of size 11.87 TiB, in 0.52 seconds");
    EXPECT_EQ(ctl_->GetTotal().Plots, 120);
    EXPECT_DOUBLE_EQ(ctl_->GetTotal().PlotsSize, 11.87);
    EXPECT_EQ(messages().last(),
              "Total number of fields: 120, total size: 11.87TiB, time taken: 0.52 seconds");

    ctl_->handleLogLine(s +
                        " harvester chia.plotting.manager   : WARNING  Not farming plot "
                        "/mnt/a.plot. Size is 0.1 GiB");
    EXPECT_EQ(ctl_->GetTotal().PlotsErr, 1);
    EXPECT_EQ(messages().last(), "Add field error:Not farming plot /mnt/a.plot. Size is 0.1 GiB");

    ctl_->handleLogLine(
        s +
        " harvester chia.plotting.plot_tools: INFO     Searching directories ['/mnt/a'] and ['x']");
    EXPECT_EQ(messages().last(), "Find directory:['/mnt/a'] and ");

    ctl_->handleLogLine(s +
                        " harvester harvester_server        : INFO     Connected with farmer "
                        "PeerInfo(host='10.0.0.5', port=8447)");
    EXPECT_EQ(ctl_->State.load(), HarvestsInfo::Farming);
    EXPECT_EQ(messages().last(), "Connecting to the farm server:10.0.0.5:8447");
    ctl_->handleLogLine(s +
                        " harvester chia.harvester.harvester: INFO     peer disconnected "
                        "PeerInfo(host='10.0.0.5', port=8447)");
    EXPECT_EQ(ctl_->State.load(), HarvestsInfo::Started);
    EXPECT_EQ(messages().last(), "Disconnected farm server:10.0.0.5:8447");
    ctl_->handleLogLine(s +
                        " harvester chia.server.server      : WARNING  Cannot connect to host "
                        "10.0.0.5:8447 ssl:<ssl> [Connect call failed ('10.0.0.5', 8447)]");
    EXPECT_EQ(messages().last(),
              "Failed to connect to farm:Please check whether 10.0.0.5:8447 is connected");

    // A 1.3+ plot refresh sets the plot count; tracebacks and NUL runs change nothing.
    ctl_->handleLogLine(
        s +
        " 2.4.4 harvester chia.plotting.manager   : INFO     _plot_refresh_callback: event done, "
        "loaded 7, "
        "removed 0, processed 7, remaining 0, duration: 0.1 seconds, total plots: 1250");
    EXPECT_EQ(ctl_->GetTotal().Plots, 1250);
    const int before = static_cast<int>(messages().size());
    ctl_->handleLogLine("Traceback (most recent call last):");
    ctl_->handleLogLine(QByteArray(64, '\0'));
    ctl_->handleLogLine("    raise ValueError('eligible for farming')");
    EXPECT_EQ(messages().size(), before);
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 0);
}

TEST_F(ControllerRulesTest, NumbersThatCannotBeSummedNeverStopTheSaving) {
    const QByteArray s = stampAt(now_);
    // Unreadable challenge lines: skipped, nothing counted.
    for (const char* bad : {"Time: nan s", "Time: inf s", "Time: -inf s", "Time: -0.5 s"}) {
        ctl_->handleLogLine(s +
                            " harvester chia.harvester.harvester: INFO     1 plots were "
                            "eligible for farming 5e6f... Found 0 proofs. " +
                            bad + ". Total 9 plots");
    }
    ctl_->handleLogLine(s +
                        " harvester chia.harvester.harvester: INFO     -3 plots were eligible "
                        "for farming 5e6f... Found 0 proofs. Time: 0.1 s. Total 9 plots");
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 0);

    // Counts near the 64-bit limit saturate instead of wrapping.
    const QByteArray big = "9223372036854775000";
    for (int i = 0; i < 2; ++i)
        ctl_->handleLogLine(s + " harvester chia.harvester.harvester: INFO     " + big +
                            " plots were eligible for farming 5e6f... Found " + big +
                            " proofs. Time: 0.1 s. Total 9 plots");
    HarvesterTotal t = ctl_->GetTotal();
    EXPECT_EQ(t.EligibleSum, std::numeric_limits<qint64>::max());
    EXPECT_EQ(t.ProofsSum, std::numeric_limits<qint64>::max());
    // Every save went through, and a normal line afterwards is saved too.
    ctl_->handleLogLine(challenge(now_, 1, 0, 0.2, 9));
    for (const QString& m : messages())
        EXPECT_FALSE(m.startsWith("Error saving harvester info")) << m.toStdString();
    EXPECT_EQ(storedCount(3), 3);
}

TEST_F(ControllerRulesTest, OlderClientLinesAndUnpaddedConnectionLines) {
    const QByteArray s = stampAt(now_);
    // 1.2.4 to 1.2.9 load plots batch by batch.
    for (int i = 0; i < 2; ++i)
        ctl_->handleLogLine(s +
                            " harvester chia.harvester.harvester: INFO     refresh_batch: "
                            "loaded_plots 10, loaded_size 0.99 TiB, removed_plots 0, "
                            "processed_plots 10, remaining_plots 0, duration: 0.12 seconds");
    EXPECT_EQ(ctl_->GetTotal().Plots, 20);
    EXPECT_DOUBLE_EQ(ctl_->GetTotal().PlotsSize, 1.98);

    // Connection lines whatever the logger's padding and the level.
    ctl_->handleLogLine(s +
                        " harvester chia.harvester.harvester: WARNING  Cannot connect to host "
                        "10.0.0.5:8447 ssl:<ssl> [Connect call failed ('10.0.0.5', 8447)]");
    EXPECT_EQ(messages().last(),
              "Failed to connect to farm:Please check whether 10.0.0.5:8447 is connected");
    ctl_->handleLogLine(s +
                        " 2.4.4 harvester chia.harvester.harvester: INFO     Failed to connect "
                        "to PeerInfo(_ip=IPv4Address('10.0.0.5'), _port=8447)");
    EXPECT_EQ(messages().last(), "Connecting to the farm server:10.0.0.5:8447");
}

bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Mappings of this process: each thread left unjoined keeps its stack mapped.
int mappingCount() {
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly)) return -1;
    return static_cast<int>(maps.readAll().count('\n'));
}

TEST_F(ControllerRulesTest, CertificateErrorsKeepAtMostOneTaskAndReapIt) {
    // A certificate service that is not there: every download fails at once.
    int port = 0;
    {
        test::TestHttpServer closed;
        closed.start();
        port = closed.port();
    }
    setCaDown(NewCADown(port));
    item_->setIp("127.0.0.1");
    const QByteArray line = stampAt(now_) +
                            " harvester harvester_server        : INFO     Cannot connect to host "
                            "127.0.0.1:8447 ssl:True [SSLCertVerificationError: (1, '[SSL: "
                            "CERTIFICATE_VERIFY_FAILED] certificate verify failed')]";
    ctl_->handleLogLine(line);
    ASSERT_TRUE(eventually([&] { return ctl_->DownSSLTime.load() == 0; }));
    const int before = mappingCount();
    for (int i = 0; i < 300; ++i) {
        ctl_->handleLogLine(line);
        ASSERT_TRUE(eventually([&] { return ctl_->DownSSLTime.load() == 0; }));
    }
    EXPECT_LT(mappingCount() - before, 40) << "finished CA tasks are not reaped";
    setCaDown(nullptr);
}

TEST_F(ControllerRulesTest, AStopCancelsTheCADownloadThatAStartWaitsFor) {
    // A certificate service that takes the connection and never answers.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    setCaDown(NewCADown(ntohs(a.sin_port)));
    item_->setIp("127.0.0.1");
    ctl_->State = HarvestsInfo::Stopped;

    const auto t0 = std::chrono::steady_clock::now();
    std::thread starter([&] { ctl_->Start(); });  // the CA is missing: fetched first
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctl_->Stop();
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8))
        << "the start waited out the header limit";
    EXPECT_TRUE(messages().join("\n").contains("canceled")) << messages().join("\n").toStdString();
    test::closeSocket(fd);
    setCaDown(nullptr);
}

TEST_F(ControllerRulesTest, ClearingARunningHarvestersLogEmptiesItInPlace) {
    const QString log = item_->GetNetworkPath({"log", "debug.log"});
    writeFile(QDir(homePath()).relativeFilePath(log), challenge(now_, 1, 0, 0.1, 9) + "\n");
    writeFile(QDir(homePath()).relativeFilePath(log + ".1"), "old\n");
    ASSERT_FALSE(ctl_->startEnd());
    ASSERT_TRUE(eventually([&] { return ctl_->GetTotal().HarvestsCount == 1; }));
    const platform::FileIdentity before = platform::fileIdentityOfPath(log);
    ASSERT_FALSE(ctl_->ClearLog(false));
    // The same file, empty; the rotated one gone.
    EXPECT_EQ(platform::fileIdentityOfPath(log), before);
    EXPECT_EQ(QFileInfo(log).size(), 0);
    EXPECT_FALSE(QFileInfo::exists(log + ".1"));
    // The client writes on (appending), and the follower reads on.
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(challenge(now_ + 1, 2, 0, 0.1, 9) + "\n");
    f.close();
    EXPECT_TRUE(eventually([&] { return ctl_->GetTotal().HarvestsCount == 2; }));

    // A stopped harvester's logs are deleted. (Stopped, nothing follows its
    // log: Windows keeps the name of a deleted file until its last handle goes.)
    ctl_->Shutdown();
    ctl_->State = HarvestsInfo::Stopped;
    ASSERT_FALSE(ctl_->ClearLog(false));
    EXPECT_FALSE(QFileInfo::exists(log));
}

TEST_F(ControllerRulesTest, ClientsInheritNoFileOfTheProgram) {
    const QString log = item_->GetNetworkPath({"log", "debug.log"});
    writeFile(QDir(homePath()).relativeFilePath(log), challenge(now_, 1, 0, 0.1, 9) + "\n");
    ASSERT_FALSE(ctl_->startEnd());  // the follower holds the log open
    ASSERT_TRUE(eventually([&] { return ctl_->GetTotal().HarvestsCount == 1; }));
#ifdef _WIN32
    GTEST_SKIP() << "it lists the child's open files from /proc, which Windows does not have";
#endif
    Debug().write("the error log is open too");
    // What a client would inherit: its open files, as it sees them.
    Command ls{"/bin/ls", {"-l", "/proc/self/fd/"}, {}, {}, true};
    auto [out, err] = runOutput(ls);
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_FALSE(QString::fromUtf8(out).contains(homePath())) << out.toStdString();
}

TEST_F(ControllerRulesTest, CatchUpIsSilentThenReportsOnce) {
    ctl_->reOpen = true;
    for (int i = 0; i < 20; ++i)
        ctl_->handleLogLine(challenge(now_ - 600 + i * 9, i % 3, 0, 0.1, 99));
    ctl_->handleLogLine(stampAt(now_ - 300) +
                        " harvester harvester_server        : INFO     Connected with farmer x");
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 20);
    EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, 0);  // nothing saved while catching up
    EXPECT_TRUE(ctl_->reOpen.load());

    // A line of now does not end it: the end of the log does, however old
    // its last line. One save and one summary.
    ctl_->handleLogLine(challenge(now_, 1, 1, 0.2, 99));
    EXPECT_TRUE(ctl_->reOpen.load());
    EXPECT_TRUE(messages().isEmpty());
    ctl_->logEnd();
    EXPECT_FALSE(ctl_->reOpen.load());
    QStringList m = messages();
    ASSERT_EQ(m.size(), 1);
    EXPECT_TRUE(m[0].startsWith("Total number of farmlands: 99")) << m[0].toStdString();
    EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, 21);  // the catch-up's, at once

    // Then lines are live: reported, and saved with the next batch.
    ctl_->handleLogLine(challenge(now_ + 1, 1, 1, 0.2, 99));
    EXPECT_EQ(messages().size(), 2);
    EXPECT_EQ(storedCount(22), 22);
}

// Live rows are written together, within a second; the follower's end writes
// its harvester's last row at once; a clear is never overwritten by figures
// from before it; a failed write is told with the next line.
TEST_F(ControllerRulesTest, LiveFiguresAreWrittenInBatchesAndNeverLostOrResurrected) {
    auto count = [] { return HarvesterTotalOne("chia").HarvestsCount; };
    ctl_->handleLogLine(challenge(now_ - 2, 1, 0, 0.1, 99));
    ctl_->handleLogLine(challenge(now_ - 1, 1, 0, 0.1, 99));
    EXPECT_EQ(storedCount(2), 2);  // the newer row replaced the older one in the queue

    // Stopping the follower writes what is queued, without waiting for the batch.
    ASSERT_FALSE(ctl_->startEnd());
    ctl_->handleLogLine(challenge(now_, 1, 0, 0.1, 99));
    ctl_->Shutdown();
    EXPECT_EQ(count(), 3);

    // Figures queued before a clear do not land after it.
    ctl_->handleLogLine(challenge(now_, 1, 0, 0.1, 99));
    ASSERT_FALSE(ctl_->ClearLog(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(ctl_->GetTotal().HarvestsCount, 0);

    // A write that fails is told once, with the harvester's next line.
    {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    const QString path = Database::instance().path();
    Database::instance().close();
    ctl_->handleLogLine(challenge(now_ + 1, 1, 0, 0.1, 99));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ctl_->handleLogLine(challenge(now_ + 2, 1, 0, 0.1, 99));
    ctl_->handleLogLine(challenge(now_ + 3, 1, 0, 0.1, 99));
    const QStringList m = messages().filter("database is closed");
    EXPECT_EQ(m.size(), 1) << messages().join('|').toStdString();
    ASSERT_FALSE(Database::instance().open(path));
    ctl_->Shutdown();
    EXPECT_EQ(count(), 3);  // the last row, now that it can be written
}

// Catching up on a long log that has no live line yet: the window is shown
// the figures a few times a second, not per line, and the final ones once the
// follower is at the log's end.
TEST_F(ControllerRulesTest, CatchUpShowsItsFiguresSparinglyAndTheLastOnesAtTheEnd) {
    const QString log = item_->GetNetworkPath({"log", "debug.log"});
    QDir().mkpath(QFileInfo(log).absolutePath());
    QByteArray text;
    for (int i = 0; i < 20000; ++i)
        text += challenge(now_ - 86400 + i, 1, 0, 0.1, 99) + "\n";
    {
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    ctl_->reOpen = true;
    ASSERT_FALSE(ctl_->startEnd());
    for (int i = 0; i < 500 && shownCount_.load() < 20000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(shownCount_.load(), 20000);
    EXPECT_LT(totals_.load(), 100);
    // Its last line is a day old, and yet the catch-up ended at the log's end
    // and saved what it counted.
    for (int i = 0; i < 500 && ctl_->reOpen.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ctl_->reOpen.load());
    EXPECT_EQ(HarvesterTotalOne("chia").HarvestsCount, 20000);
}

// Lines read while catching up with a log are history: they never raise an
// alert; the live ones do.
TEST_F(ControllerRulesTest, CatchUpLinesNeverReachTheAlerts) {
    QStringList raised;
    const auto engine = alertsInto(raised);
    ctl_->reOpen = true;
    for (int i = 0; i < 5; ++i)
        ctl_->handleLogLine(challenge(now_ - 100 + i, 1, 0, 12.5, 120));
    ctl_->logEnd();
    EXPECT_TRUE(raised.isEmpty());
    EXPECT_FALSE(ctl_->reOpen.load());
    ctl_->handleLogLine(challenge(now_, 1, 0, 9.3, 120));  // live
    EXPECT_EQ(raised, QStringList({"chia: 1 lookups over 5.0 s in 10 minutes, slowest 9.3 s"}));
    setAlertEngine(nullptr);
}

// Today's client lines reach the figures: plots that cannot be opened are
// plot errors kept by name, proofs dropped by the phase-out are counted
// (caught up or live), and slow lookups of the new plot format raise the
// slow-lookup alert as the old ones do.
TEST_F(ControllerRulesTest, TodaysClientLinesReachTheFiguresAndTheAlerts) {
    QStringList raised;
    const auto engine = alertsInto(raised);
    const QByteArray head = stampAt(now_) + " 2.6.0 harvester ";
    const QByteArray dropped =
        head +
        "chia.harvester.harvester: INFO     Proof dropped due to hard fork phase-out of v1 "
        "plots: /mnt/b/plot-k32-old.plot";
    ctl_->reOpen = true;
    ctl_->handleLogLine(dropped);
    ctl_->logEnd();
    EXPECT_EQ(ctl_->GetTotal().ProofsDropped, 1);  // counted while catching up too

    ctl_->handleLogLine(dropped);
    ctl_->handleLogLine(head +
                        "chia.harvester.harvester: INFO     Proof dropped due to line point "
                        "compression for /mnt/a/c7.plot");
    for (const char* plot :
         {"/mnt/d1/plot-k32-aa.plot", "/mnt/d1/plot-k32-aa.plot", "/mnt/d2/plot-k34-bb.plot2"})
        ctl_->handleLogLine(head + "chia.plotting.manager   : ERROR    Failed to open file " +
                            plot + ". [Errno 5] Input/output error");
    ctl_->handleLogLine(head +
                        "chia.harvester.harvester: WARNING  Looking up partial proofs on "
                        "1a2b3c4dtook: 9.12. This should be below 8 secondsto minimize risk "
                        "of losing rewards.");
    ctl_->handleLogLine(challenge(now_, 1, 0, 0.3, 120));
    const HarvesterTotal t = ctl_->GetTotal();
    EXPECT_EQ(t.ProofsDropped, 2);  // the phase-out's only
    EXPECT_EQ(t.PlotsErr, 3);
    EXPECT_EQ(ctl_->failedPlots(),
              QStringList({"/mnt/d1/plot-k32-aa.plot", "/mnt/d2/plot-k34-bb.plot2"}));
    EXPECT_EQ(raised.filter("lookups over 5.0 s").size(), 1) << raised.join('|').toStdString();
    EXPECT_EQ(storedCount(1), 1);
    EXPECT_EQ(HarvesterTotalOne("chia").ProofsDropped, 2);
    setAlertEngine(nullptr);
}

}  // namespace
}  // namespace pw
