// plotwarden-headless: the farm of one home without a window, for servers;
// and the command line that asks the running program for its status and
// starts or stops harvesters.
#include "common/installed_home.h"
#include "common/log_line.h"
#include "common/paths.h"
#include "farm/control_channel.h"
#include "farm/farm.h"
#include "farm/farm_commands.h"
#include "farm/fork_runs.h"
#include "farm/fork_sequence.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/error_log.h"
#include "store/harvester_cfg.h"
#include "update/in_place_update.h"
#include "update/mirrors.h"
#include "update/release_trial.h"
#include "update/signature.h"

#include "common/service_command.h"
#include "platform/service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using namespace pw;

const char* const kUsage =
    "usage: plotwarden-headless [run] [--home <folder>]\n"
    "       plotwarden-headless status [--plots <fork>]\n"
    "       plotwarden-headless start <fork>|all\n"
    "       plotwarden-headless stop <fork>|all\n"
    "       plotwarden-headless reset <fork>\n"
    "       plotwarden-headless notify test [<channel>]\n"
#ifdef _WIN32
    "       plotwarden-headless service install|remove|start|stop|status [--home <folder>]\n"
    "                           [--user <account>] [--user-password-file <file>]\n"
#endif
    "       plotwarden-headless --help | --version\n"
    "\n"
#ifdef _WIN32
    "run     runs the farm of the home folder (default: the current folder)\n"
    "        without a window: the same store and settings as plotWarden, the\n"
    "        automatic start, the log followers, alerts, certificate sync and the\n"
    "        half-hourly update checks. It logs to standard output (time, fork,\n"
    "        level, text) and ends on Ctrl+C, Ctrl+Break or when its console closes,\n"
    "        leaving the harvesters running. One program holds the farm of a home\n"
    "        at a time: it does not start while plotWarden or another\n"
    "        plotwarden-headless runs it.\n"
#else
    "run     runs the farm of the home folder (default: the current folder, or\n"
    "        ~/.local/share/plotwarden when installed in /usr/bin) without a\n"
    "        window: the same store and settings as plotWarden, the automatic start,\n"
    "        the log followers, alerts, certificate sync and the half-hourly update\n"
    "        checks. It logs to standard output (time, fork, level, text) and ends on\n"
    "        SIGINT or SIGTERM, leaving the harvesters running. One program holds the\n"
    "        farm of a home at a time: it does not start while plotWarden or another\n"
    "        plotwarden-headless runs it.\n"
#endif
    "status  the running program's harvesters: state, farmer, plots, eligible plots,\n"
    "        proofs, average lookup, last challenge, memory and processor share,\n"
    "        standing alerts; with --plots, one fork's plot directories (plots,\n"
    "        size, formats, free room, trouble) and its plots with their states\n"
    "start   starts one harvester (and waits for it), or all shown ones in three\n"
    "        chains, 10 s apart\n"
    "stop    stops one harvester (and waits for it), or all started ones\n"
    "reset   empties one harvester's log and statistics, as its tile's reset does\n"
    "notify test  sends a test message on every notification channel (or the one\n"
    "        named) and prints each server's answer or the error\n"
#ifdef _WIN32
    "service registers the farm of the home as the Windows service\n"
    "        plotwarden-headless (install; needs an administrator): it starts with\n"
    "        Windows, is restarted when it fails, and logs to\n"
    "        <home>\\log\\plotwarden-headless.log (four older ones kept, a new one\n"
    "        at every start and past 10 MB); remove, start, stop (the harvesters keep\n"
    "        running) and status. It runs as the farmer's own account (--user,\n"
    "        default the one installing it; its password from --user-password-file\n"
    "        or typed), because the files it makes (the store, the farm's CA keys)\n"
    "        get that account's access list: readable by the farmer's window and\n"
    "        clients and nobody else. LocalSystem is taken only when named.\n"
#endif
    "\n"
    "settings (harvester_config of config/harvester.db): headlessInstallForks and\n"
    "headlessSelfUpdate (0 or 1, both 0 by default) let it install an offered fork\n"
    "client, or its own release (which then runs on in the same process), by\n"
    "itself; otherwise an offer is a log line and an alert. Its own release is\n"
    "asked for only with autoUpdate on, and is rolled back when it does not\n"
    "confirm its start within updateConfirmSeconds (120).\n"
    "\n"
    "exit status: 0 done, 1 failed (the reason on standard error), 2 bad usage\n";

std::mutex outputMutex;

// One line on standard output: time, fork ("-" for the program), level, text.
void printLine(const QString& fork, const char* level, const QString& text) {
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // One line whatever the text holds: parts of it come from outside.
    const QByteArray line =
        (stamp + QChar(' ') + (fork.isEmpty() ? QStringLiteral("-") : oneLogLine(fork)) +
         QChar(' ') + QLatin1String(level) + QChar(' ') + oneLogLine(text))
            .toUtf8();
    std::lock_guard lock(outputMutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // A service's log file is started again past its size (the lines go nowhere else).
    static unsigned lines = 0;
    if (++lines % 1000 == 0) rotateServiceLog();
}

int fail(const QString& text, int status = 1) {
    const QByteArray bytes = (QStringLiteral("plotwarden-headless: ") + text).toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    return status;
}

bool settingOn(const char* key) {
    auto [text, err] = readConfigItem(QString::fromLatin1(key));
    return !err && text.trimmed() == QLatin1String("1");
}

// The fork check: an offered client is installed when the settings allow it,
// otherwise told as a log line and an alert.
void forkCheck(Farm& farm) {
    if (updateMirrors().isEmpty()) return;
    Server& server = farm.registry();
    const auto [count, err] = checkForkOffers(server, {});
    if (err) {
        printLine({}, "ERROR", IdRes(QStringLiteral("error")) + QChar(':') + err.text());
        return;
    }
    (void)count;  // every shown fork is looked at: an offer may also have ended
    const bool install = settingOn("headlessInstallForks");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList toInstall;
    QMap<QString, QString> versions;
    for (const HarvesterItemPtr& item : server.harvesterList()) {
        QString offered = item->newVersion();
        if (!item->checked()) continue;
        if (refusedRelease(item->Name) == offered) offered.clear();  // refused for its signature
        if (olderThanInstalled(*item)) offered.clear();              // a downgrade needs a person
        // Told as an alert while nobody installs it.
        if (AlertEngine* alerts = farm.alerts())
            alerts->setOffer(item->Name, item->version(), install ? QString() : offered, now);
        if (!install || offered.isEmpty()) continue;
        toInstall << item->Name;
        versions[item->Name] = offered;
    }
    if (toInstall.isEmpty()) return;
    // Farming first: installs wait for the automatic start to end.
    while (farm.startAllBusy() && !farm.closing())
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // One package at a time, as the fork download window runs them; the
    // program's end cancels a download.
    ForkSequence sequence;
    sequence.startRun(toInstall);
    for (QString fork = farm.closing() ? QString() : toInstall.first(); !fork.isEmpty();) {
        printLine(fork, "INFO", IdResF(QStringLiteral("headless.installing"), {versions[fork]}));
        std::mutex m;
        std::condition_variable cv;
        bool done = false, cancelled = false;
        ForkRunViews views;
        views.cancellable = [&sequence, fork](const CancelHandle& c) {
            sequence.putCancel(fork, c);
        };
        views.installing = [&sequence, fork](bool) {
            sequence.takeCancel(fork);  // checked and unpacked: it goes to its end
        };
        views.ended = [&, fork](const Error& e, bool wasCancelled, const QString& installed) {
            printLine(fork, e ? "ERROR" : "INFO",
                      e ? e.text() : IdResF(QStringLiteral("headless.installed"), {installed}));
            std::lock_guard lock(m);
            done = true;
            cancelled = wasCancelled;
            cv.notify_all();
        };
        if (runForkUpdate(server, fork, std::move(views), farm.closingFlag()) ==
            ForkRunStart::Begun) {
            std::unique_lock lock(m);
            while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; }))
                if (farm.closing()) {
                    lock.unlock();  // a cancel may end the run on this very task
                    cancelEach(sequence.cancelAll());
                    lock.lock();
                }
        }
        fork = sequence.following(cancelled, farm.closing());
    }
}

// Settings key: the release this program last put in place of itself.
const QString kUpdateDoneKey = QStringLiteral("headlessUpdateDone");
// The event loop's status that asks for the new release to run in place.
constexpr int kRunNewRelease = 75;

// The program's own release: put in place and run when the settings allow
// it, otherwise told as a log line and an alert.
void selfUpdateCheck(Farm& farm) {
    if (updateMirrors().isEmpty() || farm.closing()) return;
    const QString running = QString::fromLatin1(kProgramVersion);
    const InPlaceUpdate update(updateMirrors(), trustedUpdateKeys(),
                               QCoreApplication::applicationFilePath(),
                               QStringLiteral("plotwarden-headless"));
    auto [offered, err] = update.offered(running);
    if (err) {
        printLine({}, "ERROR", err.text());
        return;
    }
    const QString program = QStringLiteral("plotwarden-headless");
    AlertEngine* alerts = farm.alerts();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (offered.isEmpty()) {
        if (alerts) alerts->setOffer(program, running, QString(), now);
        return;
    }
    // A release that still calls itself the old version would be put in
    // place again and again.
    if (offered == readConfigItem(kUpdateDoneKey).value) {
        printLine({}, "ERROR", IdResF(QStringLiteral("update.repeated"), {offered, running}));
        return;
    }
    // Windows runs no new release in the same process: there it stays an offer.
    if (!settingOn("headlessSelfUpdate") || !platform::canRunInPlace()) {
        if (alerts) alerts->setOffer(program, running, offered, now);
        return;
    }
    printLine({}, "INFO", IdResF(QStringLiteral("headless.updating"), {offered}));
    if (const Error e = update.install(offered)) {
        printLine({}, "ERROR", e.text());
        return;
    }
    // On trial: a guard run from the kept old program puts it back when the
    // release does not confirm its start.
    ReleaseTrialStart trial;
    trial.program = QCoreApplication::applicationFilePath();
    trial.name = program;
    trial.version = offered;
    trial.fromVersion = running;
    trial.sha256 = sha256File(trial.program).value;
    trial.watchPid = static_cast<quint32>(QCoreApplication::applicationPid());
    trial.restart = GuardRestart::InPlace;
    trial.restartArgs = QCoreApplication::arguments().mid(1);
    if (const Error e = beginReleaseTrial(trial)) {
        // Unguarded, the release does not run: the old program goes back.
        platform::replaceFile(trial.program + QStringLiteral(".old"), trial.program);
        printLine({}, "ERROR", e.text());
        return;
    }
    saveConfigItem(kUpdateDoneKey, offered);
    if (alerts) alerts->setOffer(program, running, QString(), now);
    printLine({}, "INFO", IdResF(QStringLiteral("headless.updated"), {offered}));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(kRunNewRelease); },
        Qt::QueuedConnection);
}

int runFarm() {
    // The store, settings and language of the home, as the window has them.
    InitDefaultLang();
    if (!platform::acquireSingleInstance(farmLockName())) {
        auto [who, err] = askControl(QStringLiteral("who"), 5000);
        return fail(err || !who.ok
                        ? IdRes(QStringLiteral("headless.taken"))
                        : IdResF(QStringLiteral("headless.takenBy"), {who.text.trimmed()}));
    }
    if (const Error err = Debug().open())
        return fail(IdRes(QStringLiteral("errorLogOpenErr")) + err.text());

    FarmViews views;
    views.log = [](const QString& fork, const QString& text) { printLine(fork, "INFO", text); };
    views.runState = [](const QString& fork, bool, const QString& text) {
        printLine(fork, "INFO", text);
    };
    views.startAll = [](const StartAllState& s) {
        static qint64 lastCountdown = -1;
        if (s.phase == StartAllState::Phase::Countdown && lastCountdown < 0) {
            lastCountdown = s.secondsLeft;
            printLine({}, "INFO", IdResF(QStringLiteral("start_all_time"), {s.secondsLeft}));
        } else if (s.phase == StartAllState::Phase::Running && s.total > 0) {
            printLine(
                {}, "INFO",
                IdResF(QStringLiteral("start_all_progress"), {qint64(s.done), qint64(s.total)}));
        }
    };
    views.alert = [](const AlertChange& c) {
        printLine(c.fork, c.raised ? "ALERT" : "INFO", c.raised ? alertText(c) : alertEndedText(c));
    };
    Server& registry = server();
    Farm* farmPtr = nullptr;
    views.scanned = [&registry, &farmPtr] {
        for (const HarvesterItemPtr& item : registry.harvesterList())
            if (item->checked()) farmPtr->setShown(item->Name);
    };
    views.forkCheck = [&farmPtr] { forkCheck(*farmPtr); };
    views.selfUpdateCheck = [&farmPtr] { selfUpdateCheck(*farmPtr); };
    Farm farm(registry, std::move(views));
    farmPtr = &farm;
    if (const Error err = farm.open()) return fail(err.text());

    ControlServer control([&farm](const QString& request, ControlServer::Reply reply) {
        answerControl(farm, QStringLiteral("plotwarden-headless"), request, std::move(reply));
    });
    if (const Error err = control.listen())
        printLine({}, "ERROR", IdResF(QStringLiteral("headless.noControl"), {err.text()}));
    // A new release of this program has reached its farm: it has proved itself.
    confirmReleaseTrial(QCoreApplication::applicationFilePath());
    // After a self-update the list of installed programs shows the new version.
    platform::recordInstalledVersion(QCoreApplication::applicationDirPath(),
                                     QString::fromLatin1(kProgramVersion).mid(1));

    printLine({}, "INFO",
              IdResF(QStringLiteral("headless.running"),
                     {QString::fromLatin1(kProgramVersion), shownPath(QDir::currentPath())}));
    farm.startUp(true);
    const int status = QCoreApplication::exec();
    printLine({}, "INFO", IdRes(QStringLiteral("headless.ending")));
    // Within moments, whatever runs: a client command under way finishes on
    // its own, and nothing is said after the line above.
    farm.shutDown();
    if (status == kRunNewRelease) {
        // The same process goes on as the new release: its output, its
        // process id and the harvesters stay.
        std::fflush(nullptr);
        const Error err = platform::runInPlace(QCoreApplication::applicationFilePath(),
                                               QCoreApplication::arguments().mid(1));
        printLine({}, "ERROR", err.text());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // The harvesters keep running; the next start finds them again.
    std::fflush(nullptr);
    platform::endProcessNow(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Started from the kept old program to watch a new release's first start.
    if (argc > 1 && std::strcmp(argv[1], kGuardArgument) == 0) return runReleaseGuard(argc, argv);
    // Before any thread: SIGINT and SIGTERM end the event loop, and with it the farm.
    platform::onTerminationRequest([] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("plotWarden"));
    setApplicationName(QStringLiteral("plotWarden"));

    QStringList args = app.arguments().mid(1);
    QString home;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--home")) {
            if (i + 1 >= args.size()) return fail(QStringLiteral("--home needs a folder"), 2);
            home = args[i + 1];
            args.remove(i, 2);
            --i;
        }
    }
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.contains(QStringLiteral("--version"))) {
        std::printf("plotwarden-headless %s\n", kProgramVersion);
        return 0;
    }
    // Started by the service manager: connected to it, the output in the log.
    if (auto [service, err] = beginServiceRun(args); err) return fail(err.text());
    if (!home.isEmpty() && !QDir::setCurrent(home))
        return fail(QStringLiteral("%1: no such folder").arg(home));
    // Installed by the system and no home named: the user's data folder.
    if (home.isEmpty())
        if (const Error err = enterInstalledHome()) return fail(err.text());
    const QString verb = args.value(0, QStringLiteral("run"));
    if (verb == QLatin1String("run") && args.size() <= 1) {
        const int status = runFarm();
        platform::endService(status);  // a service that could not run says so to its manager
        return status;
    }
    if (verb == QLatin1String("service")) {
        ServiceProgram p;
        p.name = QStringLiteral("plotwarden-headless");
        p.displayName = QStringLiteral("plotWarden farm (headless)");
        p.description =
            QStringLiteral(
                "Runs and watches the harvesters of Chia and its forks of the plotWarden home %1")
                .arg(QDir::toNativeSeparators(QDir::currentPath()));
        p.program = QCoreApplication::applicationFilePath();
        p.runArguments = {QStringLiteral("run"), QStringLiteral("--home"),
                          QDir::toNativeSeparators(QDir::currentPath())};
        p.logFile = QDir::current().filePath(QStringLiteral("log/plotwarden-headless.log"));
        return runServiceCommand(p, args.mid(1), stdout, stderr);
    }

    InitDefaultLang();
    QString request;
    if (verb == QLatin1String("status") && args.size() == 1)
        request = verb;
    else if (verb == QLatin1String("notify") && args.value(1) == QLatin1String("test") &&
             args.size() <= 3)
        request = args.join(QChar(' '));
    else if (verb == QLatin1String("status") && args.size() == 3 &&
             args[1] == QLatin1String("--plots"))
        request = QStringLiteral("plots ") + args[2];
    else if ((verb == QLatin1String("start") || verb == QLatin1String("stop") ||
              verb == QLatin1String("reset")) &&
             args.size() == 2)
        request = verb + QChar(' ') + args[1];
    else
        return fail(QStringLiteral("bad usage\n") + QString::fromLatin1(kUsage), 2);
    auto [answer, err] = askControl(request);
    if (err) return fail(err.text());
    if (!answer.ok) return fail(answer.text.trimmed());
    const QByteArray bytes = answer.text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    return 0;
}
