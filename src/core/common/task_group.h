#pragma once

#include <atomic>
#include <functional>

namespace pw {

// Starts `fn` on a background thread of its own that nobody joins: a task
// may wait a long time (client commands, chains that pause between starts),
// which would starve a bounded pool. Its owner counts it (TaskGroup) and
// waits for it before it goes.
void runInBackground(std::function<void()> fn);

// Returns once `busy` is false, checking every few milliseconds; on the
// application's thread it serves its events meanwhile, so that a background
// task handing something over to that thread can finish.
void waitServingEvents(const std::function<bool()>& busy);

// The background tasks of one owner. An owner that starts tasks must not go
// while one still runs (it may be handing something over to the interface
// thread): it calls wait(), which keeps serving hand-overs meanwhile.
class TaskGroup {
  public:
    void spawn(std::function<void()> task);
    // Returns once every task has ended; on the application's thread it
    // serves its events while waiting.
    void wait();
    bool idle() const { return running_.load() == 0; }

  private:
    std::atomic<int> running_{0};
};

}  // namespace pw
