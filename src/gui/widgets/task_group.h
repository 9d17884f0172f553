#pragma once

#include <atomic>
#include <functional>

namespace pw::gui {

// The background tasks of one window. A window that starts tasks must not go
// while one still runs (it may be handing something over to the window):
// its destructor calls wait(), which keeps serving hand-overs meanwhile.
class TaskGroup {
  public:
    void spawn(std::function<void()> task);
    // Interface thread: returns once every task has ended.
    void wait();
    bool idle() const { return running_.load() == 0; }

  private:
    std::atomic<int> running_{0};
};

}  // namespace pw::gui
