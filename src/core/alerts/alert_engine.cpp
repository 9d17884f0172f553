/*
 * Keeps a record per harvester, watched place and the farm as a whole, and decides from log
 * events, plot scans, memory readings and the clock which alerts begin, stand and end. The methods
 * that change a record lock the mutex, update it and run the rules, which collect the changes in a
 * local list; tell hands that list to the callback once the lock is released. raise does nothing
 * for an alert that already stands, and ease ends one only after its cause has stayed away for a
 * set time. Time comes in as seconds from the caller, so rules that depend on time alone need tick
 * to be called regularly.
 */
#include "alerts/alert_engine.h"

#include "i18n/lang.h"
#include "store/harvester_cfg.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace pw {

namespace {

// Slow lookups count towards an alert for this long; check drops older ones from the front of the
// list.
constexpr qint64 kLookupWindowSeconds = 600;
// The client warns once per slow plot file, before the challenge line of the
// same lookup: warnings count with the next challenge line, as one lookup,
// or by themselves when no challenge line follows within this time.
constexpr qint64 kPendingWarningSeconds = 30;

QString number(double v) {
    return QString::number(v, 'f', 1);
}

// A plot the client failed on stands this long after its last failure (the
// clients retry such plots every 20 minutes, and log each failure).
constexpr qint64 kPlotFailureSeconds = 2400;
// A proof dropped by the phase-out keeps its alert standing this long.
constexpr qint64 kDropStandsSeconds = 86400;

// Days change at local midnight, not at midnight UTC, so the count of today's dropped proofs
// restarts with the user's own day.
qint64 localDay(qint64 now) {
    return QDateTime::fromSecsSinceEpoch(now).date().toJulianDay();
}

// 1,240: plot counts with their thousands marked.
QString groupedNumber(qint64 n) {
    QString digits = QString::number(n < 0 ? -n : n);
    // Works from the right, so a comma already put in does not shift the places still to come:
    // 1240000 gets one at 4, then at 1, giving 1,240,000. The sign is added last, or -100 would
    // become -,100.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QChar(','));
    return n < 0 ? QChar('-') + digits : digits;
}

// Minutes are whole and rounded down: 119 stays 119 seconds, 179 becomes 2 minutes.
QString duration(qint64 seconds) {
    if (seconds >= 120) return IdResF(QStringLiteral("alert.minutes"), {seconds / 60});
    return IdResF(QStringLiteral("alert.seconds"), {seconds});
}

// Leaves value as it was when the key cannot be read, is blank, is no number or is negative, so
// the caller's default holds. Zero is accepted, because it switches several of the rules off.
template <class T>
void readSetting(const char* key, T& value) {
    auto [text, err] = readConfigItem(QString::fromLatin1(key));
    if (err || text.trimmed().isEmpty()) return;
    bool ok = false;
    if constexpr (std::is_same_v<T, double>) {
        const double v = text.trimmed().toDouble(&ok);
        if (ok && std::isfinite(v) && v >= 0) value = v;
    } else {
        const qint64 v = text.trimmed().toLongLong(&ok);
        if (ok && v >= 0) value = static_cast<T>(v);
    }
}

// A static inside the function is built at first use, so it does not depend on the order in which
// other files' globals are built. Hold engineMutex while using the reference.
std::shared_ptr<AlertEngine>& engineSlot() {
    static std::shared_ptr<AlertEngine> engine;
    return engine;
}
std::mutex& engineMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

AlertSettings AlertSettings::load() {
    AlertSettings s;
    // Stored as a number: 0 switches the alerts off, any other accepted value leaves them on.
    qint64 enabled = 1;
    readSetting("alertsEnabled", enabled);
    s.enabled = enabled != 0;
    readSetting("alertSilentSeconds", s.silentSeconds);
    readSetting("alertLookupSeconds", s.lookupSeconds);
    readSetting("alertLookupCount", s.lookupCount);
    readSetting("alertPlotDrop", s.plotDrop);
    readSetting("alertPlotDropPercent", s.plotDropPercent);
    readSetting("alertFarmerSeconds", s.farmerSeconds);
    readSetting("alertClearSeconds", s.clearSeconds);
    readSetting("alertHarvesterMemoryMB", s.harvesterMemoryMB);
    // With a count of 0 the test in check would hold for an empty list, and the slow lookup alert
    // would stand with no slow lookup at all.
    if (s.lookupCount < 1) s.lookupCount = 1;
    return s;
}

AlertEngine::AlertEngine(Notify notify, AlertSettings settings)
    : notify_(std::move(notify)), settings_(settings) {}

AlertSettings AlertEngine::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Switching the alerts off ends those that stand, except an offered update. There is no clock
// here, so these changes carry the time 0. Changed limits take effect at the next check of each
// record.
void AlertEngine::setSettings(const AlertSettings& settings) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        settings_ = settings;
        if (!settings_.enabled) {
            for (auto& [name, f] : forks_)
                clearAll(f, name, 0, out);
        }
    }
    tell(out);
}

// Puts back an alert that was known before, without telling the callback. As it then stands, the
// same trouble found again raises no second notice.
void AlertEngine::restore(const AlertChange& alert) {
    std::lock_guard lock(mutex_);
    AlertChange a = alert;
    a.raised = true;
    a.quiet = false;
    Fork& f = forks_[a.fork];
    f.standing[a.kind] = a;
    // Marking the record as a place keeps check from applying the harvester rules to it.
    if (a.kind == AlertKind::PlotDirectory || a.kind == AlertKind::NotifyFailed) {
        // Until a scan has looked again, the directory's trouble stands.
        f.place = true;
        f.placeOn[a.kind] = true;
    }
}

// Call with the lock held. A repeated raise keeps the first time, arguments and text; a caller
// whose figures change calls refresh afterwards.
void AlertEngine::raise(Fork& f, const QString& fork, AlertKind kind, qint64 now, QStringList args,
                        std::vector<AlertChange>& out) {
    if (!settings_.enabled) return;
    if (f.standing.count(kind)) {
        f.goneSince.erase(kind);  // back before it ended: still the same alert
        return;
    }
    AlertChange a;
    a.fork = fork;
    a.kind = kind;
    a.raised = true;
    a.at = now;
    a.args = std::move(args);
    a.message = alertText(a);
    // At most one alert per record is loud within kNotifySeconds. A quiet one is still recorded
    // and passed on, but does not move lastNotified, so a stream of quiet alerts cannot put off
    // the next loud one.
    a.quiet = f.notified && now - f.lastNotified < kNotifySeconds;
    if (!a.quiet) {
        f.notified = true;
        f.lastNotified = now;
    }
    f.standing[kind] = a;
    out.push_back(a);
}

// Ends the alert at once, without the waiting time of ease. Nothing happens when the kind does not
// stand.
void AlertEngine::clear(Fork& f, const QString& fork, AlertKind kind, qint64 now,
                        std::vector<AlertChange>& out) {
    const auto it = f.standing.find(kind);
    if (it == f.standing.end()) return;
    // Copied before the erase, which invalidates the iterator. The change keeps the arguments and
    // text of the alert, so the receiver can say what has ended.
    AlertChange a = it->second;
    f.standing.erase(it);
    f.goneSince.erase(kind);
    a.fork = fork;
    a.raised = false;
    a.at = now;
    out.push_back(a);
}

// Called at each check that finds the cause gone; raise forgets the waiting time when the cause
// returns.
void AlertEngine::ease(Fork& f, const QString& fork, AlertKind kind, qint64 now,
                       std::vector<AlertChange>& out) {
    if (!f.standing.count(kind)) return;
    if (settings_.clearSeconds <= 0) return clear(f, fork, kind, now, out);
    // emplace keeps the first moment on later calls. With clearSeconds at 300 and calls at 1000,
    // 1100 and 1300, since stays 1000 and the last call ends the alert.
    const qint64 since = f.goneSince.emplace(kind, now).first->second;
    if (now - since >= settings_.clearSeconds) clear(f, fork, kind, now, out);
}

void AlertEngine::clearAll(Fork& f, const QString& fork, qint64 now,
                           std::vector<AlertChange>& out) {
    // An offered update is not the harvester's condition: it stays.
    std::vector<AlertKind> kinds;
    // The kinds are gathered first because clear erases from f.standing, which must not happen
    // while this loop walks it.
    for (const auto& [kind, a] : f.standing)
        if (kind != AlertKind::UpdateOffered) kinds.push_back(kind);
    for (AlertKind kind : kinds)
        clear(f, fork, kind, now, out);
}

// An empty offered version withdraws the offer. With 2.0 standing, 2.0 again changes nothing,
// while 2.1 ends the old alert and raises a new one.
void AlertEngine::setOffer(const QString& fork, const QString& installed, const QString& offered,
                           qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        Fork& f = forks_[fork];
        const auto it = f.standing.find(AlertKind::UpdateOffered);
        // Another version offered: the alert says the new one.
        if (it != f.standing.end() && it->second.args.value(2) != offered)
            clear(f, fork, AlertKind::UpdateOffered, now, out);
        if (!offered.isEmpty())
            raise(f, fork, AlertKind::UpdateOffered, now, {fork, installed, offered}, out);
    }
    tell(out);
}

// Conditions of the whole farm live under the empty name. They end as soon as they are reported
// off, without the clearSeconds wait.
void AlertEngine::setFarmCondition(AlertKind kind, bool on, const QStringList& args, qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        Fork& f = forks_[QString()];
        if (on)
            raise(f, QString(), kind, now, args, out);
        else
            clear(f, QString(), kind, now, out);
    }
    tell(out);
}

void AlertEngine::setRolledBack(const QString& fork, const QStringList& args, qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        // Ended first, since raise would otherwise keep the older roll-back. Empty args only end
        // the alert.
        Fork& f = forks_[fork];
        // Another roll-back: the alert says the newest.
        clear(f, fork, AlertKind::RolledBack, now, out);
        if (!args.isEmpty()) raise(f, fork, AlertKind::RolledBack, now, args, out);
    }
    tell(out);
}

// Call it without the lock: the callback may then ask the engine something, such as its standing
// alerts, without waiting for a lock its own thread holds. An empty callback is skipped.
void AlertEngine::tell(const std::vector<AlertChange>& changes) const {
    for (const AlertChange& c : changes)
        if (notify_) notify_(c);
}

// Applies the rules to one record, with the lock held. Each condition found is raised again at
// every check, which is harmless because raise ignores an alert that stands and only cancels its
// ending.
void AlertEngine::check(Fork& f, const QString& fork, qint64 now, std::vector<AlertChange>& out) {
    if (f.place) {
        // A place has no rules of its own here: its state comes from setPlaceCondition, and this
        // loop only lets the clearSeconds wait run out for conditions reported off.
        for (const auto& [kind, on] : f.placeOn)
            if (!on) ease(f, fork, kind, now, out);
        return;
    }
    if (!f.started) return;
    const AlertSettings& s = settings_;
    // since is the last challenge, or the start when none has come yet. A limit of 0 turns the
    // rule off and lets a standing alert ease away.
    if (s.silentSeconds > 0 && now - f.since >= s.silentSeconds)
        raise(f, fork, AlertKind::Silent, now, {fork, QString::number(now - f.since)}, out);
    else
        ease(f, fork, AlertKind::Silent, now, out);
    // While the connection is down but not yet for farmerSeconds, neither branch runs, so a short
    // break raises nothing.
    if (f.farmerDown && s.farmerSeconds > 0 && now - f.farmerDownSince >= s.farmerSeconds)
        raise(f, fork, AlertKind::FarmerLost, now, {fork, QString::number(now - f.farmerDownSince)},
              out);
    else if (!f.farmerDown)
        ease(f, fork, AlertKind::FarmerLost, now, out);
    // Dated by the first warning, not by now, so the lookup leaves the window at the right time.
    if (f.pendingSlow > 0 && now - f.pendingAt >= kPendingWarningSeconds) {
        f.slow.emplace_back(f.pendingAt, f.pendingSlow);  // no challenge line came
        f.pendingSlow = 0;
    }
    while (!f.slow.empty() && now - f.slow.front().first >= kLookupWindowSeconds)
        f.slow.pop_front();
    // With a lookupCount of 3 and slow lookups at 0, 100 and 650, the first has left the 600
    // second window by 650; two remain and no alert is raised.
    if (static_cast<int>(f.slow.size()) >= s.lookupCount) {
        double slowest = 0;
        for (const auto& [at, seconds] : f.slow)
            slowest = std::max(slowest, seconds);
        raise(f, fork, AlertKind::SlowLookup, now,
              {fork, QString::number(f.slow.size()), number(s.lookupSeconds), number(slowest)},
              out);
    } else {
        ease(f, fork, AlertKind::SlowLookup, now, out);
    }
    // Both are -1 until a count arrives after the start. mostPlots only grows during a run, so a
    // loss stands until the plots return or the harvester is started again.
    if (f.plots >= 0 && f.mostPlots > 0) {
        const qint64 drop = f.mostPlots - f.plots;
        // Either limit is enough, and 0 turns one off. The percentage is compared without a
        // division: from 1000 plots to 940 with a limit of 5, 60 * 100 = 6000 is at least 5 *
        // 1000, so the plots count as lost.
        const bool lost =
            drop > 0 && ((s.plotDrop > 0 && drop >= s.plotDrop) ||
                         (s.plotDropPercent > 0 && drop * 100 >= s.plotDropPercent * f.mostPlots));
        if (lost) {
            QStringList args{fork, QString::number(f.mostPlots), QString::number(f.plots)};
            // The fourth argument makes alertText choose the sentence that names the directories.
            if (!f.fallenDirectories.isEmpty())
                args << f.fallenDirectories.join(QStringLiteral(", "));
            raise(f, fork, AlertKind::PlotsLost, now, args, out);
            refresh(f, AlertKind::PlotsLost, args);
        } else {
            ease(f, fork, AlertKind::PlotsLost, now, out);
        }
    }
    checkOldPlots(f, fork, now, out);
    // Another failure of a known plot only moves lastFailure and does not call raise, so the else
    // branch has to cancel an ending that had begun.
    if (f.standing.count(AlertKind::PlotFailed) && now - f.lastFailure >= kPlotFailureSeconds)
        ease(f, fork, AlertKind::PlotFailed, now, out);
    else
        f.goneSince.erase(AlertKind::PlotFailed);
    // memory is in bytes and the limit in units of 1048576 bytes. Exactly the limit is still
    // allowed, and the figures in the text are rounded down.
    if (s.harvesterMemoryMB > 0 && f.memory > s.harvesterMemoryMB * 1048576) {
        const QStringList args{fork, QString::number(f.memory / 1048576),
                               QString::number(s.harvesterMemoryMB)};
        raise(f, fork, AlertKind::HarvesterMemory, now, args, out);
        refresh(f, AlertKind::HarvesterMemory, args);
    } else {
        ease(f, fork, AlertKind::HarvesterMemory, now, out);
    }
}

// Brings the figures of a standing alert up to date without a new notice: no change is queued and
// the alert keeps its time.
void AlertEngine::refresh(Fork& f, AlertKind kind, const QStringList& args) {
    const auto it = f.standing.find(kind);
    if (it == f.standing.end() || it->second.args == args) return;
    it->second.args = args;
    it->second.message = alertText(it->second);
}

// Two signs raise this alert: a proof dropped by the phase-out within the last day, or a run of
// challenges without an eligible plot that is too long to be chance.
void AlertEngine::checkOldPlots(Fork& f, const QString& fork, qint64 now,
                                std::vector<AlertChange>& out) {
    const bool dropped = f.lastDrop > 0 && now - f.lastDrop < kDropStandsSeconds;
    bool neverEligible = false;
    if (f.plots > 0) {
        // The chance that N plots give no eligible plot in c challenges in a
        // row is (1 - p)^(N c): the run that makes it less than one in a
        // billion, at the rate this harvester showed (or a filter of 512
        // before it has shown enough), and never under 20 challenges.
        const double rate = f.eligibleSeen >= 50 && f.plotChallenges > 0
                                ? double(f.eligibleSeen) / f.plotChallenges
                                : 1.0 / 512;
        // At 1/512, 100 plots need 106 such challenges in a row. 1000 plots would need only 11, so
        // the floor of 20 applies. log1p keeps its precision for small rates.
        const double needed =
            std::max(20.0, std::ceil(std::log(1e9) / (double(f.plots) * -std::log1p(-rate))));
        neverEligible = double(f.zeroRun) >= needed;
    }
    // A scan that counted 0 old plots rules the alert out, whatever the two signs say. A negative
    // count means not known and does not.
    f.skipping = (dropped || neverEligible) && f.oldPlots != 0;
    if (f.skipping) {
        // Without a known count all plots are taken as old: 200 plots and a count of -1 give 200
        // of 200. The total in the arguments is never below the old count, even while plots is
        // still -1.
        const qint64 old = f.oldPlots > 0 ? f.oldPlots : std::max<qint64>(f.plots, 0);
        const QStringList args{fork, QString::number(old),
                               QString::number(std::max<qint64>(f.plots, old)),
                               QString::number(f.dropsToday)};
        raise(f, fork, AlertKind::OldPlotsSkipped, now, args, out);
        refresh(f, AlertKind::OldPlotsSkipped, args);
    } else {
        ease(f, fork, AlertKind::OldPlotsSkipped, now, out);
    }
}

// Reporting the same state again does not reset a running harvester. The list of failed plots, the
// memory and the last scan outlive a restart, so a plot that failed before is not announced as
// new.
void AlertEngine::setStarted(const QString& fork, bool started, qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        Fork& f = forks_[fork];
        if (started && !f.started) {
            f.started = true;
            // Silence is counted from the start, which gives the harvester the full silentSeconds
            // for its first challenge.
            f.since = now;
            f.slow.clear();
            f.pendingSlow = 0;
            // Forgotten at each start, so a harvester that comes back with fewer plots is not
            // compared with its earlier run.
            f.mostPlots = -1;
            f.plots = -1;
            f.farmerDown = false;
            f.zeroRun = 0;
            f.eligibleSeen = 0;
            f.plotChallenges = 0;
            f.lastDrop = 0;
        } else if (!started && f.started) {
            f.started = false;
        }
        // Runs even if the harvester was already known as stopped, which also ends alerts put back
        // by restore.
        if (!started) clearAll(f, fork, now, out);  // a stopped harvester has nothing to warn of
    }
    tell(out);
}

void AlertEngine::event(const QString& fork, const LogEvent& ev, qint64 plots, qint64 now) {
    std::vector<AlertChange> out;
    {
        // A unique_lock, because the early return below must release it before tell.
        std::unique_lock lock(mutex_);
        Fork& f = forks_[fork];
        // A plot the client cannot open is said right at the harvester's
        // start, before the ticker has seen it started: taken at once. One
        // it failed on before (in this run of the program) is not new.
        if (ev.kind == LogEvent::Kind::PlotLoadFailed && !ev.text.isEmpty()) {
            if (f.failedPlots.contains(ev.text)) {
                // Only the time moves on; check keeps the alert standing from it.
                f.lastFailure = now;  // still failing
            } else if (f.failedPlots.size() < 10000) {
                // The limit bounds the list and the linear search through it. New plots beyond it
                // change nothing.
                f.failedPlots << ev.text;
                f.lastFailure = now;
                // The first failed plot and the number of them all: with three, the text names the
                // first and adds two more.
                const QStringList args{fork, f.failedPlots.front(),
                                       QString::number(f.failedPlots.size())};
                raise(f, fork, AlertKind::PlotFailed, now, args, out);
                refresh(f, AlertKind::PlotFailed, args);
            }
        }
        if (!f.started) {
            lock.unlock();
            tell(out);
            return;
        }
        const AlertSettings& s = settings_;
        switch (ev.kind) {
            case LogEvent::Kind::Challenge: {
                // Restarts the count of silence; the other kinds of event do not.
                f.since = now;
                // A challenge line means the farmer is there.
                f.farmerDown = false;
                // A challenge line with no plots breaks the run too, since it says nothing about
                // the filter.
                if (ev.eligible == 0 && ev.plots > 0)
                    ++f.zeroRun;
                else
                    f.zeroRun = 0;
                if (ev.plots > 0) {
                    // Summed over the run for the rate in checkOldPlots: 50 eligible out of 25600
                    // plots tried gives 1/512.
                    f.eligibleSeen += ev.eligible;
                    f.plotChallenges += double(ev.plots);
                }
                // Joins the warnings with their challenge line: warnings of 12 and 8 seconds and a
                // line of 9 give one lookup of 12, not three.
                const double seconds = std::max(ev.time, f.pendingSlow);
                f.pendingSlow = 0;
                if (seconds > s.lookupSeconds) f.slow.emplace_back(now, seconds);
                break;
            }
            case LogEvent::Kind::SlowLookup:
                if (ev.time > s.lookupSeconds) {
                    // Keeps the time of the first warning, so further ones do not put off the
                    // moment when check counts them alone.
                    if (f.pendingSlow <= 0) f.pendingAt = now;
                    f.pendingSlow = std::max(f.pendingSlow, ev.time);
                }
                break;
            case LogEvent::Kind::Connected:
                f.farmerDown = false;
                break;
            case LogEvent::Kind::ProofDropped:
                if (ev.phaseOut) {
                    const qint64 day = localDay(now);
                    // The first drop of a new local day starts the count again; lastDrop is
                    // separate and keeps the alert standing past midnight.
                    if (day != f.dropDay) {
                        f.dropDay = day;
                        f.dropsToday = 0;
                    }
                    ++f.dropsToday;
                    f.lastDrop = now;
                }
                break;

            case LogEvent::Kind::Disconnected:
            case LogEvent::Kind::Reconnecting:
            case LogEvent::Kind::CannotConnect:
                // Clients can log several such lines during one break. Only the first sets the
                // time, or each new attempt would start farmerSeconds again.
                if (!f.farmerDown) {
                    f.farmerDown = true;
                    f.farmerDownSince = now;
                }
                break;
            default:
                break;
        }
        // A negative count means not known. The count is stored before check runs, so a loss is
        // judged on the same event that showed it.
        if (plots >= 0 &&
            (ev.kind == LogEvent::Kind::LoadedTotal || ev.kind == LogEvent::Kind::PlotRefresh ||
             ev.kind == LogEvent::Kind::RefreshBatch || ev.kind == LogEvent::Kind::Challenge)) {
            f.plots = plots;
            f.mostPlots = std::max(f.mostPlots, plots);
        }
        check(f, fork, now, out);
    }
    tell(out);
}

// Needed for what no event announces: silence, a lost farmer, old lookups leaving the window and
// the end of eased alerts.
void AlertEngine::tick(qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, f] : forks_)
            check(f, name, now, out);
    }
    tell(out);
}

// Places share the map with the harvesters, keyed by place instead of fork name.
void AlertEngine::setPlaceCondition(AlertKind kind, const QString& place, bool on,
                                    const QStringList& args, qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        Fork& f = forks_[place];
        f.place = true;
        // An entry set to false is what lets later ticks go on easing the alert until clearSeconds
        // have passed.
        f.placeOn[kind] = on;
        if (on) {
            raise(f, place, kind, now, args, out);
            refresh(f, kind, args);
        } else {
            ease(f, place, kind, now, out);
        }
    }
    tell(out);
}

// fallenDirectories only adds detail to a plot loss. oldPlots is a count, 0 for none, or negative
// when not known.
void AlertEngine::setPlotScan(const QString& fork, const QStringList& fallenDirectories,
                              qint64 oldPlots, qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        Fork& f = forks_[fork];
        f.fallenDirectories = fallenDirectories;
        f.oldPlots = oldPlots;
        check(f, fork, now, out);
    }
    tell(out);
}

// A reading of 0 counts as below the limit and lets a standing memory alert ease away.
void AlertEngine::setMemory(const QString& fork, qint64 residentBytes, qint64 now) {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        Fork& f = forks_[fork];
        f.memory = residentBytes;
        check(f, fork, now, out);
    }
    tell(out);
}

// A name without a record gives an empty list. The alerts are copies, so they can be used after
// the lock is gone.
std::vector<AlertChange> AlertEngine::standing(const QString& fork) const {
    std::lock_guard lock(mutex_);
    std::vector<AlertChange> out;
    const auto it = forks_.find(fork);
    if (it == forks_.end()) return out;
    for (const auto& [kind, a] : it->second.standing)
        out.push_back(a);
    return out;
}

std::vector<AlertChange> AlertEngine::standing() const {
    std::vector<AlertChange> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, f] : forks_)
            for (const auto& [kind, a] : f.standing)
                out.push_back(a);
    }
    // Oldest first, and alerts of the same second keep the order in which they were collected. The
    // copies are sorted after the lock is released.
    std::stable_sort(out.begin(), out.end(),
                     [](const AlertChange& a, const AlertChange& b) { return a.at < b.at; });
    return out;
}

// There is no default case, so a compiler that warns about switches can point out a kind added to
// the enum but not here.
const char* alertKindName(AlertKind kind) {
    switch (kind) {
        case AlertKind::Silent:
            return "silent";
        case AlertKind::SlowLookup:
            return "slow_lookups";
        case AlertKind::PlotsLost:
            return "plots_lost";
        case AlertKind::FarmerLost:
            return "farmer_lost";
        case AlertKind::UpdateOffered:
            return "update_offered";
        case AlertKind::HistoryFailed:
            return "history_failed";
        case AlertKind::StoreFailed:
            return "store_failed";
        case AlertKind::RolledBack:
            return "rolled_back";
        case AlertKind::PlotDirectory:
            return "plot_directory";
        case AlertKind::OldPlotsSkipped:
            return "old_plots_skipped";
        case AlertKind::HarvesterMemory:
            return "harvester_memory";
        case AlertKind::PlotFailed:
            return "plot_failed";
        case AlertKind::NotifyFailed:
            return "notify_failed";
    }
    return "other";
}

// Builds the sentence anew from the kind and its arguments, whose order and number must match what
// the raising method put in. With another number of arguments the stored message is used.
QString alertText(const AlertChange& alert) {
    const QStringList& v = alert.args;
    // An argument that is absent or not a number gives 0.
    const auto integer = [&](int i) { return v.value(i).toLongLong(); };
    switch (alert.kind) {
        case AlertKind::Silent:
            if (v.size() == 2)
                return IdResF(QStringLiteral("alert.silent"), {v[0], duration(integer(1))});
            break;
        case AlertKind::FarmerLost:
            if (v.size() == 2)
                return IdResF(QStringLiteral("alert.farmerLost"), {v[0], duration(integer(1))});
            break;
        case AlertKind::SlowLookup:
            if (v.size() == 4)
                return IdResF(QStringLiteral("alert.slowLookup"), {v[0], v[1], v[2], v[3]});
            break;
        case AlertKind::PlotsLost:
            if (v.size() == 3)
                return IdResF(QStringLiteral("alert.plotsLost"), {v[0], integer(1), integer(2)});
            if (v.size() == 4)
                return IdResF(QStringLiteral("alert.plotsLostIn"),
                              {v[0], integer(1), integer(2), v[3]});
            break;
        case AlertKind::PlotDirectory:
            // The directory, its mount, the plots before and now, the forks, the trouble.
            if (v.size() == 6) {
                // Any trouble other than gone or unreadable is told as lost plots.
                const QString key = v[5] == QLatin1String("gone")
                                        ? QStringLiteral("alert.plotDir.gone")
                                    : v[5] == QLatin1String("unreadable")
                                        ? QStringLiteral("alert.plotDir.unreadable")
                                        : QStringLiteral("alert.plotDir.lost");
                return IdResF(key, {v[0], v[1], integer(2), integer(3), v[4]});
            }
            break;
        case AlertKind::OldPlotsSkipped:
            if (v.size() == 4)
                return IdResF(
                    QStringLiteral("alert.oldPlotsSkipped"),
                    {v[0], groupedNumber(integer(1)), groupedNumber(integer(2)), integer(3)});
            break;
        case AlertKind::HarvesterMemory:
            if (v.size() == 3)
                return IdResF(QStringLiteral("alert.harvesterMemory"),
                              {v[0], integer(1), integer(2)});
            break;
        case AlertKind::NotifyFailed:
            if (v.size() == 2) return IdResF(QStringLiteral("alert.notifyFailed"), {v[0], v[1]});
            break;
        case AlertKind::PlotFailed:
            if (v.size() == 3)
                return integer(2) > 1 ? IdResF(QStringLiteral("alert.plotFailedMany"),
                                               {v[0], v[1], integer(2) - 1})
                                      : IdResF(QStringLiteral("alert.plotFailed"), {v[0], v[1]});
            break;
        case AlertKind::UpdateOffered:
            // The arguments are fork, installed, offered, but the sentence takes the offered
            // version before the installed one.
            if (v.size() == 3)
                return IdResF(QStringLiteral("alert.updateOffered"), {v[0], v[2], v[1]});
            break;
        case AlertKind::HistoryFailed:
            if (v.size() == 1) return IdResF(QStringLiteral("alert.historyFailed"), {v[0]});
            break;
        case AlertKind::StoreFailed:
            // The argument is already the whole sentence.
            if (v.size() == 1) return v[0];
            break;
        case AlertKind::RolledBack:
            if (v.size() == 4)
                return IdResF(QStringLiteral("alert.rolledBack"), {v[0], v[1], v[2], v[3]});
            break;
    }
    // During raise the message is still empty, so a new alert with the wrong number of arguments
    // would get an empty text.
    return alert.message;
}

QString alertEndedText(const AlertChange& alert) {
    return IdResF(QStringLiteral("alert.cleared"), {alertText(alert)});
}

// Returns a shared owner, so the engine stays alive for the caller even if another one is set
// meanwhile. It is null until one has been set.
std::shared_ptr<AlertEngine> alertEngine() {
    std::lock_guard lock(engineMutex());
    return engineSlot();
}

void setAlertEngine(std::shared_ptr<AlertEngine> engine) {
    std::lock_guard lock(engineMutex());
    engineSlot() = std::move(engine);
}

}  // namespace pw
