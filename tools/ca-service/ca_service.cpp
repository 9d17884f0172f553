/*
 * Answers a request for a fork's CA folder with a password-protected zip kept in memory. handle()
 * checks the name, then either drops the cached archive or looks for one, and on a miss has
 * zipFolder() pack the folder through a scratch file. The mutex is held only around the cache, so
 * requests can pack side by side. A cached archive is served unchanged until it is removed, so
 * later changes to the folder show only after that.
 */
#include "ca_service.h"

#include "catalog/fork_catalog.h"
#include "catalog/harvester_item.h"
#include "net/zip_pack.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace pw::ca_service {

CaArchives::CaArchives(QString dataDir, QString password)
    : dataDir_(std::move(dataDir)), password_(std::move(password)) {}

QString CaArchives::caFolder(const QString& fork) const {
    HarvesterItem item;
    item.Name = fork;
    if (const ForkInfo* info = findFork(fork)) item.applyCatalog(*info);
    PathContext ctx;
    ctx.style = nativePathStyle();
    ctx.dataPath = dataDir_;
    return item.GetNetworkPath(
        {QStringLiteral("config"), QStringLiteral("ssl"), QStringLiteral("ca")}, ctx);
}

Answer CaArchives::handle(const std::optional<QString>& name, bool remove) {
    if (!name || name->isEmpty()) return {400, "missing fork name\n"};
    const QString fork = *name;
    // Only a name of the catalogue ever becomes part of a path.
    if (!findFork(fork) || fork.contains(QChar('/')) || fork.contains(QChar('\\')) ||
        fork.contains(QStringLiteral("..")))
        return {400, "unknown fork\n"};
    if (remove) {
        std::lock_guard lock(mutex_);
        cache_.erase(fork);
        return {200, "removed\n"};
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto it = cache_.find(fork); it != cache_.end())
            return {200, it->second, "application/zip"};
    }
    const QString folder = caFolder(fork);
    const QFileInfo info(folder);
    // A link in place of the folder is refused, since it could lead outside the data directory.
    if (!info.isDir() || info.isSymLink()) return {400, "no CA folder for " + fork.toUtf8() + "\n"};
    // Packed outside the lock: a large folder holds no other request.
    QString error;
    const std::optional<QByteArray> zip = zipFolder(folder, error);
    // The error's text goes into the log detail only, because it can name local paths.
    if (!zip) return {400, "CA folder of " + fork.toUtf8() + " cannot be served\n", {}, error};
    std::lock_guard lock(mutex_);
    // Two requests that both missed the cache both pack; the later one replaces the entry, and
    // each answers with its own archive.
    cache_[fork] = *zip;
    return {200, *zip, "application/zip"};
}

std::optional<QByteArray> CaArchives::zipFolder(const QString& folder, QString& error) {
    // Packed into a file of this service's own, read back and dropped.
    const QString archive = scratch_.filePath(QStringLiteral("ca-%1.zip").arg(++packs_));
    if (const Error err = packFolder(folder, QStringLiteral("ca"), password_, archive,
                                     kMaxFolderBytes, nullptr, kMaxFolderFiles)) {
        error = err.text();
        return std::nullopt;
    }
    QFile f(archive);
    std::optional<QByteArray> out;
    if (f.open(QIODevice::ReadOnly))
        out = f.readAll();
    else
        error = archive + QStringLiteral(": ") + f.errorString();
    f.close();
    QFile::remove(archive);
    return out;
}

}  // namespace pw::ca_service
