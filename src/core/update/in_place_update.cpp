#include "update/in_place_update.h"
#include "update/executable_check.h"
#include "update/version_text.h"

#include "common/installed_home.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "update/auto_update.h"
#include "update/mirrors.h"
#include "update/release_trial.h"
#include "update/signed_download.h"

#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <mutex>

namespace pw {

InPlaceUpdate::InPlaceUpdate(QStringList mirrors, QStringList keys, QString program, QString name)
    : mirrors_(std::move(mirrors)),
      keys_(std::move(keys)),
      program_(std::move(program)),
      name_(std::move(name)) {}

QString InPlaceUpdate::path(const QString& suffix) const {
#ifdef Q_OS_WIN
    return name_ + suffix;
#else
    // A folder of its own: a Windows release never reaches a Linux program.
    return QStringLiteral("linux/") + name_ + suffix;
#endif
}

Result<QString> InPlaceUpdate::offered(const QString& running) const {
    if (!QFileInfo(QFileInfo(program_).absolutePath()).isWritable() || installedBySystem())
        return {{}, Error(IdRes(QStringLiteral("update.systemInstalled")))};
    auto [base, err] = getUpdateUrl(mirrors_);
    if (err) return {{}, err};
    auto [body, getErr] = RequestGet(base + path(QStringLiteral(".txt")));
    if (getErr) return {{}, atUpdateServer(getErr, base)};
    const QString text = body.trimmed();
    const AutoUpdate versions(mirrors_, keys_, program_, running);
    if (!isProgramVersionText(text) || text == running || versions.olderThanRunning(text))
        return {};
    if (text == refusedProgramRelease(name_)) return {};  // rolled back once: never again
    return {text, {}};
}

Error InPlaceUpdate::install(const QString& version, const ProgressFn& progress) const {
    auto [base, err] = getUpdateUrl(mirrors_);
    if (err) return err;
#ifdef Q_OS_WIN
    const QString fileName = name_ + QStringLiteral(".exe");
#else
    const QString fileName = name_;
#endif
    const QString partial = program_ + QStringLiteral(".download");
    const QString beside = program_ + QStringLiteral(".new");
    auto [size, sizeErr] = updateFileSize(mirrors_, path(fileName.mid(name_.size())));
    if (sizeErr) {
        QFile::remove(partial);  // the download starts from the beginning
        size = 0;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Error result;
    const DownloadStart start = downloadSigned(
        base + path(fileName.mid(name_.size())), partial, fileName, version, keys_, size, progress,
        [&](const Error& verifyErr, bool, QFile* checked, const QByteArray&) {
            Error e = verifyErr;
            if (!e) {
                // Written from the checked bytes, beside the program, then
                // renamed over it: the file is the old or the new one, whole.
                e = saveChecked(checked, beside);
                QFile::remove(partial);
                if (!e) {
                    QFile::setPermissions(beside, QFile::permissions(program_));
                    // Tried first: a release that cannot run here (another
                    // system, a file cut short, one that exits at once)
                    // never replaces a working program.
                    e = tryRelease(beside, name_);
                    // The way back while the release is on trial.
                    if (!e) e = keepRunningRelease(program_);
                    if (!e) e = platform::replaceFile(beside, program_);
                }
                if (e) QFile::remove(beside);
            }
            std::lock_guard lock(m);
            result = e;
            done = true;
            cv.notify_all();
        });
    if (start.error) return start.error;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return result;
}

}  // namespace pw
