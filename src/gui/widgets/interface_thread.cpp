#include "widgets/interface_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

namespace pw::gui {

void runOnUiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void runInBackground(std::function<void()> fn) {
    // A thread of its own: a task may wait a long time (client commands,
    // chains that pause between starts), which would starve a bounded pool.
    // Its owner counts its tasks and waits for them before it goes.
    std::thread(std::move(fn)).detach();
}

}  // namespace pw::gui
