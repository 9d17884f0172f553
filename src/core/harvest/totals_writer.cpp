/*
 * Collects rows from the harvesters' threads and writes them in batches from one background
 * thread. queue fills queued_ under mutex_; run moves the names not held into a batch, and
 * writeUnlocked sends it with the mutex released and busy_ set. flush and Hold wait for busy_ to
 * clear before they go on. An error met by the background thread is kept in failed_ until the next
 * queue or flush of that name collects it.
 */
#include "harvest/totals_writer.h"

#include "store/harvester_store.h"

#include <QDateTime>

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
    std::vector<Database::Statement> history;
    for (auto& [name, p] : batch) {
        // An entry put back after a failed write may hold history without a row, so there can be
        // fewer rows than names.
        if (p.row) rows.push_back(*p.row);
        if (p.history.empty()) continue;
        std::vector<HistoryBucket> buckets;
        buckets.reserve(p.history.size());
        for (const auto& [start, b] : p.history)
            buckets.push_back(b);
        auto statements = historyAddStatements(name, buckets);
        history.insert(history.end(), std::make_move_iterator(statements.begin()),
                       std::make_move_iterator(statements.end()));
    }
    // Rows and history go in one call, so that a stored stamp and the history belonging to it
    // cannot part.
    const Error err = HarvesterTotalSaveAll(rows, std::move(history));
    lock.lock();
    busy_ = false;
    if (err) {
        // Counts are added, not replaced: what failed must go with the next
        // write, or those minutes would be missing. (A held name was cleared.)
        for (auto& [name, p] : batch) {
            if (p.history.empty() || held_.count(name)) continue;
            // May find an entry queued during the write. Its newer row stays and the old buckets
            // join it: 3 failed counts and 2 new ones in the same bucket make 5.
            Pending& again = queued_[name];
            for (const auto& [start, b] : p.history)
                mergeHistory(again.history, b);
        }
    }
    // The writer, flush and Hold share this condition variable, so all are woken and each checks
    // its own condition again.
    wake_.notify_all();
    return err;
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
        // A held name stays queued and keeps this condition true, so the loop then comes round
        // about once a second until the hold ends.
        wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        // A moment for the other harvesters' rows to join this one.
        wake_.wait_for(lock, kBatchWait, [this] { return stop_; });
        Batch batch;
        for (auto it = queued_.begin(); it != queued_.end();) {
            if (held_.count(it->first)) {
                ++it;
                continue;
            }
            batch.emplace(it->first, std::move(it->second));
            it = queued_.erase(it);
        }
        if (!batch.empty()) {
            // Gathered before the batch is moved away. Only names that had a row get the error.
            QStringList names;
            for (const auto& [name, p] : batch)
                if (p.row) names << name;
            const Error err = writeUnlocked(lock, std::move(batch));
            if (err)
                for (const QString& name : names)
                    failed_[name] = err;
        }
        // Checked after the write, so a stop that cuts the batch wait short still gets that batch
        // written.
        if (stop_) return;
        pruneUnlocked(lock);
        if (stop_) return;
    }
}

// Writes on the caller's thread. The wait comes first because a write under way may put history
// back in the queue or leave an error, and both are in place before the mutex is free again. A
// held name is not written, and a new error takes precedence over an earlier one.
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
    Batch batch;
    batch.emplace(name, std::move(it->second));
    queued_.erase(it);
    const Error err = writeUnlocked(lock, std::move(batch));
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
