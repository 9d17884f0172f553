/*
 * Counts detached threads in one atomic: spawn() raises the count, the thread lowers it when its
 * task is over, and wait() polls until it is zero.
 */
#include "common/task_group.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <thread>

namespace pw {

void runInBackground(std::function<void()> fn) {
    std::thread(std::move(fn)).detach();
}

void TaskGroup::spawn(std::function<void()> task) {
    // Raised before the thread exists, so a wait() straight after spawn() cannot find zero too
    // early.
    ++running_;
    runInBackground([this, task = std::move(task)]() mutable {
        task();
        // What the task holds goes while its owner still waits for it.
        task = nullptr;
        // The thread's last use of `this`: from here on the owner may go.
        --running_;
    });
}

void waitServingEvents(const std::function<bool()>& busy) {
    QCoreApplication* app = QCoreApplication::instance();
    const bool serve = app && QThread::currentThread() == app->thread();
    while (busy()) {
        if (serve) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TaskGroup::wait() {
    waitServingEvents([this] { return running_.load() > 0; });
}

}  // namespace pw
