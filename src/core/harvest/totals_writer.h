#pragma once

#include "common/error.h"
#include "store/harvester_history.h"

#include <QString>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace pw {

// Writes the harvesters' live statistics rows and their history for all of
// them together, at most once a second, in one transaction: 76 harvesters
// each finishing a challenge every few seconds would otherwise make a write
// transaction of their own several times a second. Nothing is lost by the
// wait: a row not yet written is written at the latest when its harvester's
// follower ends, and after a crash the follower reads the log again from the
// place the stored row names (the history, written with that row, agrees).
// The rows come first: the history is written in a savepoint of their
// transaction, and when it fails the rows are saved all the same (the
// buckets wait for the next batch, and a farm-wide alert says so once).
// Every write happens on the writer's own thread, so that the statements of
// a long catch-up are not built in the memory of each follower's thread.
// Now and then, between batches, it drops history older than it keeps.
class TotalsWriter {
  public:
    static TotalsWriter& instance();
    ~TotalsWriter();  // writes what is queued

    // Queues a harvester_total row (with its "name") and the history buckets
    // gathered since the last one for the next write; a newer row of the
    // same name replaces it, buckets add up. Returns the error of an earlier
    // write of that name's row that failed, once. The buckets of a failed
    // write stay queued for the next.
    Error queue(QVariantMap row, const std::vector<HistoryBucket>& history = {});

    // Writes what is queued for `name` now (after a write under way) and
    // returns the error of that write or of an earlier failed one.
    Error flush(const QString& name);

    // The error of the last history write, empty while history is saved.
    Error historyError() const;

    // While one lives, nothing of `name` is written; what was queued before
    // is dropped and a write under way has ended: the row can be cleared
    // without an older one landing on it afterwards.
    class Hold {
      public:
        explicit Hold(QString name);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        QString name_;
    };

  private:
    struct Pending {
        std::optional<QVariantMap> row;
        std::map<qint64, HistoryBucket> history;
    };
    using Batch = std::map<QString, Pending>;

    TotalsWriter() = default;
    void run();
    // Writes `batch` with the lock let go meanwhile (held on entry and
    // return); history that could not be written goes back to the queue.
    Error writeUnlocked(std::unique_lock<std::mutex>& lock, Batch batch);
    void pruneUnlocked(std::unique_lock<std::mutex>& lock);
    // Tells a history failure once (a log line and an alert), and its end.
    void historyResult(const Error& err);

    mutable std::mutex mutex_;  // everything below
    bool busy_ = false;         // rows are on their way to the store
    std::condition_variable wake_;
    Batch queued_;
    std::map<QString, Error> failed_;
    std::multiset<QString> held_;
    // Flushes waiting for the writer: the names, and what their write gave.
    std::multiset<QString> flushWanted_;
    std::map<QString, Error> flushed_;
    quint64 rounds_ = 0;  // batches written
    Error historyErr_;
    bool stop_ = false;
    std::thread thread_;
    std::optional<std::chrono::steady_clock::time_point> pruned_;  // writer thread
};

}  // namespace pw
