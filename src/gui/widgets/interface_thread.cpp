#include "widgets/interface_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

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
    // Plain threads: a task may wait a long time (client commands, chains
    // that pause between starts), which would starve a bounded pool.
    QThread* t = QThread::create(std::move(fn));
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    t->start();
}

}  // namespace pw::gui
