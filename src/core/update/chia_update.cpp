#include "update/chia_update.h"

#include "common/paths.h"
#include "i18n/lang.h"
#include "net/unzip.h"
#include "platform/platform.h"
#include "store/harvester_cfg.h"
#include "update/mirrors.h"
#include "update/signature.h"
#include "update/signed_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pw {

// Settings are read once, here; an object that already exists keeps the mirrors, keys and password
// it was built with.
ChiaUpdate::ChiaUpdate()
    : ChiaUpdate(updateMirrors(), trustedUpdateKeys(), harvesterCfg().ArchivePassword) {}

ChiaUpdate::ChiaUpdate(QStringList mirrors, QStringList keys, QString password)
    : mirrors_(std::move(mirrors)), keys_(std::move(keys)), password_(std::move(password)) {}

Result<QString> ChiaUpdate::GetNewVersion() const {
    // The qualifier is needed because the member of the same name hides the free function.
    return pw::GetNewVersion(mirrors_);
}

Result<double> ChiaUpdate::GetHeader(const QString& name) const {
    return pw::GetHeader(mirrors_, name);
}

Error removeTree(const QString& path) {
    const QFileInfo fi(path);
    // A link is removed as a link: what it leads to is someone else's.
    if (fi.isSymLink() || fi.isJunction() || (fi.exists() && !fi.isDir())) {
        if (!QFile::remove(path))
            return Error(IdResF(QStringLiteral("update.swapRemove"), {shownPath(path)}));
        return {};
    }
    if (fi.exists() && !QDir(path).removeRecursively())
        return Error(IdResF(QStringLiteral("update.swapRemove"), {shownPath(path)}));
    return {};
}

namespace {

bool present(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

}  // namespace

bool restoreInterruptedSwap(const QString& target) {
    const QString old = target + QStringLiteral(".old");
    // With both folders present the swap had already put the new client in place, so .old is a
    // mere leftover and stays for removeTree.
    if (present(target) || !QFileInfo(old).isDir()) return false;
    return platform::renameFolder(old, target);
}

Error swapFolder(const QString& replacement, const QString& target, bool keepOld) {
    const QString old = target + QStringLiteral(".old");
    // A lone .old is the client of a swap that was cut short: it comes back
    // first, so that it is never deleted as a leftover.
    restoreInterruptedSwap(target);
    if (Error err = removeTree(old)) return err;
    const bool hadOld = present(target);
    if (hadOld && !platform::renameFolder(target, old))
        return Error(IdResF(QStringLiteral("update.swapAside"), {target}));
    if (!platform::renameFolder(replacement, target)) {
        if (hadOld) platform::renameFolder(old, target);  // the old client comes back
        return Error(IdResF(QStringLiteral("update.swapReplace"), {target}));
    }
    if (hadOld && !keepOld) removeTree(old);  // a leftover is removed by the next swap
    return {};
}

Error rollBackFolder(const QString& target) {
    const QString old = target + QStringLiteral(".old");
    const QString failed = target + QStringLiteral(".failed");
    if (!QFileInfo(old).isDir())
        return Error(IdResF(QStringLiteral("update.swapReplace"), {target}));
    // By renames only (a folder a program has just left stays locked for a
    // moment on Windows, and a removal cut short would leave half a
    // client): the failed release goes aside, the old one comes back, and
    // the failed one is removed when it can be.
    removeTree(failed);
    if (present(target) && !platform::renameFolder(target, failed))
        return Error(IdResF(QStringLiteral("update.swapAside"), {target}));
    if (!platform::renameFolder(old, target)) {
        platform::renameFolder(failed, target);
        return Error(IdResF(QStringLiteral("update.swapReplace"), {target}));
    }
    removeTree(failed);  // a leftover goes with the next roll-back or start
    return {};
}

void dropOldFolder(const QString& target) {
    removeTree(target + QStringLiteral(".old"));
}

DownloadStart ChiaUpdate::Update(const QString& exepath, const QString& name,
                                 const QString& version, ProgressFn progress,
                                 std::function<void()> before, std::function<void()> after,
                                 CompletionFn callback,
                                 std::function<void(const CancelHandle&)> onSent) const {
    if (Error err = MkdirAll(exepath)) return {err, nullptr};
    restoreInterruptedSwap(exepath + name);
    const QString fileName = name + QStringLiteral(".zip");
    const QString partial = exepath + fileName + QStringLiteral(".download");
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
                      password = password_](const Error& verifyErr, bool cancelled, QFile* checked,
                                            const QByteArray&) {
        auto finish = [&](const Error& result) {
            if (callback) callback(result, cancelled);
        };
        if (verifyErr) {
            finish(verifyErr);
            return;
        }
        // Unpacked beside the client, from the checked bytes, while the
        // harvester farms on: it is stopped only for the swap.
        const QString staging = exepath + name + QStringLiteral(".new");
        Error result = removeTree(staging);
        if (progress) progress(100, IdRes(QStringLiteral("zip.unZipFile")));
        if (!result) result = DeCompress(name, *checked, staging, {password});
        checked->close();
        QFile::remove(partial);
        if (!result) {
            if (before) before();
            // The old client stays until the new one has proved itself.
            result = swapFolder(staging + QChar('/') + name, exepath + name, true);
        }
        removeTree(staging);
        if (!result && after) after();
        finish(result);
    };
    return downloadSigned(url, partial, fileName, version, keys_, size, progress,
                          std::move(installed), std::move(onSent));
}

}  // namespace pw
