/*
 * Keeps cancel handles by name beside the list and position of one sequential run. Taking a handle
 * also removes it under the lock, so two callers cannot both get the same entry. The cancelling
 * methods only hand the handles back; the caller passes them to cancelEach once the lock is
 * released.
 */
#include "widgets/transfer_runs.h"

namespace pw::gui {

void TransferRuns::putCancel(const QString& name, const CancelHandle& cancel) {
    std::lock_guard lock(mutex_);
    cancelList_[name] = cancel;
}

CancelHandle TransferRuns::takeCancel(const QString& name) {
    std::lock_guard lock(mutex_);
    const auto it = cancelList_.find(name);
    if (it == cancelList_.end()) return nullptr;
    CancelHandle cancel = it->second;
    cancelList_.erase(it);
    return cancel;
}

void TransferRuns::startRun(const QStringList& names) {
    std::lock_guard lock(mutex_);
    down_ = 0;
    downList_ = names;
}

QString TransferRuns::next() {
    std::lock_guard lock(mutex_);
    // startRun counts the first name as already begun, so for three names successive calls give
    // index 1, index 2, then an empty string.
    ++down_;
    return down_ < downList_.size() ? downList_[down_] : QString();
}

std::vector<CancelHandle> TransferRuns::cancelRun() {
    std::vector<CancelHandle> handles;
    std::lock_guard lock(mutex_);
    for (const QString& name : downList_) {
        const auto it = cancelList_.find(name);
        // Names of the run that hold no handle are passed over, and handles outside the run stay
        // in the map.
        if (it == cancelList_.end()) continue;
        handles.push_back(it->second);
        cancelList_.erase(it);
    }
    // With the list empty, a later next() returns an empty name and the run cannot go on.
    downList_.clear();
    return handles;
}

std::vector<CancelHandle> TransferRuns::cancelAll() {
    std::vector<CancelHandle> handles;
    std::lock_guard lock(mutex_);
    for (auto& [name, cancel] : cancelList_)
        handles.push_back(cancel);
    cancelList_.clear();
    downList_.clear();
    return handles;
}

void cancelEach(const std::vector<CancelHandle>& handles) {
    for (const CancelHandle& cancel : handles)
        if (cancel) cancel();
}

}  // namespace pw::gui
