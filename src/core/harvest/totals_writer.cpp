#include "harvest/totals_writer.h"

#include "store/harvester_store.h"

#include <chrono>
#include <vector>

namespace pw {

namespace {
constexpr auto kBatchWait = std::chrono::seconds(1);
}

TotalsWriter& TotalsWriter::instance() {
    static TotalsWriter writer;
    return writer;
}

TotalsWriter::~TotalsWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Error TotalsWriter::queue(QVariantMap row) {
    const QString name = row.value(QStringLiteral("name")).toString();
    Error earlier;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = queued_.empty();
        queued_[name] = std::move(row);
        if (const auto it = failed_.find(name); it != failed_.end()) {
            earlier = it->second;
            failed_.erase(it);
        }
        if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
    }
    // Only the first row of a batch wakes the writer: the others join it.
    if (first) wake_.notify_all();
    return earlier;
}

Error TotalsWriter::writeUnlocked(std::unique_lock<std::mutex>& lock,
                                  std::map<QString, QVariantMap> rows) {
    // Marked before the lock is let go: a hold or a flush that comes now
    // waits for this write to end.
    busy_ = true;
    lock.unlock();
    std::vector<QVariantMap> list;
    list.reserve(rows.size());
    for (auto& [name, row] : rows)
        list.push_back(std::move(row));
    const Error err = HarvesterTotalSaveAll(list);
    lock.lock();
    busy_ = false;
    wake_.notify_all();
    return err;
}

void TotalsWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        // A moment for the other harvesters' rows to join this one.
        wake_.wait_for(lock, kBatchWait, [this] { return stop_; });
        std::map<QString, QVariantMap> rows;
        for (auto it = queued_.begin(); it != queued_.end();) {
            if (held_.count(it->first)) {
                ++it;
                continue;
            }
            rows.emplace(it->first, std::move(it->second));
            it = queued_.erase(it);
        }
        if (!rows.empty()) {
            QStringList names;
            for (const auto& [name, row] : rows)
                names << name;
            const Error err = writeUnlocked(lock, std::move(rows));
            if (err)
                for (const QString& name : names)
                    failed_[name] = err;
        }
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
    std::map<QString, QVariantMap> rows;
    rows.emplace(name, std::move(it->second));
    queued_.erase(it);
    const Error err = writeUnlocked(lock, std::move(rows));
    return err ? err : earlier;
}

TotalsWriter::Hold::Hold(QString name) : name_(std::move(name)) {
    TotalsWriter& w = instance();
    std::unique_lock lock(w.mutex_);
    w.held_.insert(name_);
    w.queued_.erase(name_);
    w.wake_.wait(lock, [&w] { return !w.busy_; });  // a write under way has ended
}

TotalsWriter::Hold::~Hold() {
    TotalsWriter& w = instance();
    {
        std::lock_guard lock(w.mutex_);
        w.held_.erase(w.held_.find(name_));
    }
    w.wake_.notify_all();
}

}  // namespace pw
