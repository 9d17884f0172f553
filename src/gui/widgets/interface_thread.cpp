/*
 * Lets background code touch windows by handing the call to the application's thread.
 */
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
    // The lambda can hold fn by reference because the blocking connection keeps this caller
    // waiting until it has run.
    QMetaObject::invokeMethod(
        app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

}  // namespace pw::gui
