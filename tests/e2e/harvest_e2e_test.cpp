// The harvester lifecycle against the simulated fork client: real processes,
// real logs, a real farmer socket, a real database.
#include "client/command.h"
#include "client/fork_client.h"
#include "client/process_control.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "net/zip_pack.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/ca_service_process.h"
#include "support/fork_sim.h"
#include "support/http_server.h"
#include "update/ca_down.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

using namespace std::chrono_literals;

// Gives each test a program home with a simulated farmer port, registries whose messages are
// recorded, and helpers to search those messages. A test usually calls newServer, then prepare,
// then startNow, and checks the outcome through the controller's state, the message list and the
// saved totals. Messages can arrive from other threads, so every access to messages_ goes through
// mutex_.
class HarvestE2ETest : public test::ForkSimTest {
  protected:
    void SetUp() override {
        ForkSimTest::SetUp();
        setApplicationName("plotWarden");
        // The tests compare whole message texts, so the language has to be fixed before any
        // registry speaks.
        ChangeLang(kLangEnglish);
        // Totals are checked against small thresholds such as HarvestsCount >= 2, so counts cached
        // by an earlier test in the same process would satisfy them too soon.
        resetHarvesterTotalCache();
        ASSERT_FALSE(GetHarvesterCfg());
        updateHarvesterCfg([&](HarvesterCfg& c) { c.DataPath = dataDir_; });
        farmerPort_ = startFarmer();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to hand port
        // 0 to a controller.
        ASSERT_GT(farmerPort_, 0);
    }

    void TearDown() override {
        servers_.clear();  // controllers stop following; the processes are ended below
        ForkSimTest::TearDown();
    }

    // A registry as the program builds it, recording its messages.
    Server& newServer() {
        // Each registry sits behind its own unique_ptr, so the returned reference stays valid when
        // a later call makes the vector grow.
        servers_.push_back(std::make_unique<Server>());
        Server& s = *servers_.back();
        EXPECT_FALSE(s.build(
            [this](const QString& name, const QString& text) {
                // The callback runs on whichever thread reports, while the test thread may be
                // reading the list.
                std::lock_guard lock(mutex_);
                messages_ << name + ": " + text;
            },
            nullptr));
        return s;
    }

    // Installs the client, gives the fork its farmer and a CA folder.
    std::shared_ptr<HarvestsInfo> prepare(Server& s, const QString& fork,
                                          QMap<QString, QString> scenario = {}) {
        // Fills in a default only where the test gave no value: a scenario with challenge_ms "40"
        // keeps 40, an empty one gets "200".
        scenario.insert("challenge_ms", scenario.value("challenge_ms", "200"));
        scenario.insert("retry_ms", scenario.value("retry_ms", "200"));
        installFork(fork, scenario);
        // The content differs from the "FARM CA" of the certificate tests, which is how they tell
        // a fetched CA from the one laid down here.
        writeFile("ssl/" + fork + "/ca/private_ca.crt", "CA");
        auto c = s.controller(fork);
        c->Item->setIp("127.0.0.1");
        c->Item->setPort(farmerPort_);
        c->setFollowerTiming(5, 50);
        return c;
    }

    // A deep copy: the recording thread keeps appending to the original.
    QStringList messages() {
        std::lock_guard lock(mutex_);
        QStringList copy;
        // Building from pointer and length allocates a new buffer; a plain QString copy would only
        // share the old one by reference count.
        for (const QString& m : messages_)
            copy << QString(m.constData(), m.size());
        return copy;
    }
    void clearMessages() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    // Matches a whole entry, not a part of it, and gives the first position or -1 when absent. The
    // list only grows between calls to clearMessages, so positions from separate calls can be
    // compared to check order.
    int indexOf(const QString& text) { return static_cast<int>(messages().indexOf(text)); }

    int farmerPort_ = 0;
    // Declared before mutex_ and messages_, so it would be destroyed after them. The registries'
    // callback uses both, which is why TearDown has to empty this vector itself rather than leave
    // it to the destructor.
    std::vector<std::unique_ptr<Server>> servers_;
    std::mutex mutex_;
    QStringList messages_;
};

// Relies on the callback having run before StartHarvester returns. It writes to a local by
// reference, so a later call would touch a dead variable, and the caller would already have taken
// the empty Error for success.
Error startNow(Server& s, const QString& name) {
    Error result;
    s.StartHarvester(name, [&](const Error& e) { result = e; });
    return result;
}

// Needs a callback that has finished by the time StopHarvester returns, just as startNow does.
Error stopNow(Server& s, const QString& name) {
    Error result;
    s.StopHarvester(name, [&](const Error& e) { result = e; });
    return result;
}

TEST_F(HarvestE2ETest, StartFarmAndStop) {
    Server& s = newServer();
    auto flax = prepare(s, "flax");
    const Error err = startNow(s, "flax");
    ASSERT_FALSE(err) << err.text().toStdString() << messages().join("\n").toStdString();
    // At least Started rather than equal to it, because the follower may already have moved the
    // state on to Farming.
    EXPECT_GE(flax->State.load(), HarvestsInfo::Started);
    const QString port = QString::number(farmerPort_);
    for (const QString& m :
         {QString("flax: starting..."), QString("flax: Initializing..."),
          QString("flax: Initialization successful"), QString("flax: Query directory..."),
          QString("flax: Setting the certificate..."),
          "flax: Set farm server IP(127.0.0.1:" + port + ")...",
          QString("flax: Starting Harvester...")})
        EXPECT_GE(indexOf(m), 0) << m.toStdString() << "\n" << messages().join("\n").toStdString();
    EXPECT_LT(indexOf("flax: starting..."), indexOf("flax: Initializing..."));

    // Farming: the farmer connection and challenges arrive; statistics are saved.
    ASSERT_TRUE(waitFor([&] { return HarvesterTotalOne("flax").HarvestsCount >= 2; }, 15000))
        << messages().join("\n").toStdString();
    EXPECT_EQ(flax->State.load(), HarvestsInfo::Farming);
    EXPECT_GE(indexOf("flax: Connecting to the farm server:127.0.0.1:" + port), 0);
    QFile config(flax->Item->GetNetworkPath({"config", "config.yaml"}));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_TRUE(config.readAll().contains("127.0.0.1"));

    // Stop: the client's stop, the follower ended, every process of the fork's folder ended.
    ASSERT_FALSE(stopNow(s, "flax"));
    EXPECT_EQ(flax->State.load(), HarvestsInfo::Stopped);
    EXPECT_FALSE(flax->isFollowing());
    // Polled rather than checked once, since an ended process can stay in the process list for a
    // moment.
    EXPECT_TRUE(waitFor([&] { return processesUnder(flax->Item->GetExePath()).isEmpty(); }));
    EXPECT_GE(indexOf("flax: Terminate 1 remaining processes"), 0)
        << messages().join("\n").toStdString();
    // Stopping again does nothing.
    clearMessages();
    EXPECT_FALSE(stopNow(s, "flax"));
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(HarvestE2ETest, PlotDirectoriesAreBroughtInLine) {
    Server& s = newServer();
    auto chia = prepare(s, "chia");
    for (const char* d : {"plots/a", "plots/b", "plots/old"})
        QDir().mkpath(homePath(d));
    // The client is set up by hand here because its plot list must hold entries before the start
    // under test, which would otherwise be the first to run init.
    ASSERT_FALSE(runStatus(CommandExecEnv(*chia->Item, {"init"})));
    for (const char* d : {"plots/a", "plots/old"})
        ASSERT_FALSE(runStatus(CommandExecEnv(*chia->Item, {"plots", "add", "-d", homePath(d)})));
    // The client now knows a and old, while the settings ask for a and b. The start therefore has
    // to remove old, add b and leave a alone.
    updateHarvesterCfg([&](HarvesterCfg& c) {
        c.PlotPath = {homePath("plots/a"), homePath("plots/b")};
    });

    ASSERT_FALSE(startNow(s, "chia")) << messages().join("\n").toStdString();
    const int removed =
        indexOf("chia: Remove plot directory " + homePath("plots/old") + " successfully");
    const int added = indexOf("chia: Add plot directory " + homePath("plots/b") + " successfully");
    EXPECT_GE(removed, 0) << messages().join("\n").toStdString();
    // With removed at 0 or more, this also proves that the add message exists, as a missing one
    // would give -1.
    EXPECT_GT(added, removed);
    EXPECT_EQ(GetPlotsDir(*chia->Item).value,
              QStringList({homePath("plots/a"), homePath("plots/b")}));
}

TEST_F(HarvestE2ETest, StartsThatCannotHappen) {
    Server& s = newServer();
    auto flax = prepare(s, "flax", {{"start.result", "daemon-failed"}});
    const Error err = startNow(s, "flax");
    EXPECT_EQ(err.text(), " error");
    EXPECT_EQ(flax->State.load(), HarvestsInfo::Stopped);
    EXPECT_FALSE(flax->Running.load());
    EXPECT_GE(indexOf("flax: Failed to create the flax daemon"), 0)
        << messages().join("\n").toStdString();
    EXPECT_TRUE(processesUnder(flax->Item->GetExePath()).isEmpty());

    // No client installed: the start fails before any client command.
    writeFile("ssl/chives/ca/private_ca.crt", "CA");
    const Error missing = startNow(s, "chives");
    EXPECT_EQ(missing.text(), "Please download the fork first: ");
    EXPECT_EQ(indexOf("chives: Initializing..."), -1);
}

TEST_F(HarvestE2ETest, TwoStartsAtOnceRunOneSequence) {
    Server& s = newServer();
    prepare(s, "flax");
    // Both results are dropped, as either thread may win. The message counts decide: 2 would mean
    // that both calls ran the whole sequence.
    std::thread a([&] { startNow(s, "flax"); });
    std::thread b([&] { startNow(s, "flax"); });
    a.join();
    b.join();
    EXPECT_EQ(messages().count("flax: starting..."), 1);
    EXPECT_EQ(messages().count("flax: Initializing..."), 1);
}

TEST_F(HarvestE2ETest, ANewRegistryFindsTheRunningHarvesterAndCatchesUp) {
    {
        // The inner block releases the controller's shared_ptr before servers_ is cleared; held
        // any longer, it would keep the controller alive past its registry.
        Server& first = newServer();
        auto flax = prepare(first, "flax");
        ASSERT_FALSE(startNow(first, "flax"));
        ASSERT_TRUE(waitFor([&] { return HarvesterTotalOne("flax").HarvestsCount >= 3; }, 15000));
    }
    servers_.clear();  // the program closes; the harvester keeps running
    // Read once no registry follows the log, so the number stands still. If it is 3, the check at
    // the end needs 4 or more.
    const qint64 counted = HarvesterTotalOne("flax").HarvestsCount;
    std::this_thread::sleep_for(1s);  // more challenges while nobody follows
    clearMessages();

    Server& second = newServer();
    // Takes the place of a start: the running process is found by the scan, which sets the state
    // to Started and marks the log for catching up through reOpen.
    second.applyProcessScan(ownProcessScan());
    auto flax = second.controller("flax");
    EXPECT_EQ(flax->State.load(), HarvestsInfo::Started);
    EXPECT_TRUE(flax->reOpen.load());
    EXPECT_EQ(flax->Item->version(), "1.2.3");
    // Set before StartLogProcessList, which begins the following.
    flax->setFollowerTiming(5, 50);
    second.StartLogProcessList();
    // reOpen turning false marks the end of the catching up. The messages were cleared before this
    // registry was built, so the first entry afterwards is its own.
    ASSERT_TRUE(waitFor([&] { return !flax->reOpen.load(); }, 15000));
    ASSERT_TRUE(waitFor([&] { return !messages().isEmpty(); }));
    // Silent while catching up, then one summary.
    EXPECT_TRUE(messages().first().startsWith("flax: Total number of farmlands:"))
        << messages().join("\n").toStdString();
    EXPECT_GT(flax->GetTotal().HarvestsCount, counted);
}

TEST_F(HarvestE2ETest, ARotatedLogLosesNoChallenge) {
    Server& s = newServer();
    auto flax = prepare(s, "flax", {{"challenge_ms", "40"}, {"rotate_bytes", "3000"}});
    flax->setFollowerTiming(0, 20);
    ASSERT_FALSE(startNow(s, "flax"));
    std::this_thread::sleep_for(3s);
    // The client stops its harvester; the follower goes on reading.
    ASSERT_FALSE(runOutput(CommandExecEnv(*flax->Item, {"stop", "harvester"})).error);
    // The expected number is counted from the log files themselves, the current one and the
    // rotated ones. This needs the harvester stopped first, or lines written during the count
    // would make it too low.
    int written = 0;
    QDirIterator logs(flax->Item->GetNetworkPath({"log"}), {"debug.log*"}, QDir::Files);
    int files = 0;
    while (logs.hasNext()) {
        QFile f(logs.next());
        ++files;
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        written += static_cast<int>(f.readAll().count("eligible for farming"));
    }
    // Three to seven files must remain. Fewer would mean that rotation was hardly exercised; the
    // upper bound guards the count, since a deleted file would take its lines out of written.
    ASSERT_GT(files, 2);  // it did rotate
    ASSERT_LT(files, 8);  // and kept every file
    // Equality catches both errors: a skipped line leaves the total short, and a line read twice
    // pushes it past written, so that the wait runs out.
    EXPECT_TRUE(waitFor([&] { return flax->GetTotal().HarvestsCount == written; }, 5000))
        << flax->GetTotal().HarvestsCount << " of " << written;
}

TEST_F(HarvestE2ETest, ACertificateErrorFetchesTheCAOnceAndRestarts) {
    writeFile("ca-src/ca/private_ca.crt", "FARM CA");
    // Packed as the farm's certificate service packs it.
    ASSERT_FALSE(
        packFolder(homePath("ca-src/ca"), "ca", kDefaultArchivePassword, homePath("ca.zip")));
    QFile zip(homePath("ca.zip"));
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    const std::string archive = zip.readAll().toStdString();

    // Captured by reference in the handler below and filled in only once the controller exists. It
    // must be set before the start, because the fetch that reads it can come at any time after
    // that.
    QString scenarioFile;
    test::TestHttpServer service;  // after what its handler uses, so it stops first
    service.http.Get("/ssl", [&](const httplib::Request& req, httplib::Response& res) {
        // The drop request gets an empty answer and leaves the scenario alone, but it still counts
        // among the recorded requests.
        if (req.has_param("remove")) return;
        // The farm's CA makes the certificate errors go away.
        QFile::remove(scenarioFile);
        res.set_content(archive, "application/zip");
    });
    service.start();
    // Written after the service has started, when its port is known, and before the harvester
    // start that may need it.
    updateHarvesterCfg([&](HarvesterCfg& c) {
        c.HttpPort = service.port();
        c.ArchivePassword = kDefaultArchivePassword;
    });

    Server& s = newServer();
    auto flax = prepare(s, "flax", {{"cert_error", "1"}});
    scenarioFile = flax->Item->GetExePath() + "fork-sim.scenario";
    ASSERT_FALSE(startNow(s, "flax"));
    ASSERT_TRUE(waitFor([&] { return indexOf("flax: Successfully sync certificate") >= 0; }, 20000))
        << messages().join("\n").toStdString();
    // One snapshot serves all the checks below, so positions and counts refer to the same list.
    // The search for the stop runs backwards from the sync message, so a stop after it would not
    // count.
    const QStringList m = messages();
    const int synced = static_cast<int>(m.indexOf("flax: Successfully sync certificate"));
    // Stopped and started again before the report.
    EXPECT_GE(m.lastIndexOf("flax: stopping...", synced), 0) << m.join("\n").toStdString();
    // One start is the test's own, the other the restart after the new CA.
    EXPECT_EQ(m.count("flax: starting..."), 2);
    EXPECT_TRUE(m.join("\n").contains("Certificate error, please stop before copying"));
    EXPECT_EQ(service.requests().filter("remove").size(), 1);
    EXPECT_EQ(service.requests().size(), 2);  // one fetch, one drop
    QFile ca(flax->Item->GetSSLPath() + "ca/private_ca.crt");
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    EXPECT_EQ(ca.readAll(), "FARM CA");
    EXPECT_GE(flax->State.load(), HarvestsInfo::Started);
    EXPECT_EQ(flax->DownSSLTime.load(), 0);
}

// The same recovery against the certificate service a farmer runs: the
// farmer accepts only its own CA, which the harvester fetches and installs.
TEST_F(HarvestE2ETest, ACertificateErrorIsCuredByTheFarmsCertificateService) {
    HarvesterItemPtr farmerSide = test::catalogRecord("flax");
    PathContext farm = PathContext::current();
    farm.dataPath = homePath("farmer");
    writeFile(QDir(homePath())
                  .relativeFilePath(
                      farmerSide->GetNetworkPath({"config", "ssl", "ca", "private_ca.crt"}, farm)),
              "FARM CA\n");
    test::CaServiceProcess service;
    ASSERT_TRUE(service.start({"--data-dir", homePath("farmer")}));
    updateHarvesterCfg([&](HarvesterCfg& c) { c.HttpPort = service.port(); });

    Server& s = newServer();
    auto flax = prepare(s, "flax", {{"farm_ca", "FARM CA"}});
    ASSERT_FALSE(startNow(s, "flax"));
    ASSERT_TRUE(waitFor([&] { return indexOf("flax: Successfully sync certificate") >= 0; }, 20000))
        << messages().join("\n").toStdString() << service.output().toStdString();
    // Farming with the farm's CA installed; the service served it once and dropped it.
    ASSERT_TRUE(waitFor([&] { return flax->State.load() == HarvestsInfo::Farming; }, 60000))
        << messages().join("\n").toStdString();
    QFile ca(flax->Item->GetSSLPath() + "ca/private_ca.crt");
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    EXPECT_EQ(ca.readAll(), "FARM CA\n");
    EXPECT_EQ(service.stop(), 0);
    const QStringList log = service.output().split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(log.filter("GET /ssl?name=flax 200").size(), 1) << log.join("\n").toStdString();
    EXPECT_EQ(log.filter("GET /ssl?name=flax&remove=1 200").size(), 1);
}

}  // namespace
}  // namespace pw
