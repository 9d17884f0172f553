#include "update/release_trial.h"

#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/harvester_cfg.h"
#include "update/signature.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <thread>

namespace pw {

namespace {

// Settings: the release on trial, and what became of it.
const QString kFileKey = QStringLiteral("releaseTrialFile");
const QString kHashKey = QStringLiteral("releaseTrialSha256");
const QString kNameKey = QStringLiteral("releaseTrialName");
const QString kVersionKey = QStringLiteral("releaseTrialVersion");
const QString kFromKey = QStringLiteral("releaseTrialFrom");
const QString kEndKey = QStringLiteral("releaseTrialEnd");  // written by the guard
const QString kSecondsKey = QStringLiteral("releaseTrialSeconds");
const QString kAlertKey = QStringLiteral("releaseAlert");  // for the farm to raise or clear
const QString kRefusedPrefix = QStringLiteral("releaseRefused.");

constexpr int kDefaultConfirmSeconds = 120;

QString setting(const QString& key) {
    auto [text, err] = readConfigItem(key);
    return err ? QString() : text;
}

QString keptFile(const QString& program) {
    return program + QStringLiteral(".old");
}

QString cleanAbsolute(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool samePath(const QString& a, const QString& b) {
#ifdef Q_OS_WIN
    return cleanAbsolute(a).compare(cleanAbsolute(b), Qt::CaseInsensitive) == 0;
#else
    return cleanAbsolute(a) == cleanAbsolute(b);
#endif
}

void clearTrial() {
    for (const QString& key :
         {kFileKey, kHashKey, kNameKey, kVersionKey, kFromKey, kEndKey, kSecondsKey})
        saveConfigItem(key, QString());
}

// Removes the kept file, retrying while a guard that ran from it ends (on
// Windows a running program's file cannot be deleted).
void removeKept(const QString& program, std::chrono::milliseconds retryFor) {
    const QString kept = keptFile(program);
    const auto until = std::chrono::steady_clock::now() + retryFor;
    while (QFileInfo::exists(kept) && !QFile::remove(kept) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

int confirmSeconds() {
    bool ok = false;
    const int n = setting(QString::fromLatin1(kConfirmSecondsKey)).trimmed().toInt(&ok);
    return ok && n > 0 ? n : kDefaultConfirmSeconds;
}

// The processes of the trial: the one that becomes the release, and any
// whose program is one of `files`.
// `files` cleaned and absolute, as process paths are: compared as text.
std::vector<quint32> trialProcesses(quint32 pid, const QStringList& files) {
    std::vector<quint32> out;
    auto [all, err] = platform::listProcesses();
    const Qt::CaseSensitivity cs =
#ifdef Q_OS_WIN
        Qt::CaseInsensitive;
#else
        Qt::CaseSensitive;
#endif
    for (const platform::ProcessInfo& p : all) {
        if (p.pid == QCoreApplication::applicationPid()) continue;
        const QString exe = QDir::cleanPath(QDir::fromNativeSeparators(p.exePath));
        bool ours = pid != 0 && p.pid == pid;
        for (const QString& f : files)
            ours = ours || exe.compare(f, cs) == 0;
        if (ours) out.push_back(p.pid);
    }
    return out;
}

std::atomic<bool>& terminationAsked() {
    static std::atomic<bool> asked{false};
    return asked;
}

}  // namespace

Error keepRunningRelease(const QString& program) {
    const QString kept = keptFile(program);
    const QString part = kept + QStringLiteral(".part");
    QFile::remove(part);
    if (!QFile::copy(program, part))
        return Error(IdResF(QStringLiteral("update.keepFailed"), {QDir::toNativeSeparators(kept)}));
    QFile::setPermissions(part, QFile::permissions(program));
    if (const Error err = platform::replaceFile(part, kept)) {
        QFile::remove(part);
        return err;
    }
    return {};
}

Error beginReleaseTrial(const ReleaseTrialStart& t) {
    const QString program = cleanAbsolute(t.program);
    const QString kept = keptFile(program);
    if (!QFileInfo(kept).isFile())
        return Error(IdResF(QStringLiteral("update.keepFailed"), {QDir::toNativeSeparators(kept)}));
    const int seconds = confirmSeconds();
    const qint64 deadline = QDateTime::currentSecsSinceEpoch() + seconds;
    for (const auto& [key, value] :
         {std::pair{kFileKey, program}, std::pair{kHashKey, QString::fromLatin1(t.sha256)},
          std::pair{kNameKey, t.name}, std::pair{kVersionKey, t.version},
          std::pair{kFromKey, t.fromVersion}, std::pair{kEndKey, QString()},
          std::pair{kSecondsKey, QString::number(seconds)}})
        if (const Error err = saveConfigItem(key, value)) return err;

    QStringList args{QString::fromLatin1(kGuardArgument), QString::number(t.watchPid),
                     QString::number(deadline),
                     t.restart == GuardRestart::InPlace ? QStringLiteral("in-place")
                                                        : QStringLiteral("detached")};
    for (const QString& f : t.alsoWatch)
        args << QStringLiteral("--watch") << cleanAbsolute(f);
    args << QStringLiteral("--") << t.restartArgs;
    QProcess guard;
    guard.setProgram(kept);
    guard.setArguments(args);
    guard.setWorkingDirectory(QDir::currentPath());
    guard.setStandardInputFile(QProcess::nullDevice());
    if (t.restart == GuardRestart::Detached) {
        // The window's output goes nowhere anyway; the headless program's
        // output (a journal) is inherited, for the old program it may become.
        guard.setStandardOutputFile(QProcess::nullDevice());
        guard.setStandardErrorFile(QProcess::nullDevice());
    }
    if (!guard.startDetached()) {
        clearTrial();
        return Error(IdResF(QStringLiteral("update.guardFailed"),
                            {QDir::toNativeSeparators(kept), guard.errorString()}));
    }
    return {};
}

int runReleaseGuard(int argc, char** argv) {
    // The service manager ending the program while a release is on trial:
    // the roll-back is still done (it takes a moment), the restart left to it.
    // Set before any thread is made, as the handler needs.
    platform::onTerminationRequest([] { terminationAsked() = true; });
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(2);
    const int dash = args.indexOf(QStringLiteral("--"));
    const QStringList restartArgs = dash < 0 ? QStringList() : args.mid(dash + 1);
    if (dash >= 0) args = args.mid(0, dash);
    if (args.size() < 3) return 2;
    const quint32 pid = args[0].toUInt();
    const qint64 deadline = args[1].toLongLong();
    const bool inPlace = args[2] == QLatin1String("in-place");
    QStringList watched;
    for (int i = 3; i + 1 < args.size(); i += 2)
        if (args[i] == QLatin1String("--watch")) watched << args[i + 1];
    if (Error err = Init()) return 1;

    const QString program = setting(kFileKey);
    const QString hash = setting(kHashKey);
    if (program.isEmpty() || hash.isEmpty()) return 0;
    watched << program;
    for (QString& f : watched)
        f = cleanAbsolute(f);
    const auto pending = [&] { return setting(kHashKey) == hash; };

    // Watched until confirmed, ended, or out of time. A hand-over passes from
    // process to process: it has ended only when none has run for a while.
    bool silent = false;
    int quietPolls = 0;
    for (;;) {
        if (!pending()) return 0;
        if (terminationAsked()) break;
        if (QDateTime::currentSecsSinceEpoch() >= deadline) {
            silent = true;
            break;
        }
        quietPolls = trialProcesses(pid, watched).empty() ? quietPolls + 1 : 0;
        if (quietPolls >= 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!pending()) return 0;

    // A release that hangs is ended; then its file is free to be replaced.
    for (int i = 0; i < 50; ++i) {
        const std::vector<quint32> left = trialProcesses(pid, watched);
        if (left.empty()) break;
        for (quint32 p : left)
            platform::killProcess(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const QString kept = keptFile(program);
    const QString back = program + QStringLiteral(".rollback");
    QFile::remove(back);
    if (!QFile::copy(kept, back)) return 1;
    QFile::setPermissions(back, QFile::permissions(kept));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (platform::replaceFile(back, program)) {
        if (std::chrono::steady_clock::now() >= until) {
            QFile::remove(back);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    saveConfigItem(kEndKey, silent ? QStringLiteral("silent") : QStringLiteral("ended"));
    if (terminationAsked()) return 0;
    if (inPlace) {
        // Run as a service (systemd sets INVOCATION_ID): the service manager
        // starts the program again, as its main process; one started here
        // would be a second farm outside its watch.
        if (!qEnvironmentVariableIsEmpty("INVOCATION_ID")) return 0;
        const Error err = platform::runInPlace(program, restartArgs);
        (void)err;
        return 1;
    }
    QProcess old;
    old.setProgram(program);
    old.setArguments(restartArgs);
    old.setWorkingDirectory(QDir::currentPath());
    old.setStandardInputFile(QProcess::nullDevice());
    old.setStandardOutputFile(QProcess::nullDevice());
    old.setStandardErrorFile(QProcess::nullDevice());
    return old.startDetached() ? 0 : 1;
}

void settleReleaseTrial(const QString& programIn) {
    const QString program = cleanAbsolute(programIn);
    const QString file = setting(kFileKey);
    if (file.isEmpty()) {
        // No trial: a kept file is a left-over of one that ended.
        removeKept(program, std::chrono::milliseconds(0));
        return;
    }
    if (!samePath(file, program)) return;  // another program file's trial
    auto [running, err] = sha256File(program);
    if (!err && running == setting(kHashKey).toLatin1()) return;  // the release: it confirms later
    // The old program runs again: the release did not prove itself.
    const QString name = setting(kNameKey);
    const QString version = setting(kVersionKey);
    const QString end = setting(kEndKey);
    const QString reason =
        end == QLatin1String("silent")
            ? IdResF(QStringLiteral("update.trialSilent"), {setting(kSecondsKey)})
            : IdRes(QStringLiteral("update.trialEnded"));
    saveConfigItem(kRefusedPrefix + name, version);
    saveConfigItem(kAlertKey, QStringList{name, version, setting(kFromKey), reason}.join('\t'));
    clearTrial();
    removeKept(program, std::chrono::seconds(3));
}

void confirmReleaseTrial(const QString& programIn) {
    const QString program = cleanAbsolute(programIn);
    const QString file = setting(kFileKey);
    if (file.isEmpty() || !samePath(file, program)) return;
    auto [running, err] = sha256File(program);
    if (err || running != setting(kHashKey).toLatin1()) return;
    // A roll-back alert from an earlier release ends with this one.
    saveConfigItem(kAlertKey, setting(kNameKey));
    clearTrial();
    // The guard sees the trial end within a moment and ends; its file goes
    // then (a later start removes it if it could not).
    std::thread([program] { removeKept(program, std::chrono::seconds(10)); }).detach();
}

QString refusedProgramRelease(const QString& name) {
    return setting(kRefusedPrefix + name);
}

QStringList takeProgramRollBack() {
    const QString text = setting(kAlertKey);
    if (text.isEmpty()) return {};
    saveConfigItem(kAlertKey, QString());
    return text.split(QChar('\t'));
}

}  // namespace pw
