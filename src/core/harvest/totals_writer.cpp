#include "harvest/totals_writer.h"

#include "alerts/alert_engine.h"
#include "i18n/lang.h"
#include "store/error_log.h"
#include "store/harvester_store.h"

#include <QDateTime>

#include <set>

namespace pw {

namespace {
constexpr auto kBatchWait = std::chrono::seconds(1);
constexpr auto kPruneEvery = std::chrono::hours(1);

// Buckets are keyed by their start. With one at 600 in the map, another at 600 is merged into it,
// while one at 660 gets its own entry; try_emplace leaves an existing bucket untouched.
void mergeHistory(std::map<qint64, HistoryBucket>& into, const HistoryBucket& b) {
    auto [it, added] = into.try_emplace(b.start, b);
    if (!added) it->second.merge(b);
}
}  // namespace

TotalsWriter& TotalsWriter::instance() {
    // The store is made first, so that it is destroyed after the writer has
    // ended, at the program's end: the writer's thread may be in a write.
    Database::instance();
    static TotalsWriter writer;
    return writer;
}

TotalsWriter::~TotalsWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the writer cannot check its condition, miss the change and
        // then sleep through the notification.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Error TotalsWriter::queue(QVariantMap row, const std::vector<HistoryBucket>& history) {
    const QString name = row.value(QStringLiteral("name")).toString();
    Error earlier;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = queued_.empty();
        Pending& p = queued_[name];
        p.row = std::move(row);
        for (const HistoryBucket& b : history)
            mergeHistory(p.history, b);
        if (const auto it = failed_.find(name); it != failed_.end()) {
            earlier = it->second;
            failed_.erase(it);
        }
        // The thread starts with the first queued row. Doing this under the mutex keeps two
        // callers from both starting one, and none is started once the writer is stopping.
        if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
    }
    // Only the first row of a batch wakes the writer: the others join it.
    if (first) wake_.notify_all();
    return earlier;
}

Error TotalsWriter::writeUnlocked(std::unique_lock<std::mutex>& lock, Batch batch) {
    // Marked before the lock is let go: a hold or a flush that comes now
    // waits for this write to end.
    busy_ = true;
    lock.unlock();
    std::vector<QVariantMap> rows;
    bool anyHistory = false;
    for (auto& [name, p] : batch) {
        if (p.row) rows.push_back(*p.row);
        anyHistory = anyHistory || !p.history.empty();
    }
    // The buckets' statements are made one at a time as they are written: a
    // catch-up of weeks of 76 logs would otherwise be held as hundreds of
    // thousands of statements at once.
    auto harvester = batch.begin();
    std::map<qint64, HistoryBucket>::const_iterator bucket;
    bool started = false;
    const Database::StatementSource history = [&](Database::Statement& next) {
        for (;;) {
            if (harvester == batch.end()) return false;
            if (!started) {
                bucket = harvester->second.history.begin();
                started = true;
            }
            if (bucket != harvester->second.history.end()) break;
            ++harvester;
            started = false;
        }
        historyAddStatement(harvester->first, bucket->second, next);
        ++bucket;
        return true;
    };
    Error historyErr;
    const Error err = HarvesterTotalSaveAll(
        rows, anyHistory ? history : Database::StatementSource(), &historyErr);
    if (!err || historyErr) historyResult(historyErr);
    lock.lock();
    busy_ = false;
    ++rounds_;
    if (err || historyErr) {
        // Counts are added, not replaced: what failed must go with the next
        // write, or those minutes would be missing. A row that failed (a full
        // disk) is tried again too, unless a newer one came meanwhile. (A
        // held name was cleared.)
        for (auto& [name, p] : batch) {
            if (held_.count(name) || (p.history.empty() && (!err || !p.row))) continue;
            Pending& again = queued_[name];
            if (err && p.row && !again.row) again.row = std::move(p.row);
            for (const auto& [start, b] : p.history)
                mergeHistory(again.history, b);
        }
    }
    wake_.notify_all();
    return err;
}

void TotalsWriter::historyResult(const Error& err) {
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        tell = bool(err) != bool(historyErr_);
        historyErr_ = err;
    }
    if (!tell) return;
    const std::shared_ptr<AlertEngine> alerts = alertEngine();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (err) {
        Debug().write(IdResF(QStringLiteral("alert.historyFailed"), {err.text()}));
        if (alerts) alerts->setFarmCondition(AlertKind::HistoryFailed, true, {err.text()}, now);
    } else if (alerts) {
        alerts->setFarmCondition(AlertKind::HistoryFailed, false, {}, now);
    }
}

Error TotalsWriter::historyError() const {
    std::lock_guard lock(mutex_);
    return historyErr_;
}

void TotalsWriter::pruneUnlocked(std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    if (pruned_ && now - *pruned_ < kPruneEvery) return;
    // Set before the attempt, so a failed prune also waits the full hour. The first call finds no
    // time here and prunes at once. The interval uses the steady clock, which a change of the
    // system time does not move.
    pruned_ = now;
    lock.unlock();
    // A failure is tried again in an hour; the rows meanwhile only take room.
    historyPrune(QDateTime::currentSecsSinceEpoch() - kHistoryKeepSeconds);
    lock.lock();
}

void TotalsWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queued_.empty() || !flushWanted_.empty(); });
        // A moment for the other harvesters' rows to join this one, unless
        // someone waits for the write.
        wake_.wait_for(lock, kBatchWait, [this] { return stop_ || !flushWanted_.empty(); });
        Batch batch;
        for (auto it = queued_.begin(); it != queued_.end();) {
            if (held_.count(it->first)) {
                ++it;
                continue;
            }
            batch.emplace(it->first, std::move(it->second));
            it = queued_.erase(it);
        }
        // The flushes this round answers: their rows are in this batch, or
        // were written before.
        std::set<QString> answered(flushWanted_.begin(), flushWanted_.end());
        QStringList names;
        for (const auto& [name, p] : batch)
            if (p.row) names << name;
        const Error err = batch.empty() ? Error() : writeUnlocked(lock, std::move(batch));
        for (const QString& name : names) {
            if (!err) continue;
            if (answered.count(name))
                flushed_[name] = err;  // told to the one waiting
            else
                failed_[name] = err;
        }
        for (const QString& name : answered) {
            flushWanted_.erase(name);
            flushed_.try_emplace(name);
        }
        wake_.notify_all();
        if (stop_) return;
        pruneUnlocked(lock);
        if (stop_) return;
    }
}

Error TotalsWriter::flush(const QString& name) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !busy_; });
    Error earlier;
    if (const auto it = failed_.find(name); it != failed_.end()) {
        earlier = it->second;
        failed_.erase(it);
    }
    const auto it = queued_.find(name);
    if (it == queued_.end() || held_.count(name)) return earlier;
    if (stop_ || !thread_.joinable()) {
        // The writer has ended (the program's end): written here.
        Batch batch;
        batch.emplace(name, std::move(it->second));
        queued_.erase(it);
        const Error err = writeUnlocked(lock, std::move(batch));
        return err ? err : earlier;
    }
    // The writer writes it, with whatever else is queued, and says how it went.
    flushWanted_.insert(name);
    wake_.notify_all();
    wake_.wait(lock, [&] { return !flushWanted_.count(name) || stop_; });
    Error err;
    if (const auto done = flushed_.find(name); done != flushed_.end()) {
        err = done->second;
        if (!flushWanted_.count(name)) flushed_.erase(done);
    }
    return err ? err : earlier;
}

TotalsWriter::Hold::Hold(QString name) : name_(std::move(name)) {
    TotalsWriter& w = instance();
    std::unique_lock lock(w.mutex_);
    // Registered before the wait, during which the mutex is free: a batch formed in that time
    // already leaves this name out.
    w.held_.insert(name_);
    w.queued_.erase(name_);
    w.wake_.wait(lock, [&w] { return !w.busy_; });  // a write under way has ended
}

TotalsWriter::Hold::~Hold() {
    TotalsWriter& w = instance();
    {
        std::lock_guard lock(w.mutex_);
        // Erases a single entry through its iterator; erasing by value would drop every hold of
        // the name. With two holds on one name, the end of the first leaves it held.
        w.held_.erase(w.held_.find(name_));
    }
    w.wake_.notify_all();
}

}  // namespace pw
