#pragma once

#include "alerts/alert_engine.h"
#include "common/error.h"
#include "notify/notify_channel.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace pw {

// The settings of the farmer's channels and what goes on them.
struct NotifySettings {
    std::vector<NotifyChannel> channels;  // "notifyChannels"
    int summaryHour = -1;                 // "notifySummaryHour": 0–23, local; -1 off
    int quietFrom = -1, quietTo = -1;     // "notifyQuietHours" "23-7": hours; -1 none
    QString heartbeatUrl;                 // "notifyHeartbeatUrl"
    int heartbeatMinutes = 5;             // "notifyHeartbeatMinutes"
    int retrySeconds = 30;                // "notifyRetrySeconds": a failed message's first wait
    int groupSeconds = 30;                // "notifyGroupSeconds": the grouping window
    // Reads the settings; an error (in the user's words) says what is wrong,
    // and the rest is used.
    static Result<NotifySettings> load();
    // True at local time `t` within the quiet hours; `end` gets when they end.
    bool quiet(qint64 t, qint64* end = nullptr) const;
};

// Takes the farm's alerts and proofs, groups what comes together, and puts
// each message into the outbox for every channel that wants it; a thread of
// its own delivers them in order, retrying a failing channel with backoff
// for up to a day (across restarts: the outbox is in the store), and pings
// the heartbeat. Nothing here waits for a network: the farm, a harvester
// command and the interface thread never do either.
class Notifier {
  public:
    struct Hooks {
        std::function<void(const QString& text)> log;  // a line of the farm's log
        // A channel started or stopped failing for good (the farm's alert).
        std::function<void(const QString& channel, bool failing, const QString& error)> failing;
        // The daily summary's text for the day before `now` (short, and full).
        std::function<std::pair<QString, QString>(qint64 now)> summary;
    };
    Notifier(NotifySettings settings, Hooks hooks);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // An alert raised or ended. The first of a quiet spell goes out within
    // half a second, with whatever came in that moment; what follows in the
    // half minute goes out at its end as one message. `cause` names what
    // several harvesters may share (a farmer's address): one line for all.
    // `farmWide`: an outage of the whole farm, sent even in quiet hours.
    void alert(const AlertChange& change, const QString& cause, bool farmWide, qint64 now);
    // `fork` found `proofs` new proofs.
    void proof(const QString& fork, qint64 proofs, qint64 now);
    // The clock: the heartbeat (while `farming`) and the daily summary come due.
    void tick(qint64 now, bool farming);
    // Sends a test message on the named channel (or every one) now and
    // waits: per channel the server's answer or the error.
    using TestResults = std::vector<std::pair<QString, Result<QString>>>;
    TestResults test(const QString& channel);
    // The same on a thread of its own, `done` called there; safe when the
    // notifier goes meanwhile.
    void testLater(const QString& channel, std::function<void(const TestResults&)> done);
    // Ends the delivering thread (what waits stays in the outbox).
    void stop();

    struct ChannelFigures {
        QString name;
        qint64 sent = 0, failed = 0, queued = 0;
    };
    std::vector<ChannelFigures> figures() const;
    const NotifySettings& settings() const;

    // How long a failing channel waits before its next try (tries so far):
    // doubling from `first`, at most half an hour.
    static qint64 backoffSeconds(int tries, int first = 30);
    // What comes within this moment of a window's first alert goes out with it.
    static constexpr qint64 kSettleMs = 500;
    // A channel takes at most one message this often (5 a second).
    static constexpr qint64 kPaceMs = 200;
    static constexpr qint64 kKeepSeconds = 86400;
    static constexpr int kFailingAfter = 3;  // failed tries in a row before the alert

  private:
    struct Core;
    std::shared_ptr<Core> core_;  // shared with the delivering thread, which may outlive a stop
};

}  // namespace pw
