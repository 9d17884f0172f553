/*
 * Counts background tasks in flight and lets a caller wait until the count is back at zero.
 */
#include "widgets/task_group.h"

#include "widgets/interface_thread.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace pw::gui {

void TaskGroup::spawn(std::function<void()> task) {
    // Counted before the hand-over, so a wait() right after spawn() already sees the task.
    ++running_;
    runInBackground([this, task = std::move(task)] {
        task();
        --running_;
    });
}

void TaskGroup::wait() {
    while (running_.load() > 0) {
        // Events are served while waiting, since a task may itself be blocked in runOnUiThread
        // until this thread runs its call.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pw::gui
