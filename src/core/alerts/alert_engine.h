#pragma once

#include "harvest/log_parser.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pw {

// What a farmer is warned of, per started harvester.
enum class AlertKind {
    Silent = 1,      // no challenge line for a while
    SlowLookup = 2,  // lookups over the limit, several times in ten minutes
    PlotsLost = 3,   // fewer plots than the most seen since the start
    FarmerLost = 4,  // no farmer connection since a failure
    // A newer client is offered and nobody is there to install it (the
    // headless program); ends when the offer does, not when the harvester stops.
    UpdateOffered = 5,
    // Farm-wide (no fork): the history cannot be written; the statistics are.
    HistoryFailed = 6,
    // Farm-wide: the store could not be opened as it should at start; the
    // farm runs on without it (the text says how, and where a damaged file went).
    StoreFailed = 7,
    // A release did not prove itself and the old one was put back; ends
    // when a later release of the same fork (or program) proves itself.
    RolledBack = 8,
    // A plot directory that is gone, cannot be read, or lost plots between two
    // scans: one alert per directory, whichever forks use it. Its `fork` field
    // holds the directory (a place, not a harvester).
    PlotDirectory = 9,
    // The client no longer farms old-format plots (the hard fork's phase-out).
    OldPlotsSkipped = 10,
    // One harvester's processes use more memory than the setting allows.
    HarvesterMemory = 11,
    // The client could not open a plot it had not failed on before.
    PlotFailed = 12,
    // Farm-wide: a notification channel keeps failing (its messages wait in
    // the outbox); ends when it takes one again.
    NotifyFailed = 13,
};
inline constexpr int kLastAlertKind = 13;
// The kind's name in metrics and messages ("farmer_lost").
const char* alertKindName(AlertKind kind);

// Thresholds, from the settings (keys and defaults in alert_engine.cpp).
struct AlertSettings {
    bool enabled = true;
    qint64 silentSeconds = 300;
    double lookupSeconds = 5;
    int lookupCount = 3;
    qint64 plotDrop = 1;         // plots
    qint64 plotDropPercent = 0;  // of the most seen; 0: plots only
    qint64 farmerSeconds = 120;
    // A raised alert ends only once its condition has been gone this long,
    // so that a value going to and fro raises it once, not at every turn.
    qint64 clearSeconds = 60;
    qint64 harvesterMemoryMB = 0;  // 0: off

    // Reads the settings keys; a missing or unreadable value keeps its default.
    static AlertSettings load();
};

// An alert beginning (raised) or ending.
struct AlertChange {
    QString fork;
    AlertKind kind = AlertKind::Silent;
    bool raised = true;
    qint64 at = 0;
    qint64 endedAt = 0;  // a stored alert that has ended: when
    // The figures the text is made of, by kind (the fork first; durations in
    // seconds), so that a stored alert reads in the language in use.
    QStringList args;
    QString message;  // as it read when raised: for a row without figures
    // Raised within kNotifySeconds of the harvester's last notification: a
    // line in the log, not another desktop notification.
    bool quiet = false;
};

inline constexpr qint64 kNotifySeconds = 300;

// The alert's text in the current language (its stored message when it has
// no figures, as rows of older versions).
QString alertText(const AlertChange& alert);
// The text of an alert that has ended, in the current language.
QString alertEndedText(const AlertChange& alert);

// Watches the live log events of every harvester and the clock, and tells
// when a condition begins and when it ends: each once, never again while it
// stands. Thread-safe; the notification runs outside its lock.
class AlertEngine {
  public:
    using Notify = std::function<void(const AlertChange&)>;
    explicit AlertEngine(Notify notify, AlertSettings settings = {});

    void setSettings(const AlertSettings& settings);
    AlertSettings settings() const;
    // An alert that stood when the program last ended: known as raised, so it
    // is not raised again, and cleared when its condition is over.
    void restore(const AlertChange& alert);

    // Whether the harvester is started and caught up, as the ticker sees it at
    // `now`; a harvester that stops has its standing alerts cleared.
    void setStarted(const QString& fork, bool started, qint64 now);
    // A live line of a started harvester (lines read while catching up are
    // not given). `plots` is the harvester's plot count after the line.
    void event(const QString& fork, const LogEvent& ev, qint64 plots, qint64 now);
    // The clock: conditions that begin or end with time.
    void tick(qint64 now);
    // The update server offers `offered` for the fork's installed client; an
    // offer that is no longer there (`offered` empty) ends the alert.
    void setOffer(const QString& fork, const QString& installed, const QString& offered,
                  qint64 now);

    // A farm-wide condition (HistoryFailed, StoreFailed) begins or ends; its
    // alert has no fork and ends as soon as the condition does.
    void setFarmCondition(AlertKind kind, bool on, const QStringList& args, qint64 now);
    // A roll-back of `fork` (empty: the program itself): `args` are what,
    // which release, what is back and why; empty args end the alert.
    void setRolledBack(const QString& fork, const QStringList& args, qint64 now);

    // A condition of a place (a plot directory: `kind` PlotDirectory) begins,
    // changes (`args` then replace the standing alert's, without another
    // notification) or ends (after clearSeconds, as a harvester's).
    void setPlaceCondition(AlertKind kind, const QString& place, bool on, const QStringList& args,
                           qint64 now);
    // What the plot scan says of a fork: the directories whose counts fell
    // (named by the plot-drop alert) and its plots of the old format.
    void setPlotScan(const QString& fork, const QStringList& fallenDirectories, qint64 oldPlots,
                     qint64 now);
    // The resident memory of the harvester's processes.
    void setMemory(const QString& fork, qint64 residentBytes, qint64 now);

    // The alerts standing for `fork`, with their messages.
    std::vector<AlertChange> standing(const QString& fork) const;
    // Every standing alert, oldest first.
    std::vector<AlertChange> standing() const;

  private:
    struct Fork {
        bool started = false;
        qint64 since = 0;                            // started, or last challenge
        std::deque<std::pair<qint64, double>> slow;  // time, seconds
        double pendingSlow = 0;  // the client's warnings since the last challenge line
        qint64 pendingAt = 0;
        qint64 mostPlots = -1;
        qint64 plots = -1;
        bool farmerDown = false;
        qint64 farmerDownSince = 0;
        std::map<AlertKind, AlertChange> standing;
        std::map<AlertKind, qint64> goneSince;  // a standing alert whose condition ended
        bool notified = false;
        qint64 lastNotified = 0;
        // A place, not a harvester: its conditions, by kind.
        bool place = false;
        std::map<AlertKind, bool> placeOn;
        QStringList fallenDirectories;
        qint64 oldPlots = -1;     // from the scan; -1 unknown
        qint64 zeroRun = 0;       // challenges in a row with no eligible plot
        qint64 eligibleSeen = 0;  // eligible plots and plot-challenges since the start
        double plotChallenges = 0;
        qint64 lastDrop = 0;  // the last proof dropped by the phase-out
        qint64 dropsToday = 0;
        qint64 dropDay = 0;  // local day of dropsToday
        bool skipping = false;
        qint64 memory = -1;
        QStringList failedPlots;  // new plot failures since the start
        qint64 lastFailure = 0;
    };
    // A standing alert takes new figures (no new notification).
    void refresh(Fork& f, AlertKind kind, const QStringList& args);
    void checkOldPlots(Fork& f, const QString& fork, qint64 now, std::vector<AlertChange>& out);
    void raise(Fork& f, const QString& fork, AlertKind kind, qint64 now, QStringList args,
               std::vector<AlertChange>& out);
    void clear(Fork& f, const QString& fork, AlertKind kind, qint64 now,
               std::vector<AlertChange>& out);
    // The condition of `kind` is not there: the alert ends once it has
    // stayed away for the settings' clearSeconds.
    void ease(Fork& f, const QString& fork, AlertKind kind, qint64 now,
              std::vector<AlertChange>& out);
    void clearAll(Fork& f, const QString& fork, qint64 now, std::vector<AlertChange>& out);
    void check(Fork& f, const QString& fork, qint64 now, std::vector<AlertChange>& out);
    // Tells the changes, outside the lock.
    void tell(const std::vector<AlertChange>& changes) const;

    Notify notify_;
    mutable std::mutex mutex_;
    AlertSettings settings_;
    std::map<QString, Fork> forks_;
};

// The program-wide engine (null until the main window makes it).
std::shared_ptr<AlertEngine> alertEngine();
void setAlertEngine(std::shared_ptr<AlertEngine> engine);

}  // namespace pw
