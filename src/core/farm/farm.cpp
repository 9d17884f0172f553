#include "farm/farm.h"
#include "update/chia_update.h"
#include "update/release_trial.h"

#include "alerts/alert_store.h"
#include "common/paths.h"
#include "i18n/lang.h"
#include "notify/daily_summary.h"
#include "store/error_log.h"
#include "store/harvester_cfg.h"
#include "store/harvester_history.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <exception>
#include <thread>

namespace pw {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

// The automatic start waits this long after the start-up, in seconds.
constexpr qint64 kCountdownSeconds = 10;
// And starts one harvester of a chain every this many seconds.
constexpr int kAutoStartInterval = 30;
// The update checks come again after this many seconds.
constexpr qint64 kCheckSeconds = 1800;
// A woken plot scan (a folder changed, a plot count moved) waits at least
// this long after the last: a plot being copied changes all the time.
constexpr qint64 kPlotWakeSeconds = 30;
// The processes are sampled once a minute.
constexpr qint64 kSampleSeconds = 60;

QString farmerAddress(const HarvesterItem& item) {
    return item.ip() + QChar(':') + QString::number(item.port());
}

qint64 plotScanSeconds() {
    bool ok = false;
    const qint64 minutes =
        readConfigItem(QStringLiteral("plotScanMinutes")).value.trimmed().toLongLong(&ok);
    return ok && minutes > 0 ? minutes * 60 : 300;
}

}  // namespace

Farm::Farm(Server& registry, FarmViews views) : server_(registry), views_(std::move(views)) {}

Farm::~Farm() {
    close();
    endpoint_.reset();
    // Another engine may have been put in place since; that one stays.
    if (alerts_ && alertEngine() == alerts_) setAlertEngine(nullptr);
}

void Farm::close() {
    closing_ = true;
    if (const auto n = notifier()) n->stop();
    // Tasks may be handing something to the interface thread: wait() serves
    // those hand-overs when called there.
    tasks_.wait();
    gate_->close();
}

bool Farm::shutDown(std::chrono::milliseconds grace) {
    closing_ = true;
    if (const auto n = notifier()) n->stop();  // what waits stays in the outbox for the next start
    const auto until = std::chrono::steady_clock::now() + grace;
    waitServingEvents([&] { return !tasks_.idle() && std::chrono::steady_clock::now() < until; });
    if (const Error err = server_.SaveConfigIP()) Debug().write(err.text());
    return tasks_.idle();
}

void Farm::spawn(std::function<void()> task) {
    tasks_.spawn(std::move(task));
}

void Farm::log(const QString& fork, const QString& text) const {
    if (views_.log && !closing_.load()) views_.log(fork, text);
}

void Farm::ended(const QString& fork, bool running, const QString& text) const {
    if (closing_.load()) return;  // the program is ending: nothing more is said
    if (views_.runState)
        views_.runState(fork, running, text);
    else
        log(fork, text);
}

void Farm::began(const QString& fork) const {
    if (views_.busy) views_.busy(fork);
}

void Farm::report(const StartAllState& state) const {
    if (views_.startAll) views_.startAll(state);
}

// ------------------------------------------------------------------ start-up

Error Farm::open() {
    if (Error err = GetHarvesterCfg()) return err;
    // A release of this program on trial that did not prove itself ends here.
    settleReleaseTrial(QCoreApplication::applicationFilePath());
    if (views_.settingsLoaded) views_.settingsLoaded();
    // The controllers keep these after the farm has gone: they pass the gate.
    const std::shared_ptr<CallGate> gate = gate_;
    if (Error err = server_.build(
            [this, gate](const QString& f, const QString& t) { gate->pass([&] { log(f, t); }); },
            [this, gate](const HarvesterTotal& t) {
                gate->pass([&] {
                    metrics_.observe(t);
                    noticeProofs(t);
                    if (views_.totals) views_.totals(t);
                });
            }))
        return err;
    startAlerts();
    plotHealth_ = std::make_unique<PlotHealth>(alerts_);
    startNotifier();
    // The metrics endpoint, when the settings ask for it: its failure is
    // said, and the farm runs on without it.
    endpoint_ = std::make_unique<MetricsEndpoint>(*this);
    if (const Error err = endpoint_->start())
        log({}, IdResF(QStringLiteral("metrics.notServed"), {err.text()}));
    if (!autoRun_.load() && !harvesterCfg().AutoRun) autoRun_ = true;
    return {};
}

void Farm::startUp(bool ticker) {
    if (startedUp_.exchange(true)) return;  // one start-up task per farm
    spawn([this, ticker] {
        // A client or CA folder swap (or roll-back) that the end of the last
        // run cut short leaves only the old folder: it goes back in place
        // before anything looks for the clients.
        for (const HarvesterItemPtr& item : server_.harvesterList()) {
            restoreInterruptedSwap(item->GetBlockchainPath() + item->Name);
            removeTree(item->GetBlockchainPath() + item->Name + QStringLiteral(".failed"));
            restoreInterruptedSwap(item->GetSSLPath() + QStringLiteral("ca"));
        }
        server_.applyProcessScan(scanProcesses());
        if (views_.scanned && !closing_.load()) views_.scanned();
        selfUpdateCheck();
        server_.StartLogProcessList();
        // A shown harvester already runs: the farmer is there, no automatic start.
        if (!firstRunningHarvester().isEmpty()) autoRun_ = true;
        if (views_.followersStarted && !closing_.load()) views_.followersStarted();
        // On a task of its own: a check that downloads and installs (slow
        // links, many forks) never holds up the countdown or the automatic
        // start.
        if (views_.forkCheck && !closing_.load())
            spawn([this] {
                if (!closing_.load()) views_.forkCheck();
            });
        if (!ticker) return;
        // Ticks on a schedule of whole seconds from here, the first one
        // second on: the work of a tick (or a slow view) does not stretch the
        // countdown. A tick missed by a stalled machine is skipped, not
        // caught up in a burst.
        const qint64 start = nowSeconds();
        startTicker(start);
        const auto origin = std::chrono::steady_clock::now();
        for (qint64 k = 1; !closing_.load();) {
            const auto due = origin + std::chrono::seconds(k);
            while (!closing_.load() && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
            if (closing_.load()) break;
            tick(start + k);
            const auto behind = std::chrono::steady_clock::now() - origin;
            k = std::max(k + 1,
                         qint64(std::chrono::duration_cast<std::chrono::seconds>(behind).count()));
        }
    });
}

// ------------------------------------------------------------------ ticker

void Farm::startTicker(qint64 start) {
    stateTime_ = start;
    updateTime_ = start;
}

void Farm::tick(qint64 t) {
    if (alerts_) {
        // Only a started harvester that has caught up with its log is watched.
        for (const auto& [name, c] : server_.controllers())
            alerts_->setStarted(name, c->State.load() > HarvestsInfo::Stopped && !c->reOpen.load(),
                                t);
        alerts_->tick(t);
    }
    if (t - stateTime_.load() > 6) {
        for (const HarvesterItemPtr& item : server_.harvesterList()) {
            const auto c = server_.controller(item->Name);
            if (!c || !item->checked() || c->State.load() != HarvestsInfo::Farming) continue;
            const qint64 stamp = c->GetTotal().Timestamp;
            const bool recent = t < stamp + 120;
            if (recent != c->Update.load()) {
                c->Update = recent;
                if (views_.activity) views_.activity(item->Name, recent);
            }
            if (!c->reOpen.load() && views_.activity) views_.activity(item->Name, t < stamp + 180);
        }
        stateTime_ = t;
    }
    if (!autoRun_.load()) {
        const qint64 left = updateTime_.load() - t + kCountdownSeconds;
        countdownLeft_ = left;
        if (t - updateTime_.load() < kCountdownSeconds) {
            StartAllState s;
            s.phase = StartAllState::Phase::Countdown;
            s.secondsLeft = left;
            report(s);
        } else if (!autoRun_.exchange(true)) {
            startAll(kAutoStartInterval);
        }
    }
    schedulePlotScan(t);
    if (const auto n = notifier()) {
        bool farming = false;
        for (const auto& [name, c] : server_.controllers())
            farming = farming || c->State.load() == HarvestsInfo::Farming;
        n->tick(t, farming);
    }
    if (t - lastSample_ >= kSampleSeconds && !sampleBusy_.exchange(true)) {
        lastSample_ = t;
        spawn([this] {
            sampleResources();
            sampleBusy_ = false;
        });
    }
    if (t - updateTime_.load() > kCheckSeconds) {
        updateTime_ = t;  // before the check: a slow one is not started again
        spawn([this] {
            selfUpdateCheck();
            if (views_.forkCheck && !closing_.load()) views_.forkCheck();
        });
    }
}

void Farm::schedulePlotScan(qint64 t) {
    if (!plotHealth_ || plotScanBusy_.load()) return;
    bool due = t >= nextPlotScan_;
    if (!due && t - plotHealth_->lastScan() >= kPlotWakeSeconds) {
        due = plotHealth_->takeWake();
        // A plot count the log gives that moved since the scan: the client
        // refreshed its plots, and the files say what changed.
        if (!due && t - lastCountCheck_ >= 10) {
            lastCountCheck_ = t;
            std::lock_guard lock(plotCountMutex_);
            for (const auto& [name, c] : server_.controllers()) {
                const auto at = plotsAtScan_.find(name);
                if (at != plotsAtScan_.end() && at->second != c->GetTotal().Plots) due = true;
            }
        }
    }
    if (!due || plotScanBusy_.exchange(true)) return;
    nextPlotScan_ = t + plotScanSeconds();
    spawn([this] {
        scanPlots();
        plotScanBusy_ = false;
    });
}

void Farm::scanPlots() {
    if (!plotHealth_) return;
    std::vector<ForkPlotSource> sources;
    std::map<QString, qint64> counts;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        if (closing_.load()) return;
        const auto c = server_.controller(item->Name);
        if (!c || !item->checked()) continue;
        sources.push_back(plotSourceOf(*c));
        counts[item->Name] = c->GetTotal().Plots;
    }
    plotHealth_->scan(sources, nowSeconds());
    {
        std::lock_guard lock(plotCountMutex_);
        plotsAtScan_ = counts;
    }
    // The tiles take the files' figures (a size the log leaves out) now,
    // not at the harvester's next challenge, which a stopped one never has.
    if (!views_.totals) return;
    for (const auto& [name, plots] : counts) {
        if (closing_.load()) return;
        if (const auto c = server_.controller(name))
            gate_->pass([&] { views_.totals(c->GetTotal()); });
    }
}

void Farm::countToday() {
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 midnight = QDateTime(now.date(), QTime(0, 0)).toSecsSinceEpoch();
    const double limit = alerts_ ? alerts_->settings().lookupSeconds : 5;
    qint64 proofs = 0, slow = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        if (!item->checked() || closing_.load()) continue;
        const auto [buckets, err] = historyLoad(item->Name, midnight, now.toSecsSinceEpoch() + 600);
        for (const HistoryBucket& b : buckets) {
            proofs += b.proofs;
            // The history keeps lookup times in classes: those wholly above the limit.
            for (int i = 1; i < HistoryBucket::kClasses; ++i)
                if (HistoryBucket::kEdges[size_t(i - 1)] >= limit)
                    slow += b.lookupClasses[size_t(i)];
        }
    }
    std::lock_guard lock(todayMutex_);
    proofsToday_ = proofs;
    slowToday_ = slow;
}

FarmSummary Farm::summary() const {
    FarmSummary s;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        const auto c = server_.controller(item->Name);
        if (!c) continue;
        const int state = c->State.load();
        if (!item->checked() && state == HarvestsInfo::Stopped) continue;
        ++s.shown;
        if (state == HarvestsInfo::Farming) {
            ++s.farming;
            ++s.connected;
        }
        const HarvesterTotal t = c->GetTotal();
        s.plots += t.Plots;
        if (t.PlotsSize > 0)
            s.tib += t.PlotsSize;
        else if (plotHealth_)
            if (const ForkPlotFigures f = plotHealth_->figures(item->Name); f.known)
                s.tib += double(f.bytes) / 1099511627776.0;
    }
    if (alerts_) {
        // Harvesters sharing a lost farmer are one incident.
        std::set<QString> farmers;
        for (const AlertChange& a : alerts_->standing()) {
            if (a.kind == AlertKind::FarmerLost)
                if (const auto c = server_.controller(a.fork))
                    if (!farmers.insert(farmerAddress(*c->Item)).second) continue;
            ++s.alerts;
        }
    }
    if (plotHealth_)
        for (const PlotHealth::Directory& d : plotHealth_->directories())
            s.troubledDirectories += !d.trouble.isEmpty();
    std::lock_guard lock(todayMutex_);
    s.proofsToday = proofsToday_;
    s.slowToday = slowToday_;
    return s;
}

FirstStartSteps Farm::firstStartSteps() const {
    FirstStartSteps s;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        const auto c = server_.controller(item->Name);
        if (!c) continue;
        // Statistics of earlier runs count: that home has farmed.
        if (c->State.load() == HarvestsInfo::Farming || c->GetTotal().HarvestsCount > 0)
            s.farmed = true;
        if (!item->checked()) continue;
        s.clientInstalled |= !c->CheckExe();
        s.plotFolders |= !c->GetPlotPath().isEmpty();
        s.farmerAddress |= !item->ip().isEmpty();
        s.caSynced |= QFileInfo::exists(item->GetSSLPath() + QStringLiteral("ca/private_ca.crt"));
    }
    return s;
}

QString farmSummaryText(const FarmSummary& s) {
    return IdResF(QStringLiteral("farm.summary"),
                  {qint64(s.farming), qint64(s.shown), qint64(s.connected), s.plots,
                   QString::number(s.tib, 'f', 3), s.proofsToday, s.slowToday, qint64(s.alerts),
                   qint64(s.troubledDirectories)});
}

void Farm::sampleResources() {
    countToday();
    QStringList forks;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (item->checked()) forks << item->Name;
    const QString blockchain = baseDirectory() + QStringLiteral("blockchain") + QDir::separator();
    resources_.sample(
        forks, [&](const QString& fork) { return blockchain + fork + QDir::separator(); },
        QDateTime::currentMSecsSinceEpoch());
    if (!alerts_) return;
    const qint64 now = nowSeconds();
    for (const QString& fork : forks) {
        const auto c = server_.controller(fork);
        const bool started = c && c->State.load() > HarvestsInfo::Stopped;
        alerts_->setMemory(fork, started ? resources_.of(fork).residentBytes : -1, now);
    }
}

void Farm::startNotifier() {
    auto [settings, err] = NotifySettings::load();
    if (err) log({}, IdResF(QStringLiteral("notify.settingsErr"), {err.text()}));
    const std::shared_ptr<CallGate> gate = gate_;
    Notifier::Hooks hooks;
    hooks.log = [this, gate](const QString& text) { gate->pass([&] { log({}, text); }); };
    hooks.failing = [this, gate](const QString& channel, bool failing, const QString& error) {
        gate->pass([&] {
            if (alerts_)
                alerts_->setPlaceCondition(AlertKind::NotifyFailed,
                                           QStringLiteral("notify:") + channel, failing,
                                           {channel, error}, nowSeconds());
        });
    };
    hooks.summary = [this](qint64 now) {
        QStringList forks;
        for (const HarvesterItemPtr& item : server_.harvesterList())
            if (item->checked()) forks << item->Name;
        return dailySummary(dayFigures(forks, now));
    };
    auto fresh = std::make_shared<Notifier>(std::move(settings), std::move(hooks));
    std::shared_ptr<Notifier> old;
    {
        std::lock_guard lock(notifierMutex_);
        old = std::exchange(notifier_, fresh);
    }
    if (old) old->stop();
}

std::shared_ptr<Notifier> Farm::notifier() const {
    std::lock_guard lock(notifierMutex_);
    return notifier_;
}

void Farm::restartNotifier() {
    if (!closing_.load()) startNotifier();
}

void Farm::noticeProofs(const HarvesterTotal& t) {
    const auto n = notifier();
    if (!n) return;
    const auto c = server_.controller(t.Name);
    std::lock_guard lock(proofsMutex_);
    const auto [it, first] = proofsSeen_.emplace(t.Name, t.ProofsSum);
    const qint64 found = t.ProofsSum - it->second;
    it->second = t.ProofsSum;
    // Proofs of a catch-up were found before this start: not news.
    if (first || found <= 0 || !c || c->reOpen.load()) return;
    n->proof(t.Name, found, nowSeconds());
}

void Farm::selfUpdateCheck() {
    // One rule for both programs: no request at all while automatic updates are off.
    if (!views_.selfUpdateCheck || closing_.load() || !harvesterCfg().AutoUpdate) return;
    views_.selfUpdateCheck();
}

bool Farm::cancelCountdown() {
    if (autoRun_.exchange(true)) return false;
    report({});
    return true;
}

// ------------------------------------------------------------------ single commands

void Farm::setShown(const QString& fork) {
    std::lock_guard lock(shownMutex_);
    shown_.insert(fork);
}

bool Farm::shown(const QString& fork) const {
    std::lock_guard lock(shownMutex_);
    return shown_.count(fork) > 0;
}

Error Farm::refusal(const QString& fork, bool start, bool stop) const {
    if (closing_.load()) return Error(msg("control.closing"));
    const auto c = server_.controller(fork);
    if (!c) return Error(IdResF(QStringLiteral("control.unknownFork"), {fork}));
    if (start && c->CheckExe())
        return Error(fork + QStringLiteral(": ") + msg("first_down_fork") + fork);
    if (c->Running.load()) return Error(IdResF(QStringLiteral("fork.busy"), {fork}));
    if (start && c->State.load() != HarvestsInfo::Stopped)
        return Error(IdResF(QStringLiteral("fork.alreadyStarted"), {fork}));
    if (stop && c->State.load() == HarvestsInfo::Stopped)
        return Error(IdResF(QStringLiteral("fork.notStarted"), {fork}));
    return {};
}

Error Farm::startHarvester(const QString& fork, Done done) {
    if (Error refused = refusal(fork, true, false)) return refused;
    began(fork);
    spawn([this, fork, done = std::move(done)] {
        server_.StartHarvester(fork, [&](const Error& err) {
            const QString text =
                err ? msg("error") + QChar(':') + err.text() : msg("start") + msg("success");
            ended(fork, !err, text);
            if (done) done(err, text);
        });
    });
    return {};
}

Error Farm::stopHarvester(const QString& fork, Done done) {
    if (Error refused = refusal(fork, false, true)) return refused;
    began(fork);
    spawn([this, fork, done = std::move(done)] {
        server_.StopHarvester(fork, [&](const Error& err) {
            const QString text =
                err ? msg("stop_all_failed") + QChar(':') + err.text() : msg("stop_all_suc");
            ended(fork, bool(err), text);
            if (done) done(err, text);
        });
    });
    return {};
}

Error Farm::restartHarvester(const QString& fork, bool configureFarmer, Done done) {
    if (Error refused = refusal(fork, false, true)) return refused;
    spawn([this, fork, configureFarmer, done = std::move(done)] {
        const auto c = server_.controller(fork);
        const Error err = c ? c->Restart(configureFarmer) : Error();
        const QString text = err ? msg("failed") + err.text() : msg("restart") + msg("success");
        log(fork, text);
        if (done) done(err, text);
    });
    return {};
}

Error Farm::resetHarvester(const QString& fork, Done done) {
    if (closing_.load()) return Error(msg("control.closing"));
    if (!server_.controller(fork))
        return Error(IdResF(QStringLiteral("control.unknownFork"), {fork}));
    spawn([this, fork, done = std::move(done)] {
        const auto c = server_.controller(fork);
        const Error err = c ? c->ClearLog(true) : Error();
        const QString text = err ? msg("refresh_err") + err.text() : msg("refresh_suc");
        if (done) done(err, text);
    });
    return {};
}

// ------------------------------------------------------------------ start-all, stop-all

Farm::StartAllAnswer Farm::startAll(int intervalSeconds) {
    if (closing_.load()) return StartAllAnswer::Closing;
    // The countdown to the automatic start is running: a start-all asked for
    // now cancels it, as a click on the button does, whoever asks.
    if (cancelCountdown()) return StartAllAnswer::CountdownCancelled;
    StartAllState running;
    running.phase = StartAllState::Phase::Running;
    {
        std::lock_guard lock(runMutex_);
        // One run at a time: a second request joins the one under way.
        if (chainsLeft_ > 0) return StartAllAnswer::Joined;
        chainsLeft_ = 3;
        startRun_.clear();
        startAllPicked_ = 0;
        startAllTotal_ = 0;
        for (const HarvesterItemPtr& item : server_.harvesterList())
            startAllTotal_ += startAllMayTake(*item);
        running.total = startAllTotal_;
    }
    report(running);
    spawn([this, intervalSeconds] { startAllChain(2, intervalSeconds); });  // three side by side
    return StartAllAnswer::Started;
}

QString Farm::firstRunningHarvester() const {
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        const auto c = server_.controller(item->Name);
        if (item->checked() && c && c->State.load() > HarvestsInfo::Stopped) return item->Name;
    }
    return {};
}

StartAllState Farm::startAllState() const {
    StartAllState s;
    if (!autoRun_.load()) {
        s.phase = StartAllState::Phase::Countdown;
        s.secondsLeft = std::max<qint64>(1, countdownLeft_.load());
        return s;
    }
    std::lock_guard lock(runMutex_);
    if (chainsLeft_ > 0) {
        s.phase = StartAllState::Phase::Running;
        s.done = startAllPicked_;
        s.total = std::max(startAllTotal_, startAllPicked_);
    }
    return s;
}

void Farm::waitInterval(int seconds) const {
    if (seconds <= 0) return;
    // In small steps: the farm's end does not wait for a whole interval.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(qint64(seconds) * intervalScaleMs_.load());
    while (!closing_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Farm::startAllChain(int further, int intervalSeconds) {
    QString picked;
    StartAllState progress;
    progress.phase = StartAllState::Phase::Running;
    {
        std::lock_guard lock(runMutex_);
        if (!closing_.load())
            for (const HarvesterItemPtr& item : server_.harvesterList()) {
                if (!startAllMayTake(*item)) continue;
                picked = item->Name;
                startRun_.insert(picked);
                ++startAllPicked_;
                break;
            }
        progress.done = startAllPicked_;
        progress.total = std::max(startAllTotal_, startAllPicked_);
        // A chain with nothing left ends, and with it the chains it was still
        // to begin; the run ends with its last chain.
        if (picked.isEmpty()) {
            chainsLeft_ = std::max(0, chainsLeft_ - 1 - further);
            if (chainsLeft_ > 0) return;
        }
    }
    if (picked.isEmpty()) {
        report({});
        return;
    }
    report(progress);  // what the run is doing, not a countdown that has long ended
    began(picked);
    spawn([this, picked, intervalSeconds] {
        server_.StartHarvester(picked, [this, picked](const Error& err) {
            ended(picked, !err,
                  err ? msg("start_failed") + QChar(':') + err.text() : msg("start_all_suc"));
        });
        // The interval separates starts: with none left to take, the chain
        // ends now rather than after a last wait.
        if (startAllHasCandidate()) waitInterval(intervalSeconds);
        startAllChain(0, intervalSeconds);
    });
    if (further >= 1) {
        if (startAllHasCandidate()) waitInterval(intervalSeconds);
        startAllChain(further - 1, intervalSeconds);
    }
}

bool Farm::startAllMayTake(const HarvesterItem& item) const {
    const auto c = server_.controller(item.Name);
    return item.checked() && !startRun_.count(item.Name) && c && !c->Running.load() &&
           c->State.load() == HarvestsInfo::Stopped;
}

bool Farm::startAllHasCandidate() const {
    std::lock_guard lock(runMutex_);
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (startAllMayTake(*item)) return true;
    return false;
}

void Farm::stopAll() {
    cancelCountdown();  // a countdown to the automatic start ends with it
    {
        std::lock_guard lock(runMutex_);
        // Harvesters an earlier stop-all took may be running again, and have to be free to be
        // taken once more.
        stopTaken_.clear();
    }
    spawn([this] { stopAllChain(10); });  // eleven chains at once
}

void Farm::stopAllChain(int further) {
    try {
        QString picked;
        for (;;) {
            // A harvester busy with a run (a start under way above all) is
            // waited for, then stopped if it came up: the stop-all leaves
            // nothing running behind it.
            bool busy = false;
            {
                std::lock_guard lock(runMutex_);
                const HarvesterList list = server_.harvesterList();
                // A running start-all takes nothing further.
                for (const HarvesterItemPtr& item : list)
                    startRun_.insert(item->Name);
                for (int i = list.Len() - 1; i >= 0; --i) {
                    const HarvesterItemPtr& item = list[i];
                    const auto c = server_.controller(item->Name);
                    if (!shown(item->Name) || !c || stopTaken_.count(item->Name)) continue;
                    if (c->Running.load()) {
                        busy = true;
                        continue;
                    }
                    if (c->State.load() < HarvestsInfo::Started) continue;
                    picked = item->Name;
                    stopTaken_.insert(picked);
                    break;
                }
            }
            if (!picked.isEmpty() || !busy || closing_.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (picked.isEmpty()) {
            if (views_.stopAllEnded) views_.stopAllEnded();
            return;
        }
        began(picked);
        spawn([this, picked] {
            server_.StopHarvester(picked, [this, picked](const Error& err) {
                ended(picked, bool(err),
                      err ? msg("stop_err") + QChar(':') + err.text() : msg("stop_all_suc"));
            });
            stopAllChain(0);
        });
        if (further > 0) stopAllChain(further - 1);
    } catch (const std::exception& e) {
        Debug().write(QString::fromUtf8(e.what()));
    }
}

void Farm::clearLogs(bool withStatistics, std::function<void(const Error&)> done) {
    spawn([this, withStatistics, done = std::move(done)] {
        const Error err = server_.ClearLog(withStatistics);
        if (done) done(err);
    });
}

// ------------------------------------------------------------------ alerts

void Farm::startAlerts() {
    if (alerts_) return;
    pruneAlerts(nowSeconds());  // a failure keeps old rows, nothing else
    // A follower may still hold the engine after the farm has gone.
    const std::shared_ptr<CallGate> gate = gate_;
    alerts_ = std::make_shared<AlertEngine>(
        [this, gate](const AlertChange& c) { gate->pass([&] { onAlert(c); }); },
        AlertSettings::load());
    if (auto [standing, err] = standingAlerts(); !err)
        for (const AlertChange& a : standing)
            alerts_->restore(a);
    // The farm-wide conditions are seen anew at each start.
    const qint64 now = nowSeconds();
    for (AlertKind kind : {AlertKind::HistoryFailed, AlertKind::StoreFailed})
        alerts_->setFarmCondition(kind, false, {}, now);
    setAlertEngine(alerts_);
    // A store that could not be opened as it should: the farm runs on, and says how.
    if (const StoreFallback fallback = storeFallback(); !fallback.text.isEmpty()) {
        log({}, fallback.text);
        alerts_->setFarmCondition(AlertKind::StoreFailed, true, {fallback.text}, now);
    }
    // The program's own release that was rolled back at this start (or one
    // that proved itself, which ends such an alert).
    if (const QStringList rolledBack = takeProgramRollBack(); !rolledBack.isEmpty())
        alerts_->setRolledBack(rolledBack[0], rolledBack.size() == 4 ? rolledBack : QStringList(),
                               now);
}

void Farm::onAlert(const AlertChange& change) {
    const Error err = change.raised ? saveAlertRaised(change) : saveAlertCleared(change);
    if (err) Debug().write(QStringLiteral("alert: ") + err.text());
    if (closing_.load()) return;
    if (const auto n = notifier()) {
        // What several harvesters share: their farmer. Lost by every
        // started harvester, it is the whole farm's outage.
        QString cause;
        bool farmWide = change.fork.isEmpty();
        if (change.kind == AlertKind::FarmerLost)
            if (const auto c = server_.controller(change.fork)) {
                cause = farmerAddress(*c->Item);
                int started = 0, same = 0;
                for (const auto& [name, other] : server_.controllers())
                    if (other->State.load() > HarvestsInfo::Stopped) {
                        ++started;
                        same += farmerAddress(*other->Item) == cause;
                    }
                farmWide = started > 0 && same == started;
            }
        n->alert(change, cause, farmWide, nowSeconds());
    }
    if (views_.alert) views_.alert(change);
}

}  // namespace pw
