/*
 * Packs a folder into a zip archive in two passes. The first walks the tree and collects a list of
 * entries, checking the bounds on size and count, so a folder that is too large or has nothing to
 * pack fails before any output is opened. The second feeds the list to libarchive, whose output
 * goes through a small callback into a QSaveFile. A single success flag runs through the second
 * pass: once it is false the remaining entries are skipped, the archive is still closed, and the
 * old file stays in place because the commit is not reached.
 */
#include "net/zip_pack.h"
#include "common/paths.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace pw {

namespace {

// A short write is reported as -1 and not as its count, so libarchive stops instead of offering
// the rest again. No libarchive error text is set here, which is why packFolder has a fallback
// wording.
la_ssize_t writeToSaveFile(archive*, void* client, const void* buffer, size_t length) {
    const qint64 n =
        static_cast<QSaveFile*>(client)->write(static_cast<const char*>(buffer), qint64(length));
    return n == qint64(length) ? static_cast<la_ssize_t>(n) : -1;
}

}  // namespace

// `skippedLinks` is appended to, never cleared, and may already hold links when a later step
// fails.
Error packFolder(const QString& given, const QString& prefix, const QString& password,
                 const QString& archivePath, qint64 maxBytes, QStringList* skippedLinks,
                 int maxFiles) {
    // No prefix: loose entries, named by their paths alone.
    auto named = [&prefix](const QString& rel) {
        // With prefix "ca", the file "a/b.crt" becomes "ca/a/b.crt"; without one it stays
        // "a/b.crt".
        return prefix.isEmpty() ? rel : prefix + QChar('/') + rel;
    };
    // Entry names are made relative to the folder: a relative folder would
    // put its own path into them.
    const QString folder = QFileInfo(given).absoluteFilePath();
    const QDir root(folder);
    if (!QFileInfo(folder).isDir())
        return Error(shownPath(folder) + QStringLiteral(": not a folder"));
    // One planned archive entry: `path` is opened for reading, `name` is what the archive stores.
    // Only empty folders get `dir`, and their name ends in "/".
    struct Entry {
        QString path, name;
        bool executable;
        bool dir;
        bool secret = false;
    };
    std::vector<Entry> entries;
    qint64 total = 0;
    QDirIterator it(folder,
                    QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // The closing slash keeps a sibling out: "/data/ab/x" begins with "/data/a" but not with
    // "/data/a/". The path is canonical because it is compared with canonical paths, also when the
    // given folder is itself a link.
    const QString inside = root.canonicalPath() + QChar('/');
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi(path);
        // Tested before isDir and isFile, since both of those follow a link and would answer for
        // its target.
        if (fi.isSymLink()) {
            if (skippedLinks) skippedLinks->append(root.relativeFilePath(path));
            continue;
        }
        // A folder reached through a link leads outside: nothing there is packed.
        if (!fi.canonicalFilePath().startsWith(inside)) continue;
        // A folder with content needs no entry of its own: the names of the files below it carry
        // its path.
        if (fi.isDir()) {
            // An empty folder is kept too: a client's version can be the name
            // of a folder with nothing in it.
            if (QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                entries.push_back(
                    {path, named(root.relativeFilePath(path)) + QChar('/'), false, true});
            continue;
        }
        // The System filter also lists pipes, sockets and devices, which have no fixed content to
        // pack.
        if (!fi.isFile()) continue;
        // Checked before the file is added: with a bound of 3, three entries pass and the next
        // file fails.
        if (maxFiles > 0 && int(entries.size()) >= maxFiles)
            return Error(shownPath(folder) + QStringLiteral(": more than %1 files").arg(maxFiles));
        // Counts unpacked sizes; a total equal to `maxBytes` still passes.
        total += fi.size();
        if (maxBytes > 0 && total > maxBytes)
            return Error(shownPath(folder) + QStringLiteral(": too large"));
        // A file kept from group and others (the farm's CA key) stays private.
        const bool secret = !(fi.permissions() & (QFile::ReadGroup | QFile::ReadOther)) ||
                            fi.fileName().endsWith(QLatin1String(".key"), Qt::CaseInsensitive);
        entries.push_back(
            {path, named(root.relativeFilePath(path)), fi.isExecutable(), false, secret});
    }
    if (entries.empty()) return Error(shownPath(folder) + QStringLiteral(": nothing to pack"));

    // Written beside and renamed over the old archive only when complete.
    QSaveFile out(archivePath);
    if (!out.open(QIODevice::WriteOnly))
        return Error(shownPath(archivePath) + QStringLiteral(": ") + out.errorString());
    // Declared after `out` so that it is destroyed first: the libarchive handle writes through a
    // pointer to `out`.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              archive_write_free);
    archive_write_set_format_zip(a.get());
    // A last block size of 1 keeps libarchive from padding the end of the archive with zeros.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    bool ok = true;
    // Has to come after the zip format is chosen and before the archive is opened. If either call
    // fails nothing is packed, rather than packed without encryption.
    if (!password.isEmpty())
        ok = archive_write_set_options(a.get(), "zip:encryption=aes256") == ARCHIVE_OK &&
             archive_write_set_passphrase(a.get(), password.toUtf8().constData()) == ARCHIVE_OK;
    ok = ok && archive_write_open2(a.get(), &out, nullptr, writeToSaveFile, nullptr, nullptr) ==
                   ARCHIVE_OK;
    QString failure;
    for (const Entry& e : entries) {
        if (!ok) break;
        if (e.dir) {
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                archive_entry_free);
            archive_entry_set_pathname(entry.get(), e.name.toUtf8().constData());
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            archive_entry_set_size(entry.get(), 0);
            ok = archive_write_header(a.get(), entry.get()) == ARCHIVE_OK;
            continue;
        }
        QFile in(e.path);
        if (!in.open(QIODevice::ReadOnly)) {
            failure = e.path + QStringLiteral(": ") + in.errorString();
            ok = false;
            break;
        }
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.toUtf8().constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A private script gets 0700 and a private data file 0600; a file with mode 0640 is
        // readable by its group, so it counts as public and gets 0644.
        archive_entry_set_perm(
            entry.get(), e.secret ? (e.executable ? 0700 : 0600) : (e.executable ? 0755 : 0644));
        archive_entry_set_size(entry.get(), in.size());
        archive_entry_set_mtime(entry.get(), QFileInfo(e.path).lastModified().toSecsSinceEpoch(),
                                0);
        // Anything but ARCHIVE_OK ends the packing, a mere warning included.
        ok = archive_write_header(a.get(), entry.get()) == ARCHIVE_OK;
        char buf[1 << 16];
        // Reads in pieces of 64 KiB: a file of 150000 bytes takes 65536, 65536 and 18928, then a
        // read of 0 ends the loop. If libarchive takes fewer bytes than were read, the packing
        // fails.
        while (ok) {
            const qint64 n = in.read(buf, sizeof buf);
            if (n < 0) {
                failure = e.path + QStringLiteral(": ") + in.errorString();
                ok = false;
            }
            if (n <= 0) break;
            ok = archive_write_data(a.get(), buf, static_cast<size_t>(n)) == n;
        }
    }
    // Closing writes the zip's central directory, so an archive whose entries all went well can
    // still fail here.
    if (archive_write_close(a.get()) != ARCHIVE_OK) ok = false;
    if (!ok) {
        // A source file that could not be read has already named itself; otherwise the trouble
        // lies with the archive.
        if (failure.isEmpty())
            failure =
                archivePath + QStringLiteral(": ") +
                QString::fromUtf8(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                                : "cannot write");
        out.cancelWriting();
        return Error(failure);
    }
    // Also fails when an earlier write to the temporary file went wrong.
    if (!out.commit())
        return Error(shownPath(archivePath) + QStringLiteral(": ") + out.errorString());
    return {};
}

}  // namespace pw
