/*
 * Steps through a list of forks one run at a time and keeps the cancel handles by name. begin()
 * sets the list and spawns the first run; the caller reports each run's end through advance(),
 * which spawns the next or calls `finished`. Cancelling empties the list, so a later advance()
 * finds nothing more to start.
 */
#include "farm/fork_sequence.h"

namespace pw {

void ForkSequence::putCancel(const QString& name, const CancelHandle& cancel) {
    std::lock_guard lock(mutex_);
    cancelList_[name] = cancel;
}

CancelHandle ForkSequence::takeCancel(const QString& name) {
    std::lock_guard lock(mutex_);
    const auto it = cancelList_.find(name);
    if (it == cancelList_.end()) return nullptr;
    // Copied before the erase, which destroys the map's own handle.
    CancelHandle cancel = it->second;
    cancelList_.erase(it);
    return cancel;
}

void ForkSequence::startRun(const QStringList& names) {
    std::lock_guard lock(mutex_);
    down_ = 0;
    downList_ = names;
}

QString ForkSequence::next() {
    std::lock_guard lock(mutex_);
    // Steps first, because begin() has already started index 0: over A, B, C the calls give B, C,
    // then empty.
    ++down_;
    return down_ < downList_.size() ? downList_[down_] : QString();
}

QString ForkSequence::following(bool cancelled, bool closing) {
    if (cancelled || closing) {
        // Locked in this branch only: next() takes the same non-recursive mutex itself.
        std::lock_guard lock(mutex_);
        downList_.clear();
        return {};
    }
    return next();
}

void ForkSequence::begin(const QStringList& names, TaskGroup& tasks, StartOne startOne,
                         const std::function<void()>& finished) {
    // Set before the spawn, so that a first run that ends quickly already finds its successor.
    startRun(names);
    if (names.isEmpty()) {
        if (finished) finished();
        return;
    }
    tasks.spawn([startOne = std::move(startOne), first = names.first()] { startOne(first); });
}

void ForkSequence::advance(bool cancelled, bool closing, TaskGroup& tasks, StartOne startOne,
                           const std::function<void()>& finished) {
    const QString next = following(cancelled, closing);
    // An empty name means the end, so one inside the list would also finish the run there.
    if (next.isEmpty()) {
        if (finished) finished();
        return;
    }
    // On a task of the view's, not on the ended run's own.
    tasks.spawn([startOne = std::move(startOne), next] { startOne(next); });
}

std::vector<CancelHandle> ForkSequence::cancelRun() {
    std::vector<CancelHandle> handles;
    std::lock_guard lock(mutex_);
    // Handles of forks outside this run stay in the map.
    for (const QString& name : downList_) {
        const auto it = cancelList_.find(name);
        if (it == cancelList_.end()) continue;
        handles.push_back(it->second);
        cancelList_.erase(it);
    }
    downList_.clear();
    return handles;
}

std::vector<CancelHandle> ForkSequence::cancelAll() {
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

}  // namespace pw
