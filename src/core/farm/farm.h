#pragma once

#include "alerts/alert_engine.h"
#include "common/call_gate.h"
#include "common/error.h"
#include "common/task_group.h"
#include "farm/farm_metrics.h"
#include "farm/first_start.h"
#include "farm/fork_resources.h"
#include "harvest/server.h"
#include "notify/notifier.h"
#include "plots/plot_health.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace pw {

// What the start-all command is doing, as its button shows it.
struct StartAllState {
    enum class Phase { Idle, Countdown, Running };
    Phase phase = Phase::Idle;
    qint64 secondsLeft = 0;  // Countdown: to the automatic start
    int done = 0;            // Running: harvesters taken so far
    int total = 0;           // Running: harvesters to start in all
};

// The farm at a glance, as the main window's summary row and the headless
// program's status header show it.
struct FarmSummary {
    int shown = 0, farming = 0, connected = 0;
    qint64 plots = 0;
    double tib = 0;  // plot size over every fork (the log's figure, else the files')
    qint64 proofsToday = 0;
    qint64 slowToday = 0;  // lookups over the slow-lookup limit since local midnight
    int alerts = 0;        // standing incidents (harvesters sharing a lost farmer count once)
    int troubledDirectories = 0;
};
// One line of it in the user's language.
QString farmSummaryText(const FarmSummary& summary);

// What the farm tells its views (the main window, the headless program).
// Any task may call these, never under a lock of the farm's; those of the
// start-up sequence are waited for.
struct FarmViews {
    std::function<void(const QString& fork, const QString& text)> log;
    std::function<void(const HarvesterTotal&)> totals;
    // A command's start or stop of the harvester ended: running now or not,
    // and the log line that says how it went.
    std::function<void(const QString& fork, bool running, const QString& text)> runState;
    // A start or stop of the harvester has begun, whoever asked for it: its
    // controls wait for runState.
    std::function<void(const QString& fork)> busy;
    // A farming harvester's statistics are recent, or have gone stale.
    std::function<void(const QString& fork, bool recent)> activity;
    std::function<void(const StartAllState&)> startAll;
    // One stop-all chain found nothing more to stop.
    std::function<void()> stopAllEnded;
    std::function<void(const AlertChange&)> alert;

    // Start-up: the settings are read (the registry is built next); the
    // process scan is done (the views show the harvesters); the followers
    // of the running harvesters are started.
    std::function<void()> settingsLoaded;
    std::function<void()> scanned;
    std::function<void()> followersStarted;
    // The program and fork update checks, at start-up and every half hour.
    std::function<void()> selfUpdateCheck;
    std::function<void()> forkCheck;
};

// The farm of one home: the start-up sequence, the once-a-second ticker
// (automatic start, activity, alerts, the half-hourly checks), start-all and
// stop-all chains, single starts and stops, clearing logs and statistics.
// It owns its tasks; the harvesters it started run on after it has gone.
class Farm {
  public:
    Farm(Server& registry, FarmViews views);
    ~Farm();
    Farm(const Farm&) = delete;
    Farm& operator=(const Farm&) = delete;

    // Reads the settings, builds the registry and starts the alerts; an
    // error means the program cannot run.
    Error open();
    // The start-up task: the process scan, the views, the self-update check,
    // the followers, the fork check, then (when `ticker`) a tick every second
    // until close().
    void startUp(bool ticker = true);
    // Ends every task of the farm (the harvesters keep running); no view is
    // called afterwards, and the harvesters' followers and the alert engine,
    // which outlive the farm, no longer reach it.
    void close();
    // The program's end, one way for both programs, within `grace`: nothing
    // new starts and no view is called any more; the tasks get until then
    // (a client command under way is left to finish on its own: the harvester
    // is the client's, not ours); the farmer addresses of the registry are
    // saved. Statistics in flight are not waited for: every follower resumes
    // from the log position it saved last. True when every task ended; when
    // not, the process must end at once (platform::endProcessNow), since
    // those tasks still use the farm.
    bool shutDown(std::chrono::milliseconds grace = kShutdownGrace);
    static constexpr std::chrono::milliseconds kShutdownGrace{1500};
    bool closing() const { return closing_.load(); }
    const std::atomic<bool>& closingFlag() const { return closing_; }

    // One tick at Unix time `t`; the ticker's clocks start at `start`.
    void tick(qint64 t);
    void startTicker(qint64 start);

    // The harvesters stop-all may take: those shown since the start.
    void setShown(const QString& fork);
    bool shown(const QString& fork) const;

    // Starts or stops one harvester; the outcome is a log line and runState,
    // and `done` gets it too. The same checks whoever asks (a tile, the
    // command line): a refusal (unknown fork, no client, a start or stop
    // under way, already started, not started, the farm ending) is returned
    // at once, and nothing begins.
    using Done = std::function<void(const Error& err, const QString& text)>;
    Error startHarvester(const QString& fork, Done done = {});
    Error stopHarvester(const QString& fork, Done done = {});
    // Restarts a started harvester for new settings (the farmer configured
    // first when `configureFarmer`), under the busy rule of starts and stops.
    Error restartHarvester(const QString& fork, bool configureFarmer, Done done = {});
    // Empties one harvester's log and statistics ("reset").
    Error resetHarvester(const QString& fork, Done done = {});
    // Cancels the countdown to the automatic start; false when none ran.
    bool cancelCountdown();
    // The interval of a start-all asked for on the command line, in seconds.
    static constexpr int kCommandInterval = 10;
    // What became of a start-all request.
    enum class StartAllAnswer {
        Started,             // a run began
        Joined,              // a run was under way: the request joins it
        CountdownCancelled,  // the countdown to the automatic start ran: it is cancelled
        Closing,             // the farm is ending
    };
    // Starts every shown, stopped harvester in three chains, `interval`
    // seconds between the starts of a chain; returns at once. Whoever asks
    // (a button, the command line, the automatic start) gets the same rules.
    StartAllAnswer startAll(int intervalSeconds);
    // The first shown harvester (in display order) that runs; empty when none.
    QString firstRunningHarvester() const;
    // The start-all's phase now, as its views show it.
    StartAllState startAllState() const;
    // True while the countdown or a start-all run is under way.
    bool startAllBusy() const { return startAllState().phase != StartAllState::Phase::Idle; }
    // Stops every started harvester that is shown, in eleven chains; a
    // countdown or start-all run ends with it.
    void stopAll();
    // Empties every fork's log (and the statistics, `withStatistics`);
    // `done` gets the outcome on the farm's task.
    void clearLogs(bool withStatistics, std::function<void(const Error&)> done);

    bool autoRunDone() const { return autoRun_.load(); }
    void setAutoRunDone(bool done) { autoRun_ = done; }
    // How long a chain waits between starts, in milliseconds per second of
    // interval (tests shorten it).
    void setIntervalScaleMs(int ms) { intervalScaleMs_ = ms; }

    AlertEngine* alerts() const { return alerts_.get(); }
    // The plot directories of the shown forks (null before open()).
    PlotHealth* plotHealth() const { return plotHealth_.get(); }
    // What each harvester's processes use, sampled every minute.
    const ForkResources& resources() const { return resources_; }
    // The farmer's notification channels (null before open()).
    std::shared_ptr<Notifier> notifier() const;
    // Reads the notification settings again (after the window saved them):
    // the old channels' thread ends, what waits stays in the outbox.
    void restartNotifier();
    // The farm at a glance now (today's figures from the store, refreshed
    // with the process samples, every minute).
    FarmSummary summary() const;
    // How far a new farmer has come (the first start's guidance).
    FirstStartSteps firstStartSteps() const;
    // One plot scan and one sample of the processes now, on the caller's
    // thread (the ticker runs them on the farm's tasks).
    void scanPlots();
    void sampleResources();
    FarmMetrics& metrics() const { return metrics_; }
    // The port of the /metrics endpoint (0: off, as the settings have it).
    quint16 metricsPort() const { return endpoint_ ? endpoint_->port() : 0; }
    Server& registry() const { return server_; }

    // The process scan of the start-up (tests limit it to their own processes).
    std::function<ForkProcessScan()> scanProcesses = [] {
        return GetProcessNameListByPath(QStringLiteral("blockchain"));
    };

  private:
    void spawn(std::function<void()> task);
    void report(const StartAllState& state) const;
    void ended(const QString& fork, bool running, const QString& text) const;
    void began(const QString& fork) const;
    // Why a command on `fork` cannot begin now (empty when it can).
    Error refusal(const QString& fork, bool start, bool stop) const;
    void log(const QString& fork, const QString& text) const;
    void selfUpdateCheck();
    void startAllChain(int further, int intervalSeconds);
    // Shown, not taken by this run yet, stopped and not busy; under runMutex_.
    bool startAllMayTake(const HarvesterItem& item) const;
    bool startAllHasCandidate() const;
    void stopAllChain(int further);
    void waitInterval(int seconds) const;
    void startAlerts();
    void schedulePlotScan(qint64 t);
    void onAlert(const AlertChange& change);

    Server& server_;
    FarmViews views_;
    std::shared_ptr<AlertEngine> alerts_;

    mutable std::mutex runMutex_;  // the chains' lock
    int chainsLeft_ = 0;           // chains of the start-all run still going
    std::set<QString> startRun_;
    std::set<QString> stopTaken_;
    int startAllPicked_ = 0;  // a start-all run's progress, under runMutex_
    int startAllTotal_ = 0;
    mutable std::mutex shownMutex_;
    std::set<QString> shown_;

    std::atomic<bool> autoRun_{false};
    std::atomic<qint64> stateTime_{0};
    std::atomic<qint64> updateTime_{0};
    std::atomic<qint64> countdownLeft_{10};
    std::atomic<int> intervalScaleMs_{1000};
    std::atomic<bool> closing_{false};
    std::atomic<bool> startedUp_{false};
    TaskGroup tasks_;
    // What the registry's controllers and the alert engine call back through.
    std::shared_ptr<CallGate> gate_ = CallGate::make();
    mutable FarmMetrics metrics_;
    std::unique_ptr<PlotHealth> plotHealth_;
    mutable std::mutex todayMutex_;
    qint64 proofsToday_ = 0, slowToday_ = 0;  // under todayMutex_
    void countToday();
    mutable std::mutex notifierMutex_;
    std::shared_ptr<Notifier> notifier_;  // replaced by restartNotifier()
    std::mutex proofsMutex_;
    std::map<QString, qint64> proofsSeen_;  // each harvester's proof count, as last told
    void startNotifier();
    void noticeProofs(const HarvesterTotal& total);
    ForkResources resources_;
    std::atomic<bool> plotScanBusy_{false};
    std::atomic<bool> sampleBusy_{false};
    qint64 nextPlotScan_ = 0;  // ticker thread only
    qint64 lastSample_ = 0;
    qint64 lastCountCheck_ = 0;
    mutable std::mutex plotCountMutex_;
    std::map<QString, qint64> plotsAtScan_;      // each fork's plot count when last scanned
    std::unique_ptr<MetricsEndpoint> endpoint_;  // goes before the figures it reads
};

}  // namespace pw
