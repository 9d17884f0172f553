#include "update/chia_update.h"

#include "common/paths.h"
#include "i18n/lang.h"
#include "net/unzip.h"
#include "store/harvester_cfg.h"
#include "update/mirrors.h"
#include "update/signature.h"
#include "update/signed_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pw {

ChiaUpdate::ChiaUpdate()
    : ChiaUpdate(updateMirrors(), trustedUpdateKeys(), harvesterCfg().ArchivePassword) {}

ChiaUpdate::ChiaUpdate(QStringList mirrors, QStringList keys, QString password)
    : mirrors_(std::move(mirrors)), keys_(std::move(keys)), password_(std::move(password)) {}

Result<QString> ChiaUpdate::GetNewVersion() const {
    return pw::GetNewVersion(mirrors_);
}

Result<double> ChiaUpdate::GetHeader(const QString& name) const {
    return pw::GetHeader(mirrors_, name);
}

Error swapFolder(const QString& replacement, const QString& target) {
    const QString old = target + QStringLiteral(".old");
    if (QFileInfo::exists(old) && !QDir(old).removeRecursively())
        return Error(old + QStringLiteral(": cannot be removed"));
    const bool hadOld = QFileInfo::exists(target);
    if (hadOld && !QDir().rename(target, old))
        return Error(target + QStringLiteral(": cannot be moved aside"));
    if (!QDir().rename(replacement, target)) {
        if (hadOld) QDir().rename(old, target);  // the old client comes back
        return Error(target + QStringLiteral(": cannot be replaced"));
    }
    if (hadOld) QDir(old).removeRecursively();  // a leftover is removed by the next swap
    return {};
}

DownloadStart ChiaUpdate::Update(const QString& exepath, const QString& name, ProgressFn progress,
                                 std::function<void()> before, std::function<void()> after,
                                 CompletionFn callback,
                                 std::function<void(const CancelHandle&)> onSent) const {
    if (Error err = MkdirAll(exepath)) return {err, nullptr};
    const QString fileName = name + QStringLiteral(".zip");
    const QString archive = exepath + fileName;
    const QString partial = archive + QStringLiteral(".download");
    auto [size, headErr] = GetHeader(name);
    if (headErr) {
        QFile::remove(partial);  // the next download starts from the beginning
        size = 0;
    }
    auto [base, err] = getUpdateUrl(mirrors_);
    if (err) return {err, nullptr};
    const QString url = base + QStringLiteral("blockchain_list/") + fileName;
    auto installed = [=, before = std::move(before), after = std::move(after),
                      callback = std::move(callback),
                      password = password_](const Error& verifyErr, bool cancelled) {
        auto finish = [&](const Error& result) {
            if (callback) callback(result, cancelled);
        };
        if (verifyErr) {
            finish(verifyErr);
            return;
        }
        if (before) before();
        QFile::remove(archive);
        if (!QFile::rename(partial, archive)) {
            finish(Error(archive + QStringLiteral(": cannot be written")));
            return;
        }
        const QString staging = exepath + name + QStringLiteral(".new");
        QDir(staging).removeRecursively();
        if (progress) progress(100, IdRes(QStringLiteral("zip.unZipFile")));
        Error result = DeCompress(name, archive, staging, {password});
        QFile::remove(archive);
        if (!result) result = swapFolder(staging + QChar('/') + name, exepath + name);
        QDir(staging).removeRecursively();
        if (!result && after) after();
        finish(result);
    };
    return downloadSigned(url, partial, fileName, keys_, size, progress, std::move(installed),
                          std::move(onSent));
}

}  // namespace pw
