/*
 * Unpacks a zip archive into a folder through libarchive, checking each entry's path against that
 * folder and its size against total and ratio limits. Both DeCompress forms open a reader and hand
 * it to decompressOpened, which picks the destination and lets unpackEntries walk the entries;
 * unpackFile writes one of them. A Written object passes through these steps and records what was
 * put on disk, so that a broken limit can remove it again. Other errors stop the run and leave the
 * finished files in place.
 */
#include "net/unzip.h"

#include "common/paths.h"
#include "i18n/lang.h"
#include "net/capacity.h"
#include "platform/platform.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace pw {

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Readable by all, written by the owner only; executable when the entry is.
// A private file (a CA key, or an entry its packer kept from group and
// others) stays the owner's only.
int entryMode(archive_entry* entry) {
    const int perm = static_cast<int>(archive_entry_perm(entry));
    const bool executable = (perm & 0111) != 0;
    const QString name =
        QString::fromUtf8(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry)
                                                             : archive_entry_pathname(entry));
    // A mode of 0 is not taken as private. So 0600 stays 0600, 0640 becomes 0644, and a .key file
    // marked 0644 becomes 0600.
    const bool secret = (perm != 0 && (perm & 077) == 0) ||
                        name.endsWith(QLatin1String(".key"), Qt::CaseInsensitive);
    if (secret) return executable ? 0700 : 0600;
    return executable ? 0755 : 0644;
}

// The text belongs to the reader, so it is copied here while the reader still exists.
Error archiveError(archive* a, const QString& what) {
    const char* msg = archive_error_string(a);
    return Error(what + QStringLiteral(": ") +
                 QString::fromUtf8(msg ? msg : "unknown archive error"));
}

QString entryName(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return QString::fromUtf8(utf8);
    const char* raw = archive_entry_pathname(entry);
    return raw ? QString::fromLocal8Bit(raw) : QString();
}

// Where an entry goes, or an error when it would leave the target.
Result<QString> outputPath(const QString& target, const QString& name) {
    QString n = name;
    n.replace(QChar('\\'), QChar('/'));
    const bool absolute = n.startsWith(QChar('/')) || (n.size() >= 2 && n[1] == QChar(':'));
    const QString root = QDir::cleanPath(QDir(target).absolutePath());
    const QString out = QDir::cleanPath(root + QChar('/') + n);
    // The slash after root matters: with the target /srv/app, ../app2/x cleans to /srv/app2/x,
    // which starts with /srv/app but not with /srv/app/. A name such as a/../b stays inside and is
    // taken.
    if (absolute || n.isEmpty() || !(out == root || out.startsWith(root + QChar('/'))))
        return {{}, Error(QStringLiteral("%1: illegal file path").arg(name))};
    return {out, {}};
}

// What one unpacking wrote, so that a breach of its limits can take it back.
struct Written {
    QStringList files;
    QStringList dirs;  // created by this unpacking, parents first
    qint64 total = 0;
    // Set only for a broken limit; it alone makes decompressOpened call takeBack.
    bool breached = false;

    Error makeDirs(const QString& dir) {
        QStringList missing;
        // Climbs to the nearest path that exists: for /a/b/c with only /a present, missing becomes
        // /a/b, /a/b/c, in the order mkdir needs. The test of up against d ends the climb at a
        // root.
        for (QString d = QDir::cleanPath(dir); !QFileInfo::exists(d);) {
            missing.prepend(d);
            const QString up = QFileInfo(d).path();
            if (up == d) break;
            d = up;
        }
        for (const QString& d : missing) {
            if (!QDir().mkdir(d) && !QFileInfo(d).isDir())
                return Error(QStringLiteral("mkdir %1: cannot create the folder").arg(d));
            dirs << d;
        }
        return {};
    }

    void takeBack() {
        // Files go before folders and inner folders before outer ones, since rmdir needs them
        // empty.
        for (auto it = files.crbegin(); it != files.crend(); ++it)
            QFile::remove(*it);
        for (auto it = dirs.crbegin(); it != dirs.crend(); ++it)
            QDir().rmdir(*it);  // only when empty: nothing that was there before
    }
};

Error unpackFile(archive* a, archive_entry* entry, const QString& out, const UnpackLimits& limits,
                 Written& written) {
    if (Error err = written.makeDirs(QFileInfo(out).absolutePath())) return err;
    // Written beside and renamed into place, so a damaged or wrongly keyed
    // entry leaves nothing behind.
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly))
        return Error(QStringLiteral("open %1: %2").arg(out, file.errorString()));
    // A private entry is never readable by others, not even while it is written.
    if ((entryMode(entry) & 077) == 0) file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Packed bytes read from the archive so far; the growth since then is what this entry has
    // cost.
    const la_int64_t readAtStart = archive_filter_bytes(a, -1);
    qint64 entryBytes = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r !=
            ARCHIVE_OK) {  // a bad CRC is only a warning to libarchive; damaged data all the same
            file.cancelWriting();
            return archiveError(a, entryName(entry));
        }
        // The furthest end reached, since blocks carry offsets and may leave gaps: 24 bytes at
        // offset 1000 count as 1024.
        entryBytes =
            std::max<qint64>(entryBytes, static_cast<qint64>(offset) + static_cast<qint64>(size));
        const double packed =
            std::max<double>(1.0, static_cast<double>(archive_filter_bytes(a, -1) - readAtStart));
        // Tested before the block is written, so the excess never reaches the disk. With a
        // maxRatio of 100, 2 MiB read may give 200 MiB at most; entries up to kRatioFloor are
        // spared the ratio test, not the total.
        if (written.total + entryBytes > limits.maxTotalBytes ||
            (entryBytes > kRatioFloor &&
             static_cast<double>(entryBytes) > limits.maxRatio * packed)) {
            file.cancelWriting();
            written.breached = true;
            return Error(IdResF(QStringLiteral("zip.tooLarge"),
                                {entryName(entry), CapacityString(0, double(limits.maxTotalBytes)),
                                 QString::number(limits.maxRatio, 'f', 0)}));
        }
        if (file.pos() != offset && !file.seek(offset)) {
            const QString why = file.errorString();  // before the cancel replaces it
            file.cancelWriting();
            return Error(QStringLiteral("write %1: %2").arg(out, why));
        }
        // Cleared so that an older error is not reported as the reason for this write.
        errno = 0;
        if (size > 0 && file.write(static_cast<const char*>(block), static_cast<qint64>(size)) !=
                            static_cast<qint64>(size)) {
            // The system's reason (a full disk), read before the cancel replaces it.
            const QString why =
                errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : file.errorString();
            file.cancelWriting();
            return Error(QStringLiteral("write %1: %2").arg(out, why));
        }
    }
    if (!file.commit()) return Error(QStringLiteral("write %1: %2").arg(out, file.errorString()));
    // Recorded only after the commit, so takeBack names just files that were put in place.
    written.files << out;
    written.total += entryBytes;
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::path(out.toStdU16String()),
                                 static_cast<std::filesystem::perms>(entryMode(entry)), ec);
    // Windows knows no modes: a private entry gets an access list of this user alone.
    if ((entryMode(entry) & 077) == 0) platform::restrictToOwner(out);
    return {};
}

Error unpackEntries(archive* a, archive_entry* entry, int r, const QString& dest,
                    const QString& archivePath, const UnpackLimits& limits, Written& written) {
    for (; r != ARCHIVE_EOF; r = archive_read_next_header(a, &entry)) {
        // Warnings pass; only results worse than ARCHIVE_WARN stop the run. The first r and entry
        // come from the caller, which has already read that header.
        if (r < ARCHIVE_WARN) return archiveError(a, archivePath);
        const QString name = entryName(entry);
        auto [out, err] = outputPath(dest, name);
        if (err) return err;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR || name.endsWith(QChar('/'))) {
            if (Error dirErr = written.makeDirs(out)) return dirErr;
            continue;
        }
        // Type 0 means none was stated and is taken as a file. A link could lead later entries out
        // of dest, which outputPath cannot see from a name.
        if (type != AE_IFREG && type != 0)
            return Error(QStringLiteral("%1: links and special files are not unpacked").arg(name));
        if (Error fileErr = unpackFile(a, entry, out, limits, written)) return fileErr;
    }
    return {};
}

}  // namespace

namespace {

Error decompressOpened(archive* a, const QString& folderName, const QString& archivePath,
                       const QString& target, const UnpackLimits& limits) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    // An archive with no entries is a success and creates nothing.
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return archiveError(a, archivePath);

    Written written;
    QString dest = target;
    // Avoids a doubled folder: with app as folderName, a first entry app/x goes to target/app/x,
    // and a first entry x goes there too, through the added folder. Only the first entry decides.
    if (!folderName.isEmpty() && !entryName(entry).startsWith(folderName + QChar('/'))) {
        dest = joinPath(nativePathStyle(), {target, folderName});
        if (Error err = written.makeDirs(dest)) return err;
    }
    const Error err = unpackEntries(a, entry, r, dest, archivePath, limits, written);
    if (err && written.breached) written.takeBack();
    return err;
}

// Accepts zip only and uses the first password alone; the reader is still to be opened by the
// caller.
ArchivePtr zipReader(const QStringList& passwords) {
    ArchivePtr a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (!passwords.isEmpty())
        archive_read_add_passphrase(a.get(), passwords.first().toUtf8().constData());
    return a;
}

}  // namespace

Error DeCompress(const QString& folderName, const QString& archivePath, const QString& target,
                 const QStringList& passwords, const UnpackLimits& limits) {
    ArchivePtr a = zipReader(passwords);
    const QByteArray path = QFile::encodeName(archivePath);
    if (archive_read_open_filename(a.get(), path.constData(), 64 * 1024) != ARCHIVE_OK)
        return archiveError(a.get(), archivePath);
    return decompressOpened(a.get(), folderName, archivePath, target, limits);
}

Error DeCompress(const QString& folderName, QFile& archiveFile, const QString& target,
                 const QStringList& passwords, const UnpackLimits& limits) {
    ArchivePtr a = zipReader(passwords);
    const QString name = archiveFile.fileName();
    // libarchive reads on from the descriptor's current position, so it is set back first. The
    // descriptor still belongs to archiveFile and stays open.
    if (!archiveFile.seek(0) ||
        archive_read_open_fd(a.get(), archiveFile.handle(), 64 * 1024) != ARCHIVE_OK)
        return archiveError(a.get(), name);
    return decompressOpened(a.get(), folderName, name, target, limits);
}

}  // namespace pw
