// The farm service against the simulated client and a real store, without
// any window: the countdown and the automatic start, start-all chains and
// stop-all, and the farm's end with runs in flight.
#include "farm/farm.h"
#include "alerts/alert_engine.h"
#include "farm/farm_commands.h"
#include "farm/fork_runs.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"
#include "support/fork_sim.h"
#include "support/http_server.h"
#include "support/update_server.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

namespace pw {
namespace {

// What the farm told its views, in order.
struct Seen {
    // Mutable so that the const readers below can lock it. The farm's tasks append to the lists
    // while the test reads them, so both sides go through this mutex.
    mutable std::mutex mutex;
    QStringList lines;   // "fork: text"
    QStringList states;  // "countdown 10", "running 2/5", "idle"
    // Counted by the farm's tasks, read by the test as they run.
    std::atomic<int> stopAllEnded{0};
    std::atomic<int> scanned{0}, followers{0};
    // Compared before and after the farm closes, to see that nothing more arrives.
    std::atomic<int> totals{0};  // statistics shown

    // Hands out a copy made under the lock, so a caller can search or join it while the farm goes
    // on appending.
    QStringList linesNow() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    QStringList statesNow() const {
        std::lock_guard lock(mutex);
        return states;
    }
    // Counts lines that contain the text, not lines equal to it: a bare message counts over all
    // forks, while "name: message" narrows it to one.
    int count(const QString& text) const { return linesNow().filter(text).size(); }
};

class FarmTest : public test::ForkSimTest {
  protected:
    // The steps return a result that is true on failure, and ASSERT_FALSE ends the test at the
    // first one. The data path is set last, after the store and the harvester configuration are
    // up.
    void SetUp() override {
        ForkSimTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        resetHarvesterTotalCache();
        ASSERT_FALSE(Init());
        ASSERT_FALSE(InitHarvesterCfg());
        ASSERT_FALSE(SetDataPath(dataDir_));
    }
    // The farm goes first, while the server it was built on and seen_, which its views write to,
    // still exist. Left to the members' own order, seen_ would be destroyed before farm_.
    void TearDown() override {
        farm_.reset();
        server_.Shutdown();
        ForkSimTest::TearDown();
    }

    // The first `count` forks of the list, installed, shown and pointed at
    // a simulated farmer; the others hidden.
    QStringList install(int count, const QMap<QString, QString>& scenario = {}) {
        // One simulated farmer serves every installed fork, so all of them get the same port.
        const int port = startFarmer();
        auto [list, err] = HarvesterListGet();
        // EXPECT and not ASSERT, since gtest's fatal checks need a function that returns void.
        EXPECT_FALSE(err);
        // Hides every fork first; the loop then shows its own again by setting checked to 1.
        Database::instance().exec("UPDATE harvester_list SET checked = 0");
        QStringList names;
        for (int i = 0; i < count; ++i) {
            // `count` must not exceed the length of the list: the index is not checked here.
            const QString name = list[i]->Name;
            installFork(name, scenario);
            writeFile("ssl/" + name + "/ca/private_ca.crt", "CA");
            Database::instance().exec(
                "UPDATE harvester_list SET ip = '127.0.0.1', port = ?, checked = 1 WHERE name = ?",
                {qint64(port), name});
            names << name;
        }
        return names;
    }

    Farm& open(bool ticker = false) {
        FarmViews v;
        v.log = [this](const QString& f, const QString& t) {
            std::lock_guard lock(seen_.mutex);
            seen_.lines << f + ": " + t;
        };
        v.runState = [this](const QString& f, bool, const QString& t) {
            std::lock_guard lock(seen_.mutex);
            seen_.lines << f + ": " + t;
        };
        v.startAll = [this](const StartAllState& s) {
            // A view as slow as a busy interface.
            if (s.phase == StartAllState::Phase::Countdown && slowViewMs_ > 0)
                QThread::msleep(slowViewMs_);
            std::lock_guard lock(seen_.mutex);
            switch (s.phase) {
                case StartAllState::Phase::Countdown:
                    seen_.states << QString("countdown %1").arg(s.secondsLeft);
                    break;
                case StartAllState::Phase::Running:
                    seen_.states << QString("running %1/%2").arg(s.done).arg(s.total);
                    break;
                case StartAllState::Phase::Idle:
                    seen_.states << "idle";
                    break;
            }
        };
        v.totals = [this](const HarvesterTotal&) {
            std::lock_guard lock(seen_.mutex);
            ++seen_.totals;
        };
        v.stopAllEnded = [this] {
            std::lock_guard lock(seen_.mutex);
            ++seen_.stopAllEnded;
        };
        v.scanned = [this] {
            std::lock_guard lock(seen_.mutex);
            ++seen_.scanned;
            for (const HarvesterItemPtr& item : server_.harvesterList())
                if (item->checked()) farm_->setShown(item->Name);
        };
        v.followersStarted = [this] {
            std::lock_guard lock(seen_.mutex);
            ++seen_.followers;
        };
        if (forkCheck_) v.forkCheck = forkCheck_;
        if (selfUpdateCheck_) v.selfUpdateCheck = selfUpdateCheck_;
        farm_ = std::make_unique<Farm>(server_, std::move(v));
        EXPECT_FALSE(farm_->open());
        farm_->scanProcesses = [this] { return ownProcessScan(); };
        farm_->startUp(ticker);
        EXPECT_TRUE(waitFor([&] { return seen_.followers == 1; }, 20000));
        return *farm_;
    }

    // One fork update run to its end; its outcome.
    Error runUpdate(const QString& fork, bool allowOlder = false) {
        std::mutex m;
        bool done = false;
        Error got;
        ForkRunViews v;
        v.ended = [&](const Error& e, bool, const QString&) {
            std::lock_guard lock(m);
            got = e;
            done = true;
        };
        static const std::atomic<bool> notClosing{false};
        runForkUpdate(server_, fork, std::move(v), notClosing, allowOlder);
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(m);
                return done;
            },
            60000));
        std::lock_guard lock(m);
        return got;
    }

    // Asks the controllers and not the views, so it checks what the harvesters do independently of
    // what the farm reported. Any state above Stopped counts.
    int started(const QStringList& names) const {
        int n = 0;
        for (const QString& name : names)
            n += server_.controller(name)->State.load() > HarvestsInfo::Stopped;
        return n;
    }

    Server server_;
    std::unique_ptr<Farm> farm_;
    Seen seen_;
    std::atomic<int> slowViewMs_{0};
    std::function<void()> forkCheck_, selfUpdateCheck_;
};

TEST_F(FarmTest, TheCountdownEndsInTheAutomaticStartAndStopAllEndsEveryHarvester) {
    ASSERT_FALSE(SetAutoRun(true));
    const QStringList names = install(4, {{"challenge_ms", "300"}});
    Farm& farm = open();
    EXPECT_FALSE(farm.autoRunDone());
    EXPECT_EQ(seen_.scanned, 1);
    farm.setIntervalScaleMs(10);  // the automatic start's 30 s last 0.3 s here
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    farm.startTicker(t0);
    farm.tick(t0 + 1);
    farm.tick(t0 + 9);
    EXPECT_EQ(seen_.statesNow(), QStringList({"countdown 9", "countdown 1"}));
    EXPECT_EQ(started(names), 0);
    farm.tick(t0 + 10);
    EXPECT_TRUE(farm.autoRunDone());
    ASSERT_TRUE(waitFor([&] { return seen_.count("All started successfully") == 4; }, 60000))
        << seen_.linesNow().join('\n').toStdString();
    ASSERT_TRUE(waitFor([&] { return seen_.statesNow().last() == "idle"; }, 10000));
    const QStringList states = seen_.statesNow();
    EXPECT_TRUE(states.contains("running 1/4") && states.contains("running 4/4"))
        << states.join('|').toStdString();
    for (const QString& n : names)
        EXPECT_EQ(seen_.count(n + ": All started successfully"), 1) << n.toStdString();
    EXPECT_EQ(started(names), 4);
    farm.tick(t0 + 20);  // once done, the countdown never comes back
    EXPECT_EQ(seen_.statesNow().last(), "idle");

    farm.stopAll();
    ASSERT_TRUE(waitFor([&] { return seen_.count("Successfully stop all") == 4; }, 60000));
    ASSERT_TRUE(waitFor([&] { return seen_.stopAllEnded >= 1; }));
    EXPECT_EQ(started(names), 0);
    for (const QString& n : names)
        EXPECT_TRUE(processesUnder(server_.controller(n)->Item->GetExePath()).isEmpty());
}

TEST_F(FarmTest, ACancelledCountdownAndAStopAllDuringAChainStartNothingMore) {
    ASSERT_FALSE(SetAutoRun(true));
    const QStringList names = install(6, {{"challenge_ms", "300"}});
    Farm& farm = open();
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    farm.startTicker(t0);
    // Three seconds into the countdown leaves 10 - 3 = 7.
    farm.tick(t0 + 3);
    // The first call finds a countdown to cancel and says so; the second finds none. The tick at
    // 30 s, well past the end, then starts nothing.
    EXPECT_TRUE(farm.cancelCountdown());
    EXPECT_FALSE(farm.cancelCountdown());
    farm.tick(t0 + 30);
    EXPECT_EQ(seen_.statesNow(), QStringList({"countdown 7", "idle"}));
    EXPECT_EQ(started(names), 0);

    // Three chains, 1 s between a chain's starts: the stop-all comes after
    // the first starts and ends the run.
    farm.setIntervalScaleMs(1000);
    // Six harvesters over three chains make two each, so the second of each chain is still due a
    // second after the first.
    farm.startAll(1);
    ASSERT_TRUE(waitFor([&] { return seen_.count("All started successfully") >= 1; }, 30000));
    farm.stopAll();
    // All three conditions must hold at once: harvesters stopped, the stop-all reported as ended
    // and the start run idle. One alone could be true while a start already under way still
    // finishes.
    ASSERT_TRUE(waitFor(
        [&] {
            return started(names) == 0 && seen_.stopAllEnded >= 1 &&
                   seen_.statesNow().last() == "idle";
        },
        60000))
        << seen_.linesNow().join('\n').toStdString();
    const int startedOnce = seen_.count("All started successfully");
    // Fewer than six starts shows that the stop-all cut the chains short.
    EXPECT_LT(startedOnce, 6);
    QThread::sleep(2);  // longer than the chains' interval: nothing starts again
    EXPECT_EQ(seen_.count("All started successfully"), startedOnce);
    EXPECT_EQ(started(names), 0);
}

// Start-all has one set of rules whoever asks (the button, the command line,
// the automatic start): a request during the countdown cancels it, one
// during a run joins that run, and the run's progress counts on to its end.
TEST_F(FarmTest, StartAllRequestsFromEveryoneMakeOneRun) {
    ASSERT_FALSE(SetAutoRun(true));
    const QStringList names = install(5, {{"challenge_ms", "300"}});
    Farm& farm = open();
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    farm.startTicker(t0);
    farm.tick(t0 + 1);
    EXPECT_EQ(farm.startAllState().phase, StartAllState::Phase::Countdown);
    EXPECT_EQ(farm.startAll(1), Farm::StartAllAnswer::CountdownCancelled);
    EXPECT_TRUE(farm.autoRunDone());
    farm.tick(t0 + 11);  // the automatic start never comes
    QThread::msleep(300);
    EXPECT_EQ(started(names), 0);

    farm.setIntervalScaleMs(300);
    EXPECT_EQ(farm.startAll(1), Farm::StartAllAnswer::Started);
    EXPECT_EQ(farm.startAll(1), Farm::StartAllAnswer::Joined);
    EXPECT_TRUE(farm.startAllBusy());
    ASSERT_TRUE(waitFor([&] { return !farm.startAllBusy(); }, 60000));
    EXPECT_EQ(farm.startAll(1), Farm::StartAllAnswer::Started);  // nothing left: ends at once
    ASSERT_TRUE(waitFor([&] { return !farm.startAllBusy(); }, 10000));
    EXPECT_EQ(started(names), 5);
    for (const QString& n : names)
        EXPECT_EQ(seen_.count(n + ": All started successfully"), 1) << n.toStdString();
    // One run's progress, out of five, never starting over; idle only at its end.
    const QStringList states = seen_.statesNow();
    int last = -1;
    bool ended = false;
    for (const QString& s : states.mid(states.indexOf("countdown 9") + 2)) {
        if (s == "idle") {
            ended = true;
            continue;
        }
        if (ended) break;  // the second, empty run
        ASSERT_TRUE(s.startsWith("running ") && s.endsWith("/5")) << s.toStdString();
        const int done = s.section(' ', 1).section('/', 0, 0).toInt();
        EXPECT_GE(done, last) << states.join('|').toStdString();
        last = done;
    }
    EXPECT_EQ(last, 5) << states.join('|').toStdString();
}

// The interval is between starts: once the last harvester is taken, the run
// ends with its start, not an interval later.
TEST_F(FarmTest, AStartAllEndsWithItsLastStart) {
    const QStringList names = install(1, {{"challenge_ms", "300"}});
    Farm& farm = open();
    farm.setIntervalScaleMs(1000);
    ASSERT_EQ(farm.startAll(60), Farm::StartAllAnswer::Started);
    ASSERT_TRUE(waitFor([&] { return started(names) == 1; }, 30000));
    EXPECT_TRUE(waitFor([&] { return !farm.startAllBusy(); }, 15000))
        << seen_.statesNow().join('|').toStdString();
}

// The fork check may download and install for minutes: it runs beside the
// countdown and the automatic start, never before them.
TEST_F(FarmTest, ASlowForkCheckDoesNotHoldUpTheCountdown) {
    ASSERT_FALSE(SetAutoRun(true));
    install(1, {{"challenge_ms", "300"}});
    std::atomic<bool> release{false}, checking{false};
    forkCheck_ = [&] {
        checking = true;
        while (!release.load())
            QThread::msleep(20);
    };
    Farm& farm = open(true);
    EXPECT_TRUE(waitFor([&] { return seen_.statesNow().contains("countdown 9"); }, 15000))
        << seen_.statesNow().join('|').toStdString();
    EXPECT_TRUE(checking.load());
    release = true;
    farm.close();
}

// One rule for both programs: with autoUpdate off the program never asks for
// its own release, at start or at the half-hourly check.
TEST_F(FarmTest, TheSelfUpdateCheckFollowsAutoUpdate) {
    install(1, {{"challenge_ms", "300"}});
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        ASSERT_FALSE(SetAutoUpdate(on));
        std::atomic<int> asked{0};
        selfUpdateCheck_ = [&] { ++asked; };
        Farm& farm = open();
        const qint64 t0 = QDateTime::currentSecsSinceEpoch();
        farm.startTicker(t0);
        farm.tick(t0 + 1801);
        ASSERT_TRUE(waitFor([&] { return !on || asked.load() == 2; }, 10000));
        QThread::msleep(200);
        EXPECT_EQ(asked.load(), on ? 2 : 0);
        farm_.reset();
    }
}

// A harvester's commands have the same checks whoever asks: the command
// line's start of a harvester whose start is under way is refused with the
// reason (not answered "start success"), as a stop, a restart or a second
// start are; once it has started, a restart runs and a reset empties it.
TEST_F(FarmTest, ABusyHarvesterRefusesEveryoneWithTheReason) {
    const QStringList names = install(1, {{"challenge_ms", "300"}, {"delay_ms.start", "3000"}});
    const QString fork = names[0];
    Farm& farm = open();
    const auto ask = [&](const QString& request) {
        std::mutex m;
        std::optional<std::pair<bool, QString>> got;
        answerControl(farm, "test", request, [&](bool ok, const QString& text) {
            std::lock_guard lock(m);
            got = {ok, text};
        });
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(m);
                return got.has_value();
            },
            60000));
        std::lock_guard lock(m);
        return got.value_or(std::pair{false, QString("no answer")});
    };
    EXPECT_EQ(farm.restartHarvester(fork, false).text(), fork + " is not started");
    EXPECT_FALSE(farm.startHarvester(fork));
    ASSERT_TRUE(waitFor([&] { return server_.controller(fork)->Running.load(); }, 5000));
    const QString busy =
        fork + ": a start, stop or restart is under way; try again when it has ended";
    for (const QString& request : {"start " + fork, "stop " + fork})
        EXPECT_EQ(ask(request), std::pair(false, busy)) << request.toStdString();
    EXPECT_EQ(farm.restartHarvester(fork, false).text(), busy);
    ASSERT_TRUE(waitFor([&] { return seen_.count(fork + ": start success") == 1; }, 30000))
        << seen_.linesNow().join('\n').toStdString();
    EXPECT_EQ(ask("start " + fork), std::pair(false, fork + " is started already"));
    EXPECT_EQ(ask("reset " + fork), std::pair(true, fork + ": Refresh successfully"));
    std::mutex m;
    std::optional<Error> restarted;
    ASSERT_FALSE(farm.restartHarvester(fork, false, [&](const Error& e, const QString&) {
        std::lock_guard lock(m);
        restarted = e;
    }));
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(m);
            return restarted.has_value();
        },
        60000));
    EXPECT_FALSE(*restarted) << restarted->text().toStdString();
    EXPECT_GT(server_.controller(fork)->State.load(), HarvestsInfo::Stopped);
}

// A started harvester whose client cannot open one plot, leaves a copy
// out, finds the same plot twice and no longer farms old-format plots: the
// plot list and `status --plots` say which and why, and the alerts name
// the file and the phase-out.
TEST_F(FarmTest, ThePlotListAndAlertsOfAHarvesterWithBadPlots) {
    const QStringList names = install(1, {{"challenge_ms", "200"},
                                          {"bad_plots", "1"},
                                          {"min_plot_mib", "1024"},
                                          {"phase_out", "1"},
                                          {"phase_out_drop_every", "3"}});
    const QString fork = names[0];
    const auto plot = [&](const QString& dir, const QString& name, qint64 mib) {
        QDir().mkpath(homePath(dir));
        QFile f(homePath(dir + "/" + name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(mib << 20));
        return f.fileName();
    };
    const QString id = QString(60, QChar('0'));
    const QString bad = plot("p1", "plot-k32-2023-05-01-08-30-" + id + "0001.plot", 2048);
    const QString copying = plot("p1", "plot-k32-2023-05-01-08-30-" + id + "0002.plot", 10);
    const QString first = plot("p1", "plot-k32-2023-05-01-08-30-" + id + "0003.plot", 2048);
    const QString second = plot("p2", "plot-k32-2023-05-01-08-30-" + id + "0003.plot", 2048);
    ASSERT_FALSE(
        saveConfigItem("plotPath", QString("[\"%1\",\"%2\"]").arg(homePath("p1"), homePath("p2"))));
    Farm& farm = open();
    ASSERT_FALSE(farm.startHarvester(fork));
    ASSERT_TRUE(waitFor(
        [&] {
            farm.tick(QDateTime::currentSecsSinceEpoch());
            const auto standing = farm.alerts()->standing(fork);
            return standing.size() >= 2;
        },
        30000))
        << seen_.linesNow().join('\n').toStdString();
    QStringList alerts;
    for (const AlertChange& a : farm.alerts()->standing(fork))
        alerts << a.message;
    // The client names the file its own way (Windows: its own separators).
    const QStringList failed = alerts.filter(fork + ": the client cannot open ");
    ASSERT_EQ(failed.size(), 1) << alerts.join('\n').toStdString();
    EXPECT_TRUE(failed[0].endsWith(QFileInfo(bad).fileName())) << failed[0].toStdString();
    EXPECT_EQ(alerts.filter(fork + ": old-format plots are no longer farmed: ").size(), 1)
        << alerts.join('\n').toStdString();

    farm.scanPlots();
    auto [text, err] = plotsStatus(farm, fork);
    ASSERT_FALSE(err);
    const QStringList lines = text.split('\n');
    const auto rowOf = [&](const QString& path) {
        const QStringList rows = lines.filter(path + "  ");
        return rows.isEmpty() ? QString() : rows.first().simplified();
    };
    EXPECT_TRUE(rowOf(bad).startsWith("could not be opened " + bad +
                                      " 32 0.002T Invalid file: bad "
                                      "magic number."))
        << text.toStdString();
    EXPECT_EQ(rowOf(copying), "left out " + copying + " 32 0.000T too small: still being copied?");
    EXPECT_EQ(rowOf(first), "farmed " + first + " 32 0.002T -");
    EXPECT_EQ(rowOf(second), "duplicate " + second + " 32 0.002T the same plot as " + first);
    EXPECT_TRUE(text.contains(homePath("p1"))) << text.toStdString();
    EXPECT_EQ(plotsStatus(farm, "nosuch").error.text(), "unknown fork: nosuch");
    // The files' figures stand in for the size this client's log leaves out.
    EXPECT_EQ(farm.plotHealth()->figures(fork).plots, 4);

#ifndef _WIN32
    // A file going wakes the next tick's scan (the watch), without waiting
    // for the five minutes: p2 is emptied, and one alert names it. (Windows
    // has no folder watch: there the client's refresh line does it.)
    ASSERT_TRUE(QFile::remove(second));
    const auto directoryAlert = [&] {
        for (const AlertChange& a : farm.alerts()->standing())
            if (a.kind == AlertKind::PlotDirectory) return a.message;
        return QString();
    };
    ASSERT_TRUE(waitFor(
        [&] {
            farm.tick(QDateTime::currentSecsSinceEpoch() + 31);  // past the wake's pause
            return !directoryAlert().isEmpty();
        },
        10000));
    EXPECT_TRUE(directoryAlert().startsWith(homePath("p2") + " ("))
        << directoryAlert().toStdString();
    EXPECT_TRUE(directoryAlert().endsWith("): 1 → 0 plots, " + fork))
        << directoryAlert().toStdString();
#endif
}

// A farmer that stops under three harvesters is one message on every
// channel, naming the farmer and the three.
TEST_F(FarmTest, AFarmerStoppedUnderThreeHarvestersIsOneMessageOnEveryChannel) {
    const QStringList names = install(3, {{"challenge_ms", "200"}, {"retry_ms", "200"}});
    test::TestHttpServer receiver;
    std::mutex m;
    std::map<std::string, QStringList> got;
    receiver.http.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        got[req.path] << QString::fromStdString(req.body);
        res.set_content("{}", "application/json");
    });
    receiver.start();
    const QString base = receiver.url("");
    ASSERT_FALSE(saveConfigItem(
        "notifyChannels",
        QString(R"([{"kind": "webhook", "url": "%1/hook"}, {"kind": "ntfy", "apiBase": "%1",
                     "topic": "farm"}, {"kind": "slack", "url": "%1/services/T/B/k"}])")
            .arg(base)));
    // Long enough that only the test's tick raises it: for all three at once.
    ASSERT_FALSE(saveConfigItem("alertFarmerSeconds", "60"));
    Farm& farm = open();
    for (const QString& fork : names)
        ASSERT_FALSE(farm.startHarvester(fork));
    ASSERT_TRUE(waitFor(
        [&] {
            farm.tick(QDateTime::currentSecsSinceEpoch());
            for (const QString& fork : names)
                if (server_.controller(fork)->State.load() != HarvestsInfo::Farming) return false;
            return true;
        },
        30000));
    const int port = server_.controller(names[0])->Item->port();
    stopFarmer();
    // Every harvester has seen its farmer go.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QString& fork : names) {
                QFile log(server_.controller(fork)->Item->GetNetworkPath({"log", "debug.log"}));
                if (!log.open(QIODevice::ReadOnly) ||
                    !log.readAll().contains("Cannot connect to host"))
                    return false;
            }
            return true;
        },
        20000));
    QThread::msleep(1500);  // and its follower has read it
    farm.tick(QDateTime::currentSecsSinceEpoch() + 90);
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(m);
            return got.size() == 3;
        },
        10000));
    QThread::msleep(700);
    std::lock_guard lock(m);
    for (const auto& [path, bodies] : got) {
        // One message of the farmer's loss (whatever else the farm sent).
        const QStringList lost =
            bodies.filter(QString("farmer 127.0.0.1:%1 unreachable: ").arg(port));
        ASSERT_EQ(lost.size(), 1) << path << ": " << bodies.join('\n').toStdString();
        for (const QString& fork : names)
            EXPECT_TRUE(lost[0].contains(fork)) << lost[0].toStdString();
    }
}

// The ticker keeps time: its first tick one second after the start, then at
// whole seconds however long a tick's work takes, so the countdown reads
// 9 … 1 with a view that is slow to show it.
TEST_F(FarmTest, TheCountdownReadsNineToOneWithASlowView) {
    ASSERT_FALSE(SetAutoRun(true));
    install(1, {{"challenge_ms", "300"}});
    slowViewMs_ = 500;
    Farm& farm = open(true);
    ASSERT_TRUE(waitFor([&] { return farm.autoRunDone(); }, 30000));
    QStringList countdown = seen_.statesNow().filter("countdown");
    EXPECT_EQ(countdown, QStringList({"countdown 9", "countdown 8", "countdown 7", "countdown 6",
                                      "countdown 5", "countdown 4", "countdown 3", "countdown 2",
                                      "countdown 1"}));
}

TEST_F(FarmTest, TheFarmEndsPromptlyWithRunsInFlightAndLeavesNoTask) {
    const QStringList names = install(3, {{"challenge_ms", "300"}});
    Farm& farm = open();
    farm.setIntervalScaleMs(1000);
    farm.startAll(60);  // a minute between a chain's starts: the run is in flight
    ASSERT_TRUE(waitFor([&] { return seen_.count("All started successfully") >= 1; }, 30000));
    // Takes both numbers under one lock, so the pair belongs to a single moment and can be
    // compared as a whole.
    const auto heard = [&] {
        std::lock_guard lock(seen_.mutex);
        return std::pair(seen_.totals.load(), seen_.lines.size());
    };
    ASSERT_TRUE(waitFor([&] { return heard().first >= 2; }, 20000));  // its figures come in
    QElapsedTimer clock;
    clock.start();
    // Five seconds against the minute a chain waits: close() has to break off that wait, not sit
    // it out.
    farm.close();
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(farm.closing());
    // The harvesters it started farm on; nothing more is started, and their
    // followers, which outlive the farm, no longer call into it (the window
    // or program that owned it is going).
    const int running = started(names);
    EXPECT_GE(running, 1);
    const auto closedAt = heard();
    QThread::msleep(1000);  // several challenges
    EXPECT_EQ(started(names), running);
    EXPECT_EQ(heard(), closedAt);
}

// A started harvester's client updated end to end: checked, stopped for the
// swap only, started again on the new client; a package damaged after
// signing changes nothing, farms on, and is not offered by itself again.
TEST_F(FarmTest, AForkUpdateRunSwapsTheClientOfAStartedHarvester) {
    const QStringList names = install(2, {{"challenge_ms", "300"}});
    Farm& farm = open();
    test::UpdateServerProcess updates(QStringLiteral(PW_PUBLISH_PATH), homePath());
    ASSERT_TRUE(updates.start());
    ASSERT_TRUE(updates.publishClient(names[0], "1.3.0"));
    ASSERT_TRUE(updates.publishClient(names[1], "1.3.0"));
    QFile damaged(updates.serverRoot() + "/update/blockchain_list/" + names[1] + ".zip");
    ASSERT_TRUE(damaged.open(QIODevice::Append));
    damaged.write("tampered");
    damaged.close();
    // Started straight through the controllers, because the update only needs harvesters that are
    // running.
    for (const QString& n : names)
        ASSERT_FALSE(server_.controller(n)->Start());
    ASSERT_TRUE(waitFor([&] { return started(names) == 2; }, 20000));

    QStringList shown;
    // The damaged package is offered as well: looking for offers compares versions, and the
    // package itself is checked only when the update runs.
    auto [offered, err] = checkForkOffers(
        server_, [&](const QString& f, const QString& installed, const QString& offer) {
            shown << f + " " + installed + " " + offer;
        });
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_EQ(offered, 2);
    EXPECT_TRUE(shown.contains(names[0] + " 1.2.3 1.3.0")) << shown.join('|').toStdString();

    // Filled by the callbacks of one update and read by the test once `done` is set.
    struct Run {
        std::mutex mutex;
        QStringList steps;
        bool done = false;
        Error err;
        QString installed;
    };
    // The callbacks refer to `run`, so it has to outlive the update; waiting for `done` before
    // returning sees to that. Afterwards its fields are read without the lock.
    const auto update = [&](const QString& fork, Run& run) {
        ForkRunViews v;
        v.installing = [&](bool stopping) {
            std::lock_guard lock(run.mutex);
            run.steps << (stopping ? "stopping" : "installing");
        };
        v.starting = [&] {
            std::lock_guard lock(run.mutex);
            run.steps << "starting";
        };
        v.ended = [&](const Error& e, bool, const QString& installed) {
            std::lock_guard lock(run.mutex);
            run.err = e;
            run.installed = installed;
            run.done = true;
        };
        // Stays false, so the update is not told to break off, and is static so that it outlasts
        // any use by the run.
        static const std::atomic<bool> notClosing{false};
        // Begun says only that the run got going; how it went arrives through `ended`.
        EXPECT_EQ(runForkUpdate(server_, fork, std::move(v), notClosing), ForkRunStart::Begun);
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(run.mutex);
                return run.done;
            },
            60000));
    };
    const auto exe = [&](const QString& fork) {
        return server_.controller(fork)->Item->GetExePath();
    };

    Run good;
    update(names[0], good);
    EXPECT_FALSE(good.err) << good.err.text().toStdString();
    EXPECT_EQ(good.installed, "1.3.0");
    // "stopping" and not "installing", because this harvester was running when the swap came.
    EXPECT_EQ(good.steps, QStringList({"stopping", "starting"}));
    // This file comes with the new client, so its presence shows the swap took place; its absence
    // below shows that the other client was left alone.
    EXPECT_TRUE(QFile::exists(exe(names[0]) + "RELEASE"));
    EXPECT_EQ(server_.controller(names[0])->Item->version(), "1.3.0");
    EXPECT_TRUE(server_.controller(names[0])->Item->newVersion().isEmpty());
    EXPECT_TRUE(waitFor(
        [&] { return server_.controller(names[0])->State.load() > HarvestsInfo::Stopped; }, 20000));

    Run bad;
    update(names[1], bad);
    EXPECT_EQ(bad.err.kind(), NetErrorKind::Untrusted) << bad.err.text().toStdString();
    EXPECT_TRUE(bad.steps.isEmpty());  // never stopped: the check comes first
    EXPECT_FALSE(QFile::exists(exe(names[1]) + "RELEASE"));
    EXPECT_EQ(server_.controller(names[1])->State.load() > HarvestsInfo::Stopped, true);
    EXPECT_EQ(refusedRelease(names[1]), "1.3.0");
    // Nothing is left to offer: the first fork already has 1.3.0 and the second refused exactly
    // that version. The callback may be empty.
    auto [again, err2] = checkForkOffers(server_, {});
    ASSERT_FALSE(err2);
    EXPECT_EQ(again, 0);  // the refused release is not pushed by itself again
    (void)farm;
}

// A signed release that does not work once installed (its `version` fails,
// or its harvester cannot start) is rolled back: the old client is put back
// and farms again, the release is not offered by itself again, and an alert
// says why until a later release proves itself.
TEST_F(FarmTest, AClientThatDoesNotProveItselfIsRolledBack) {
    const QStringList names = install(2, {{"challenge_ms", "300"}});
    // A roll-back cut short by the end of the last run (only the old folder
    // is there) is completed at the start, for the client and its CA folder.
    const auto item0 = test::catalogRecord(names[0]);
    const QString client = item0->GetBlockchainPath() + names[0];
    ASSERT_TRUE(QDir().rename(client, client + ".old"));
    writeFile("ssl/" + names[0] + "/ca.old/private_ca.crt", "CA");
    QDir(homePath("ssl/" + names[0] + "/ca")).removeRecursively();
    Farm& farm = open();
    EXPECT_TRUE(QFileInfo(client).isDir());
    EXPECT_FALSE(QFileInfo::exists(client + ".old"));
    EXPECT_TRUE(QFileInfo::exists(homePath("ssl/" + names[0] + "/ca/private_ca.crt")));
    test::UpdateServerProcess updates(QStringLiteral(PW_PUBLISH_PATH), homePath());
    ASSERT_TRUE(updates.start());
    ASSERT_TRUE(updates.publishClient(names[0], "1.3.0", {{"fail.version", "Traceback: broken"}}));
    ASSERT_TRUE(updates.publishClient(names[1], "1.3.0", {{"fail.start", "Error: cannot start"}}));
    for (const QString& n : names)
        ASSERT_FALSE(server_.controller(n)->Start());
    ASSERT_TRUE(waitFor([&] { return started(names) == 2; }, 20000));
    ASSERT_FALSE(checkForkOffers(server_, {}).error);

    const auto rolledBack = [&](const QString& fork) {
        for (const AlertChange& a : farm.alerts()->standing(fork))
            if (a.kind == AlertKind::RolledBack) return alertText(a);
        return QString();
    };
    struct Case {
        QString fork;
        const char* why;
    };
    for (const Case& c : {Case{names[0], "its version command failed"},
                          Case{names[1], "its harvester did not start on it"}}) {
        SCOPED_TRACE(c.fork.toStdString());
        const auto ctl = server_.controller(c.fork);
        const Error err = runUpdate(c.fork);
        EXPECT_TRUE(err.text().startsWith("release 1.3.0 did not prove itself ("))
            << err.text().toStdString();
        EXPECT_TRUE(err.text().contains(c.why)) << err.text().toStdString();
        EXPECT_TRUE(err.text().endsWith("the client 1.2.3 is back in place"))
            << err.text().toStdString();
        // The old client, whole, and farming again.
        EXPECT_FALSE(QFile::exists(ctl->Item->GetExePath() + "RELEASE"));
        EXPECT_FALSE(QFileInfo::exists(ctl->Item->GetBlockchainPath() + c.fork + ".old"));
        EXPECT_EQ(ctl->Item->version(), "1.2.3");
        EXPECT_TRUE(waitFor([&] { return ctl->State.load() > HarvestsInfo::Stopped; }, 20000));
        EXPECT_EQ(refusedRelease(c.fork), "1.3.0");
        EXPECT_TRUE(rolledBack(c.fork).contains("1.3.0")) << rolledBack(c.fork).toStdString();
    }
    auto [again, againErr] = checkForkOffers(server_, {});
    ASSERT_FALSE(againErr);
    EXPECT_EQ(again, 0);  // not pushed by itself again

    // A later release that works: in place, the old client gone, the alert over.
    ASSERT_TRUE(updates.publishClient(names[0], "1.4.0"));
    ASSERT_FALSE(checkForkOffers(server_, {}).error);
    const Error good = runUpdate(names[0]);
    EXPECT_FALSE(good) << good.text().toStdString();
    const auto ctl = server_.controller(names[0]);
    EXPECT_EQ(ctl->Item->version(), "1.4.0");
    EXPECT_FALSE(QFileInfo::exists(ctl->Item->GetBlockchainPath() + names[0] + ".old"));
    EXPECT_TRUE(rolledBack(names[0]).isEmpty());
    EXPECT_TRUE(waitFor([&] { return ctl->State.load() > HarvestsInfo::Stopped; }, 20000));
}

// A mirror offering an older, correctly signed client (chia 1.0.0 where
// 2.4.4 is installed, say) downgrades nothing by itself: the check does not
// count it, a run refuses it, and only a run a person allowed installs it.
TEST_F(FarmTest, AnOlderClientIsNeverInstalledUnlessAllowed) {
    const QStringList names = install(2, {});
    open();
    test::UpdateServerProcess updates(QStringLiteral(PW_PUBLISH_PATH), homePath());
    ASSERT_TRUE(updates.start());
    ASSERT_TRUE(updates.publishClient(names[0], "1.0.0"));  // installed: 1.2.3
    ASSERT_TRUE(updates.publishClient(names[1], "1.2.3rc1"));
    auto [offered, err] = checkForkOffers(server_, {});
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_EQ(offered, 0);
    const auto item = [&](const QString& fork) { return server_.controller(fork)->Item; };
    EXPECT_EQ(item(names[0])->newVersion(), "1.0.0");  // shown, not pushed
    EXPECT_TRUE(olderThanInstalled(*item(names[0])));
    EXPECT_TRUE(olderThanInstalled(*item(names[1])));

    const Error refused = runUpdate(names[0]);
    EXPECT_EQ(refused.text(),
              "1.0.0 is older than the installed 1.2.3: it is not installed by itself");
    EXPECT_FALSE(QFile::exists(item(names[0])->GetExePath() + "RELEASE"));
    EXPECT_EQ(item(names[0])->version(), "1.2.3");
    const Error allowed = runUpdate(names[0], true);
    EXPECT_FALSE(allowed) << allowed.text().toStdString();
    EXPECT_EQ(item(names[0])->version(), "1.0.0");
}

// The program starts on a damaged store: it farms all the same. The file
// goes aside whole, a standing alert says what happened and where the file
// is, and the automatic start starts the installed harvesters, each with the
// farmer its client's own file names.
TEST_F(FarmTest, ADamagedStoreAtStartLeavesTheHarvestersFarmingWithAnAlert) {
    const QStringList names = install(2, {{"challenge_ms", "300"}});
    {
        // The program before: a harvester started (its client's file now
        // names the farmer) and stopped, then the program ends.
        Server before;
        ASSERT_FALSE(before.build({}, {}));
        ASSERT_FALSE(before.controller(names[0])->Start());
        ASSERT_GT(before.controller(names[0])->State.load(), HarvestsInfo::Stopped);
        ASSERT_FALSE(before.controller(names[0])->Stop());
        before.Shutdown();
    }
    const QString store = Database::instance().path();
    Database::instance().close();
    QFile::remove(store + "-wal");
    QFile::remove(store + "-shm");
    const QByteArray garbage(8192, 'x');
    {
        QFile f(store);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(garbage);
    }
    resetHarvesterTotalCache();
    Farm& farm = open();

    const std::vector<AlertChange> standing = farm.alerts()->standing();
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].kind, AlertKind::StoreFailed);
    const QStringList moved =
        QDir(QFileInfo(store).absolutePath()).entryList({"harvester.db.damaged-*"}, QDir::Files);
    ASSERT_EQ(moved.size(), 1);
    EXPECT_TRUE(standing[0].message.contains(moved[0])) << standing[0].message.toStdString();
    QFile kept(QFileInfo(store).absolutePath() + "/" + moved[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    EXPECT_EQ(seen_.count(standing[0].message), 1);  // in the log box too

    const auto first = server_.controller(names[0]);
    EXPECT_EQ(first->Item->ip(), "127.0.0.1");
    farm.setIntervalScaleMs(10);
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    farm.startTicker(t0);
    farm.tick(t0);
    farm.tick(t0 + 10);
    EXPECT_TRUE(waitFor([&] { return started(names) == 2; }, 60000))
        << seen_.linesNow().join('\n').toStdString();
    // Farming, and counted (in the new store).
    EXPECT_TRUE(waitFor([&] { return first->GetTotal().HarvestsCount > 0; }, 20000));
    farm.stopAll();
    ASSERT_TRUE(waitFor([&] { return started(names) == 0; }, 60000));
}

// The metrics address: with or without a port (then the program's own),
// both families, and what is no address at all.
TEST(MetricsListenTest, AddressesWithAndWithoutAPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        quint16 port;
    };
    const Case cases[] = {
        {"127.0.0.1:9100", true, "127.0.0.1", 9100},
        {"127.0.0.1", true, "127.0.0.1", kMetricsPort},
        {"[::]:9100", true, "", 9100},
        {"[::]", true, "", kMetricsPort},
        {"::", true, "", kMetricsPort},
        {"0.0.0.0", true, "", kMetricsPort},
        {"::1", true, "::1", kMetricsPort},
        {"[fd00::5]:80", true, "fd00::5", 80},
        {" 10.0.0.5:0 ", true, "10.0.0.5", 0},
        {"not an address", false, "", 0},
        {"farm1:9100", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},
        {"127.0.0.1:9100/metrics", false, "", 0},
        {"user@127.0.0.1:9100", false, "", 0},
    };
    for (const Case& c : cases) {
        const ListenAddress a = parseListenAddress(QString::fromLatin1(c.text), kMetricsPort);
        EXPECT_EQ(a.ok, c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.host, QString::fromLatin1(c.host)) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace pw
