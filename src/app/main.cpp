// plotWarden: runs and watches the harvesters of Chia and its forks.
#include "common/installed_home.h"
#include "farm/control_channel.h"
#include "farm/farm_commands.h"
#include "i18n/lang.h"
#include "main_window/main_window.h"
#include "platform/platform.h"
#include "store/error_log.h"
#include "update/auto_update.h"
#include "update/release_trial.h"
#include "widgets/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace {

// Failures inside event handlers are reported and the program goes on.
class Application : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            std::printf("error in an event handler: %s\n", e.what());
        } catch (...) {
            std::printf("error in an event handler\n");
        }
        std::fflush(stdout);
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Started from the kept old program to watch a new release's first start.
    if (argc > 1 && std::strcmp(argv[1], pw::kGuardArgument) == 0)
        return pw::runReleaseGuard(argc, argv);
    // Asked by a self-update before it hands over (and by anyone): no window.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("plotWarden %s\n", pw::kProgramVersion);
            return 0;
        }
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    Application app(argc, argv);
    app.setApplicationName(QStringLiteral("plotWarden"));

    pw::setApplicationName(QStringLiteral("plotWarden"));

    // Started as the updater copy of a self-update: put this new version in
    // place of the program file, start it and end, before anything else.
    const pw::AutoUpdate self({}, {}, QCoreApplication::applicationFilePath());
    if (self.handOverIfUpdater().value) return 0;

    // Installed by the system: the home is the user's data folder, not the
    // folder it was started from.
    if (const pw::Error err = pw::enterInstalledHome()) {
        QMessageBox box(QMessageBox::Critical, pw::ApplicationTitle(), err.text(), QMessageBox::Ok);
        box.exec();
        return 1;
    }
    pw::InitDefaultLang();

    // Started by a hand-over: the process before may still be ending.
    bool single = pw::platform::acquireSingleInstance(pw::farmLockName());
    for (int i = 0; !single && pw::startedByHandOver() && i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        single = pw::platform::acquireSingleInstance(pw::farmLockName());
    }
    qunsetenv(pw::AutoUpdate::kHandOverVariable);  // not for the fork clients
    if (!single) {
        // Who holds it, when that program says (the headless one, for example).
        QString text = pw::ApplicationTitle() + QStringLiteral("已经在运行中啦！");
        if (auto [who, err] = pw::askControl(QStringLiteral("who"), 3000); !err && who.ok)
            text +=
                QChar('\n') + pw::IdResF(QStringLiteral("headless.takenBy"), {who.text.trimmed()});
        QMessageBox box(QMessageBox::Information, QString(), text, QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(pw::IdRes(QStringLiteral("SMsgDlgOK")));
        box.exec();
        return 1;
    }

    // The error log is the first file the program needs; without it the
    // user learns why in a dialog, not on a console nobody sees.
    if (const pw::Error err = pw::Debug().open()) {
        QMessageBox box(QMessageBox::Critical, pw::ApplicationTitle(),
                        pw::IdRes(QStringLiteral("errorLogOpenErr")) + err.text(), QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(pw::IdRes(QStringLiteral("SMsgDlgOK")));
        box.exec();
        return 1;
    }

    pw::gui::TFormMain window;
    window.show();
    // A new release of the program has reached its window: it has proved itself.
    pw::confirmReleaseTrial(QCoreApplication::applicationFilePath());
    // After a self-update the list of installed programs shows the new version.
    pw::platform::recordInstalledVersion(QCoreApplication::applicationDirPath(),
                                         QString::fromLatin1(pw::kProgramVersion).mid(1));
    // `plotwarden-headless status|start|stop` work against the window too,
    // and a headless program started beside it learns who holds the farm.
    pw::ControlServer control([&window](const QString& request, pw::ControlServer::Reply reply) {
        pw::answerControl(window.farm(), QStringLiteral("plotWarden (window)"), request,
                          std::move(reply));
    });
    if (const pw::Error err = control.listen())
        pw::Debug().write(QStringLiteral("control channel: ") + err.text());
    return app.exec();
}
