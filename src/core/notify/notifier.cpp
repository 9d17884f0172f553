#include "notify/notifier.h"

#include "i18n/lang.h"
#include "net/http.h"
#include "notify/notify_outbox.h"
#include "store/harvester_cfg.h"

#include <QDateTime>
#include <QHostInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace pw {

namespace {

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

QString setting(const char* key) {
    return readConfigItem(QString::fromLatin1(key)).value.trimmed();
}

// "chia, flax, ssd and 12 more".
QString forkList(const QStringList& forks) {
    constexpr int kNamed = 3;
    if (forks.size() <= kNamed + 1) return forks.join(QStringLiteral(", "));
    return IdResF(QStringLiteral("notify.andMore"),
                  {QStringList(forks.mid(0, kNamed)).join(QStringLiteral(", ")),
                   qint64(forks.size() - kNamed)});
}

}  // namespace

Result<NotifySettings> NotifySettings::load() {
    NotifySettings s;
    Error problem;  // the first one found
    const auto bad = [&](const char* key, const QString& value) {
        if (!problem) problem = Error(IdResF(QStringLiteral("notify.badSetting"), {key, value}));
    };
    // A whole number in [lo, hi]; an unset key keeps the default.
    const auto whole = [&](const char* key, int lo, int hi, int& into) {
        const QString text = setting(key);
        if (text.isEmpty()) return;
        bool ok = false;
        const int v = text.toInt(&ok);
        if (ok && v >= lo && v <= hi)
            into = v;
        else
            bad(key, text);
    };
    auto [channels, err] = parseNotifyChannels(setting("notifyChannels"));
    if (err)
        problem = err;
    else
        s.channels = std::move(channels);
    whole("notifySummaryHour", 0, 23, s.summaryHour);
    whole("notifyHeartbeatMinutes", 1, 1440, s.heartbeatMinutes);
    whole("notifyGroupSeconds", 1, 600, s.groupSeconds);
    whole("notifyRetrySeconds", 1, 1800, s.retrySeconds);
    const QString quiet = setting("notifyQuietHours");
    if (!quiet.isEmpty()) {
        const QStringList ends = quiet.split(QChar('-'));
        bool okFrom = false, okTo = false;
        const int from = ends.value(0).section(QChar(':'), 0, 0).trimmed().toInt(&okFrom);
        const int to = ends.value(1).section(QChar(':'), 0, 0).trimmed().toInt(&okTo);
        if (ends.size() == 2 && okFrom && okTo && from >= 0 && from <= 23 && to >= 0 && to <= 23 &&
            from != to) {
            s.quietFrom = from;
            s.quietTo = to;
        } else {
            bad("notifyQuietHours", quiet);
        }
    }
    s.heartbeatUrl = setting("notifyHeartbeatUrl");
    if (!s.heartbeatUrl.isEmpty() && checkUrl(s.heartbeatUrl)) {
        bad("notifyHeartbeatUrl", QString());  // the address holds the check's key: not shown
        s.heartbeatUrl.clear();
    }
    return {std::move(s), problem};
}

bool NotifySettings::quiet(qint64 t, qint64* end) const {
    if (quietFrom < 0) return false;
    const QDateTime local = QDateTime::fromSecsSinceEpoch(t);
    const int h = local.time().hour();
    const bool in =
        quietFrom < quietTo ? h >= quietFrom && h < quietTo : h >= quietFrom || h < quietTo;
    if (in && end) {
        QDateTime e(local.date(), QTime(quietTo, 0));
        if (e <= local) e = e.addDays(1);
        *end = e.toSecsSinceEpoch();
    }
    return in;
}

// Everything the delivering thread shares with the farm's side.
struct Notifier::Core {
    struct Pending {
        AlertChange change;
        QString cause;
        bool farmWide = false;
    };
    NotifySettings settings;
    Hooks hooks;
    QString host;

    std::mutex mutex;  // pending, the clocks
    std::vector<Pending> pending;
    // The grouping window: opened by an alert when none is open. What comes
    // in its first moment goes out at once, as one message; what comes in
    // the rest of the half minute goes out at its end, as one more.
    qint64 windowStartMs = 0;  // 0: no window open
    bool firstOut = false;
    qint64 lastBeat = 0;
    qint64 lastSummaryDay = 0;
    std::atomic<bool> beatDue{false};

    mutable std::mutex figuresMutex;
    std::map<QString, ChannelFigures> figures;
    std::map<QString, int> failures;  // failed tries in a row; the thread's own
    std::set<QString> working;        // channels that took a message in this run

    std::mutex wakeMutex;
    std::condition_variable wake;
    bool woken = false;
    bool finished = false;
    std::atomic<bool> stopping{false};

    void log(const QString& text) const {
        if (hooks.log) hooks.log(text);
    }
    void signal() {
        std::lock_guard lock(wakeMutex);
        woken = true;
        wake.notify_all();
    }
    void enqueue(const NotifyMessage& m, bool urgent, qint64 now);
    // Takes what the window has for a message now (`all`: whatever waits);
    // the milliseconds until the window wants this again (-1: no window).
    qint64 flush(qint64 nowMs, bool all);
    void compose(const std::vector<Pending>& taken, qint64 now);
    void run();
    bool deliverDue(qint64 now, qint64* nextDue);
};

void Notifier::Core::enqueue(const NotifyMessage& m, bool urgent, qint64 now) {
    QStringList wanting;
    for (const NotifyChannel& c : settings.channels)
        if (c.wants(m.event)) wanting << c.name;
    if (wanting.isEmpty()) return;
    qint64 held = 0;  // none: at once
    qint64 end = 0;
    // Quiet hours hold everything but an outage of the whole farm.
    if (!urgent && settings.quiet(now, &end)) held = end;
    if (Error err = outboxAdd(wanting, m, now, held))
        log(IdResF(QStringLiteral("notify.outboxFailed"), {err.text()}));
    signal();
}

qint64 Notifier::Core::flush(qint64 nowMs, bool all) {
    std::vector<Pending> taken;
    qint64 again = -1;
    {
        std::lock_guard lock(mutex);
        if (windowStartMs == 0) return -1;
        const qint64 age = nowMs - windowStartMs;
        const qint64 groupMs = qint64(settings.groupSeconds) * 1000;
        if (all || age >= groupMs) {
            taken.swap(pending);
            windowStartMs = 0;  // the next alert opens a new one
        } else if (!firstOut && age >= kSettleMs) {
            taken.swap(pending);
            firstOut = true;
            again = groupMs - age;
        } else {
            again = (firstOut ? groupMs : kSettleMs) - age;
        }
    }
    if (!taken.empty()) compose(taken, nowMs / 1000);
    return again;
}

void Notifier::Core::compose(const std::vector<Pending>& taken, qint64 now) {
    for (const bool raised : {true, false}) {
        // One line per shared cause (a farmer's address) with the harvesters
        // it touches; one line for each other alert.
        std::vector<std::pair<QString, QStringList>> causes;  // "kind cause", forks
        QStringList lines, forks, kinds;
        bool urgent = false;
        for (const Pending& p : taken) {
            if (p.change.raised != raised) continue;
            urgent = urgent || (raised && p.farmWide);
            if (!forks.contains(p.change.fork)) forks << p.change.fork;
            const QString kind = QString::fromLatin1(alertKindName(p.change.kind));
            if (!kinds.contains(kind)) kinds << kind;
            if (p.change.kind == AlertKind::FarmerLost && !p.cause.isEmpty()) {
                auto it = std::find_if(causes.begin(), causes.end(),
                                       [&](const auto& c) { return c.first == p.cause; });
                if (it == causes.end()) {
                    causes.emplace_back(p.cause, QStringList());
                    it = causes.end() - 1;
                    lines << QString();  // its place in the order
                }
                it->second << p.change.fork;
                continue;
            }
            lines << (raised ? alertText(p.change) : alertEndedText(p.change));
        }
        if (lines.isEmpty()) continue;
        size_t next = 0;
        for (QString& line : lines) {
            if (!line.isEmpty()) continue;
            const auto& [cause, touched] = causes[next++];
            line = IdResF(
                raised ? QStringLiteral("notify.farmerDown") : QStringLiteral("notify.farmerBack"),
                {cause, forkList(touched)});
        }
        NotifyMessage m;
        m.event = raised ? QStringLiteral("raised") : QStringLiteral("ended");
        m.fork = forks.size() == 1 ? forks[0] : QString();
        m.kind = kinds.size() == 1 ? kinds[0] : QStringLiteral("grouped");
        m.time = now;
        m.host = host;
        m.text = lines.join(QChar('\n'));
        m.title = lines.size() == 1 ? lines[0]
                                    : IdResF(raised ? QStringLiteral("notify.alertsRaised")
                                                    : QStringLiteral("notify.alertsEnded"),
                                             {qint64(lines.size())});
        enqueue(m, urgent, now);
    }
}

qint64 Notifier::backoffSeconds(int tries, int first) {
    return std::min<qint64>(qint64(std::max(first, 1)) << std::clamp(tries - 1, 0, 16), 1800);
}

bool Notifier::Core::deliverDue(qint64 now, qint64* nextDue) {
    // One message per channel and pass, the passes kPaceMs apart: a backlog
    // drains at a pace hosted services accept, and costs the machine little.
    bool more = false;
    for (const NotifyChannel& c : settings.channels) {
        for (;;) {
            if (stopping.load()) return false;
            auto [row, err] = outboxFirst(c.name, now);
            if (err || row.id == 0) break;
            if (row.nextTry > now) {
                *nextDue = std::min(*nextDue, row.nextTry);
                break;  // the order is kept: later ones wait behind it
            }
            const Error sent = deliverNotification(c, row.message);
            if (!sent) {
                outboxDone(row.id);
                {
                    std::lock_guard lock(figuresMutex);
                    ++figures[c.name].sent;
                }
                // The first message taken in a run ends a failing alert that
                // stood when the program last ended, too.
                if ((failures[c.name] >= kFailingAfter || !working.count(c.name)) && hooks.failing)
                    hooks.failing(c.name, false, {});
                working.insert(c.name);
                failures[c.name] = 0;
                more = true;
                break;
            }
            const int tries = row.tries + 1;
            const qint64 wait = backoffSeconds(tries, settings.retrySeconds);
            const qint64 retry = now + wait;
            outboxRetry(row.id, tries, retry);
            *nextDue = std::min(*nextDue, retry);
            {
                std::lock_guard lock(figuresMutex);
                ++figures[c.name].failed;
            }
            log(IdResF(QStringLiteral("notify.failed"), {c.name, sent.text(), wait}));
            if (++failures[c.name] == kFailingAfter && hooks.failing)
                hooks.failing(c.name, true, sent.text());
            break;
        }
    }
    return more;
}

void Notifier::Core::run() {
    while (!stopping.load()) {
        const qint64 now = nowSeconds();
        if (auto [dropped, err] = outboxDropOlder(now - kKeepSeconds); !err && dropped > 0)
            log(IdResF(QStringLiteral("notify.dropped"), {dropped}));
        if (beatDue.exchange(false)) {
            // The address may hold the check's key: it is not written out.
            if (auto [body, err] = RequestGet(settings.heartbeatUrl); err)
                log(IdResF(QStringLiteral("notify.heartbeatFailed"), {err.text()}));
        }
        const qint64 windowMs = flush(QDateTime::currentMSecsSinceEpoch(), false);
        qint64 nextDue = now + 60;
        const bool more = deliverDue(now, &nextDue);
        qint64 waitMs = more ? kPaceMs : std::max<qint64>(1, nextDue - nowSeconds()) * 1000;
        if (windowMs >= 0) waitMs = std::min(waitMs, std::max<qint64>(windowMs, 1));
        std::unique_lock lock(wakeMutex);
        // A pace is kept even when woken: only a stop cuts it short.
        if (more)
            wake.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stopping.load(); });
        else
            wake.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return woken || stopping.load(); });
        woken = false;
    }
    std::lock_guard lock(wakeMutex);
    finished = true;
    wake.notify_all();
}

Notifier::Notifier(NotifySettings settings, Hooks hooks) : core_(std::make_shared<Core>()) {
    core_->settings = std::move(settings);
    core_->hooks = std::move(hooks);
    core_->host = QHostInfo::localHostName();
    core_->lastSummaryDay = readConfigItem(QStringLiteral("notifySummaryDay")).value.toLongLong();
    for (const NotifyChannel& c : core_->settings.channels)
        core_->figures[c.name].name = c.name;
    if (core_->settings.channels.empty() && core_->settings.heartbeatUrl.isEmpty()) {
        core_->finished = true;  // nothing to deliver: no thread
        return;
    }
    std::shared_ptr<Core> core = core_;
    std::thread([core] { core->run(); }).detach();
}

Notifier::~Notifier() {
    stop();
}

void Notifier::stop() {
    // Alerts still being grouped go into the outbox first: none is lost.
    core_->flush(QDateTime::currentMSecsSinceEpoch(), true);
    core_->stopping = true;
    std::unique_lock lock(core_->wakeMutex);
    core_->wake.notify_all();
    // A delivery under way has its own time limit: the program does not wait
    // for it (the thread keeps what it needs; the row stays in the outbox).
    core_->wake.wait_for(lock, std::chrono::seconds(1), [&] { return core_->finished; });
}

const NotifySettings& Notifier::settings() const {
    return core_->settings;
}

void Notifier::alert(const AlertChange& change, const QString& cause, bool farmWide, qint64 now) {
    if (core_->settings.channels.empty()) return;
    // A channel's own failure is not sent on the channels: it is the farm's alert.
    if (change.kind == AlertKind::NotifyFailed) return;
    (void)now;  // the window keeps its own clock: it flushes on the delivering thread
    {
        std::lock_guard lock(core_->mutex);
        if (core_->windowStartMs == 0) {
            core_->windowStartMs = QDateTime::currentMSecsSinceEpoch();
            core_->firstOut = false;
        }
        core_->pending.push_back({change, cause, farmWide});
    }
    core_->signal();
}

void Notifier::proof(const QString& fork, qint64 proofs, qint64 now) {
    if (core_->settings.channels.empty() || proofs <= 0) return;
    NotifyMessage m;
    m.event = QStringLiteral("proof");
    m.fork = fork;
    m.time = now;
    m.host = core_->host;
    m.text = IdResF(QStringLiteral("notify.proof"), {fork, proofs});
    m.title = m.text;
    core_->enqueue(m, false, now);
}

void Notifier::tick(qint64 now, bool farming) {
    Core& c = *core_;
    if (!c.settings.heartbeatUrl.isEmpty() && farming &&
        now - c.lastBeat >= qint64(c.settings.heartbeatMinutes) * 60) {
        c.lastBeat = now;
        c.beatDue = true;
        c.signal();
    }
    if (c.settings.summaryHour >= 0 && c.hooks.summary) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(now);
        const qint64 day = local.date().toJulianDay();
        if (local.time().hour() == c.settings.summaryHour && day != c.lastSummaryDay) {
            c.lastSummaryDay = day;
            saveConfigItem(QStringLiteral("notifySummaryDay"), day);  // once a day, restarts too
            const auto [text, full] = c.hooks.summary(now);
            NotifyMessage m;
            m.event = QStringLiteral("summary");
            m.time = now;
            m.host = c.host;
            m.title = IdResF(QStringLiteral("notify.summaryTitle"), {c.host});
            m.text = text;
            m.full = full;
            c.enqueue(m, false, now);
        }
    }
}

namespace {

Notifier::TestResults testChannels(const NotifySettings& settings, const QString& host,
                                   const QString& channel) {
    Notifier::TestResults out;
    const NotifyMessage m = notifyTestMessage(host);
    for (const NotifyChannel& c : settings.channels) {
        if (!channel.isEmpty() && c.name != channel) continue;
        QString answer;
        const Error err = deliverNotification(c, m, &answer);
        out.emplace_back(c.name, Result<QString>{answer, err});
    }
    return out;
}

}  // namespace

Notifier::TestResults Notifier::test(const QString& channel) {
    return testChannels(core_->settings, core_->host, channel);
}

void Notifier::testLater(const QString& channel, std::function<void(const TestResults&)> done) {
    std::shared_ptr<Core> core = core_;
    std::thread([core, channel, done = std::move(done)] {
        done(testChannels(core->settings, core->host, channel));
    }).detach();
}

std::vector<Notifier::ChannelFigures> Notifier::figures() const {
    std::vector<ChannelFigures> out;
    const auto [counts, err] = outboxCounts();
    std::lock_guard lock(core_->figuresMutex);
    for (const NotifyChannel& c : core_->settings.channels) {
        ChannelFigures f = core_->figures.at(c.name);
        if (!err)
            if (const auto it = counts.find(c.name); it != counts.end()) f.queued = it->second;
        out.push_back(f);
    }
    return out;
}

}  // namespace pw
