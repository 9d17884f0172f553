#include "update/auto_update.h"
#include "update/executable_check.h"
#include "update/version_text.h"

#include "common/installed_home.h"

#include "platform/platform.h"
#include "store/harvester_cfg.h"
#include "update/mirrors.h"
#include "update/release_trial.h"
#include "update/signature.h"
#include "update/signed_download.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace pw {

namespace {

// Settings: the version text a hand-over is installing, and the last one installed.
const QString kPendingKey = QStringLiteral("selfUpdatePending");
const QString kPendingHashKey = QStringLiteral("selfUpdatePendingSha256");
const QString kDoneKey = QStringLiteral("selfUpdateDone");

// The updater copy is made, started and deleted under this lock: a version
// check (which deletes a left-over copy) never runs between its rename and
// its start.
std::mutex& handOverLock() {
    static std::mutex m;
    return m;
}

QString setting(const QString& key) {
    auto [text, err] = readConfigItem(key);
    return err ? QString() : text;
}

}  // namespace

bool startedByHandOver() {
    return qEnvironmentVariable(AutoUpdate::kHandOverVariable) == QLatin1String("1");
}

AutoUpdate::AutoUpdate()
    : AutoUpdate(updateMirrors(), trustedUpdateKeys(), QCoreApplication::applicationFilePath()) {}

AutoUpdate::AutoUpdate(QStringList mirrors, QStringList keys, const QString& currNameIn,
                       QString currVerIn)
    : softName(QStringLiteral("plotWarden")),
      currVer(std::move(currVerIn)),
      mirrors_(std::move(mirrors)),
      keys_(std::move(keys)) {
#ifdef Q_OS_WIN
    softExeName = QStringLiteral("plotWarden.exe");
    softUpdateName = QStringLiteral("UpdatePlotWarden.exe");
    versionPath = softName + QStringLiteral(".txt");
    programPath = softExeName;
#else
    softExeName = softName;
    softUpdateName = QStringLiteral("UpdatePlotWarden");
    // A folder of its own: a Windows release never reaches a Linux program.
    versionPath = QStringLiteral("linux/") + softName + QStringLiteral(".txt");
    programPath = QStringLiteral("linux/") + softExeName;
#endif
    const QFileInfo self(QDir::current(), currNameIn);
    currName = QDir::cleanPath(self.absoluteFilePath());
    currDir = self.absolutePath() + QChar('/');
    tryCopy = [name = softName](const QString& copy) { return tryRelease(copy, name); };
    beginTrial = [program = currDir + softExeName, updater = currDir + softUpdateName,
                  name = softName,
                  from = currVer](const QString& version, const QByteArray& sha256) {
        if (Error err = keepRunningRelease(program)) return err;
        ReleaseTrialStart trial;
        trial.program = program;
        trial.name = name;
        trial.version = version;
        trial.fromVersion = from;
        trial.sha256 = sha256;
        trial.alsoWatch = {updater};
        trial.restart = GuardRestart::Detached;
        return beginReleaseTrial(trial);
    };
}

bool AutoUpdate::olderThanRunning(const QString& offered) const {
    return compareVersions(offered, currVer) < 0;
}

Result<QString> AutoUpdate::NeedUpdate(const std::function<void(const QString&)>& notify,
                                       bool* repeated, bool allowOlder, QString* older) const {
    if (repeated) *repeated = false;
    if (older) older->clear();
    {
        std::lock_guard lock(handOverLock());
        QFile::remove(currDir + softUpdateName);
    }
    if (!QFileInfo(currDir).isWritable() || installedBySystem())
        return {{}, Error(IdRes(QStringLiteral("update.systemInstalled")))};
    auto [base, err] = getUpdateUrl(mirrors_);
    if (err) return {{}, err};
    const int n = static_cast<int>(QRandomGenerator::global()->bounded(1000));
    auto [body, getErr] =
        RequestGet(base + versionPath + QStringLiteral("?num=") + QString::number(n));
    if (getErr) return {{}, atUpdateServer(getErr, base)};
    const QString text = body.trimmed();
    // The version file is not signed: a text that is no version of the
    // program (a line break in it, say) offers nothing and reaches no log.
    if (!isProgramVersionText(text) || text == currVer) return {};
    if (text == setting(kDoneKey)) {
        if (repeated) *repeated = true;
        return {};
    }
    // Rolled back once: the alert said why, and it is not offered again.
    if (text == refusedProgramRelease(softName)) return {};
    if (!allowOlder && olderThanRunning(text)) {
        if (older) *older = text;
        return {};
    }
    if (notify) notify(text);
    return {text, {}};
}

Result<double> AutoUpdate::GetHeader() const {
    return updateFileSize(mirrors_, programPath);
}

Error AutoUpdate::startDetached(const QString& program) {
    QProcess p;
    p.setProgram(program);
    p.setWorkingDirectory(QDir::currentPath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kHandOverVariable), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    // Not this process's output: whatever reads it may be gone with it.
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    if (!p.startDetached()) return Error(program + QStringLiteral(": ") + p.errorString());
    return {};
}

DownloadStart AutoUpdate::Update(const QString& version, ProgressFn progress, CompletionFn callback,
                                 std::function<void()> handOver) const {
    const QString updater = currDir + softUpdateName;
    const QString partial = updater + QStringLiteral(".download");
    auto [size, headErr] = GetHeader();
    if (headErr) {
        QFile::remove(partial);  // the download starts from the beginning
        size = 0;
    }
    auto [base, err] = getUpdateUrl(mirrors_);
    if (err) return {err, nullptr};
    const QString url = base + programPath;
    const QString fileName = QFileInfo(programPath).fileName();
    auto handed = [=, tryCopy = tryCopy, beginTrial = beginTrial, callback = std::move(callback),
                   handOver = std::move(handOver)](const Error& verifyErr, bool cancelled,
                                                   QFile* checked, const QByteArray& hash) {
        auto finish = [&](const Error& result) {
            if (callback) callback(result, cancelled);
        };
        if (verifyErr) {
            finish(verifyErr);
            return;
        }
        std::unique_lock lock(handOverLock());
        // The updater copy is written from the checked bytes.
        QFile::remove(updater);
        const Error saved = saveChecked(checked, updater);
        QFile::remove(partial);
        if (saved || hash.isEmpty()) {
            finish(saved ? saved : Error(updater + QStringLiteral(": cannot be written")));
            return;
        }
        QFile::setPermissions(updater, QFile::permissions(updater) | QFile::ReadOwner |
                                           QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
        // A release that cannot run here (another system, cut short, one
        // that exits at once) would end this program and leave none running.
        if (tryCopy) {
            if (Error refused = tryCopy(updater)) {
                QFile::remove(updater);
                finish(refused);
                return;
            }
        }
        if (beginTrial) {
            if (Error unguarded = beginTrial(version, hash)) {
                QFile::remove(updater);
                finish(unguarded);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        saveConfigItem(kPendingKey, version);
        saveConfigItem(kPendingHashKey, QString::fromLatin1(hash));
        if (Error started = startDetached(updater)) {
            // No successor: this program stays.
            saveConfigItem(kPendingKey, QString());
            saveConfigItem(kPendingHashKey, QString());
            finish(started);
            return;
        }
        lock.unlock();
        if (handOver) {
            handOver();
            return;
        }
        finish({});
    };
    return downloadSigned(url, partial, fileName, version, keys_, size, progress,
                          std::move(handed));
}

Result<bool> AutoUpdate::handOverIfUpdater(std::chrono::milliseconds retryFor) const {
    if (!currName.endsWith(softUpdateName)) return {false, {}};
    const QString program = currDir + softExeName;
    const QString fresh = program + QStringLiteral(".new");
    // Written beside the program file and renamed over it: a failure half way
    // leaves the old program whole.
    QFile::remove(fresh);
    if (!QFile::copy(currName, fresh))
        return {false, Error(fresh + QStringLiteral(": cannot be written"))};
    QFile::setPermissions(fresh, QFile::permissions(currName));
    // The old program may still be ending (and on Windows its file cannot be
    // replaced until it has).
    const auto until = std::chrono::steady_clock::now() + retryFor;
    Error replaced;
    for (;;) {
        replaced = platform::replaceFile(fresh, program);
        if (!replaced || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (replaced) {
        QFile::remove(fresh);
        return {false, replaced};
    }
    if (Error started = startDetached(program)) return {false, started};
    return {true, {}};
}

Error AutoUpdate::CheckSoftUpdate() const {
    if (currName.endsWith(softUpdateName)) return {};  // a hand-over that failed: run as we are
    const QString updater = currDir + softUpdateName;
    {
        std::lock_guard lock(handOverLock());
        if (!QFileInfo::exists(updater)) return {};
        QFile::remove(updater);
    }
    const QString pending = setting(kPendingKey);
    if (pending.isEmpty()) return {};
    // Done only when this program is the file that was handed over: on a
    // failed replace the old program runs here, and the release is still to come.
    const QString wanted = setting(kPendingHashKey);
    auto [running, err] = sha256File(currName);
    if (!err && !wanted.isEmpty() && running == wanted.toLatin1())
        saveConfigItem(kDoneKey, pending);
    saveConfigItem(kPendingKey, QString());
    saveConfigItem(kPendingHashKey, QString());
    return {};
}

}  // namespace pw
