/*
 * Builds and cleans paths as text, checks or creates folders on disk, and holds two process-wide
 * folder settings. The text helpers take a PathStyle and don't touch the disk, so the rules of
 * either system can be applied on the other; FilePath, MkdirAll and setBaseDirectory use the
 * native style. The base and data folders each sit behind their own mutex and are handed out as
 * copies.
 */
#include "common/paths.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace pw {

QChar pathSeparator(PathStyle style) {
    return style == PathStyle::Windows ? QChar('\\') : QChar('/');
}

namespace {

bool isSeparator(PathStyle style, QChar c) {
    return c == QChar('/') || (style == PathStyle::Windows && c == QChar('\\'));
}

// Length of a leading drive ("C:") or UNC prefix ("\\server\share").
qsizetype volumeNameLength(PathStyle style, const QString& path) {
    if (style != PathStyle::Windows) return 0;
    if (path.size() >= 2 && path[1] == QChar(':') && path[0].isLetter()) return 2;
    // Five characters are the least a share can have, as in "\\a\b". For "\\nas\plots\x" the
    // result is 11, the length of "\\nas\plots".
    if (path.size() >= 5 && isSeparator(style, path[0]) && isSeparator(style, path[1]) &&
        !isSeparator(style, path[2]) && path[2] != QChar('.')) {
        // \\server\share: up to the separator after the share name.
        qsizetype n = 3;
        while (n < path.size() && !isSeparator(style, path[n]))
            ++n;
        // Without a share name after the server there is no volume, and the leading separators
        // count as an ordinary root.
        if (n + 1 >= path.size() || isSeparator(style, path[n + 1])) return 0;
        ++n;
        while (n < path.size() && !isSeparator(style, path[n]))
            ++n;
        return n;
    }
    return 0;
}

QString toNativeSeparators(PathStyle style, QString path) {
    if (style == PathStyle::Windows) path.replace(QChar('/'), QChar('\\'));
    return path;
}

}  // namespace

QString cleanPath(PathStyle style, const QString& path) {
    const qsizetype volLen = volumeNameLength(style, path);
    const QString volume = toNativeSeparators(style, path.left(volLen));
    const QString rest = path.mid(volLen);
    if (rest.isEmpty()) {
        if (volLen > 2) return volume;  // a bare UNC share
        // "C:" becomes "C:." because a drive without a separator means the current folder on that
        // drive, not its root.
        return volume + QChar('.');
    }
    const bool rooted = isSeparator(style, rest[0]);

    QStringList parts;
    qsizetype keptDotDots = 0;  // leading ".." of a relative path that cannot be resolved
    qsizetype i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isSeparator(style, rest[i]))
            ++i;
        qsizetype j = i;
        while (j < rest.size() && !isSeparator(style, rest[j]))
            ++j;
        const QString part = rest.mid(i, j - i);
        i = j;
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            // Only a real name may be cancelled, never a kept "..": "a/../../b" drops "a", keeps
            // the second ".." and gives "../b". In a rooted path the surplus ".." vanishes, so
            // "/../b" gives "/b".
            if (parts.size() > keptDotDots) {
                parts.removeLast();
            } else if (!rooted) {
                parts.append(part);
                ++keptDotDots;
            }
            continue;
        }
        parts.append(part);
    }

    const QString sep(pathSeparator(style));
    QString out = parts.join(sep);
    if (rooted) out.prepend(sep);
    if (out.isEmpty()) out = QStringLiteral(".");
    return volume + out;
}

QString joinPath(PathStyle style, const QStringList& parts) {
    QStringList nonEmpty;
    // An empty first part would otherwise put a separator in front and turn a relative path into a
    // rooted one.
    for (const QString& p : parts)
        if (!p.isEmpty()) nonEmpty.append(p);
    if (nonEmpty.isEmpty()) return QString();
    return cleanPath(style, nonEmpty.join(pathSeparator(style)));
}

QString upperDriveLetter(PathStyle style, QString path) {
    if (style == PathStyle::Windows && !path.isEmpty()) path[0] = path[0].toUpper();
    return path;
}

QString filePathIn(PathStyle style, const QString& workDir, const QString& fileName,
                   const QStringList& dirs) {
    const QString sep(pathSeparator(style));
    QString dir = workDir;
    // The loop spares the separator of "C:\" and of "/"; the line after it takes that one too,
    // since `sep` is added again below. "C:\" thus gives "C:" and then "C:\name", without a
    // doubled separator.
    while (dir.size() > 1 && isSeparator(style, dir.back()) &&
           !(style == PathStyle::Windows && dir.size() == 3 && dir[1] == QChar(':')))
        dir.chop(1);
    if (!dir.isEmpty() && isSeparator(style, dir.back())) dir.chop(1);  // a root: C:\ or /
    QString out = dir + sep;
    if (!dirs.isEmpty()) out += dirs.join(sep) + sep;
    out += fileName;
    return upperDriveLetter(style, toNativeSeparators(style, out));
}

QString FilePath(const QString& fileName, const QStringList& dirs) {
    const PathStyle style = nativePathStyle();
    return filePathIn(style, QDir::toNativeSeparators(QDir::currentPath()), fileName, dirs);
}

// True only when nothing exists at `path` and its nearest existing ancestor is a folder; an
// existing file gives false as well.
bool IsNotExistDir(const QString& path) {
    if (QFileInfo::exists(path)) return false;
    // A path below a file is not missing but impossible, on every system
    // (Linux says "not a directory", Windows "not found").
    QString up = QFileInfo(path).absolutePath();
    for (int depth = 0; depth < 256 && !up.isEmpty(); ++depth) {
        const QFileInfo info(up);
        if (info.exists()) return info.isDir();
        const QString parent = info.absolutePath();
        // A root is its own parent, so the climb ends here.
        if (parent == up) break;
        up = parent;
    }
    return true;
}

// Creates only the part up to the last separator: "a/b/c" makes "a/b", while "a/b/" makes both. A
// bare name needs no folder and succeeds.
Error MkdirAll(const QString& path) {
    const PathStyle style = nativePathStyle();
    qsizetype cut = path.size();
    while (cut > 0 && !isSeparator(style, path[cut - 1]))
        --cut;
    const QString dir = path.left(cut);
    if (dir.isEmpty()) return {};
    // Like mkdir -p with mode 0777 before the umask.
    std::error_code ec;
    // With `ec` passed, file system failures come back as a code instead of an exception; folders
    // that already exist are no error.
    std::filesystem::create_directories(std::filesystem::path(dir.toStdU16String()), ec);
    if (ec)
        return Error(QStringLiteral("mkdir %1: %2")
                         .arg(QDir::toNativeSeparators(dir), QString::fromStdString(ec.message())));
    return {};
}

namespace {

std::mutex& baseDirMutex() {
    static std::mutex m;
    return m;
}

// The reference is to be used only while baseDirMutex is held. Once set, the value doesn't follow
// later changes of the working directory; setBaseDirectory replaces it.
QString& baseDirValue() {
    // The first value is the working directory at first use, which is program load.
    static QString value = FilePath(QString());
    return value;
}

std::mutex& dataDirMutex() {
    static std::mutex m;
    return m;
}
QString& dataDirValue() {
    static QString value;
    return value;
}

}  // namespace

// Empty until setDataDirectory has been called.
QString dataDirectory() {
    std::lock_guard lock(dataDirMutex());
    return dataDirValue();
}

void setDataDirectory(const QString& dir) {
    std::lock_guard lock(dataDirMutex());
    dataDirValue() = dir;
}

QString baseDirectory() {
    std::lock_guard lock(baseDirMutex());
    return baseDirValue();
}

void setBaseDirectory(const QString& dir) {
    const PathStyle style = nativePathStyle();
    QString value = upperDriveLetter(style, dir);
    // The stored value ends in a separator, as the initial one does, so a name can be appended
    // directly. The empty test comes first because back() needs at least one character.
    if (value.isEmpty() || !isSeparator(style, value.back())) value += pathSeparator(style);
    std::lock_guard lock(baseDirMutex());
    baseDirValue() = value;
}

QString shownPath(const QString& path) {
    return nativePathStyle() == PathStyle::Windows ? QDir::toNativeSeparators(path) : path;
}

}  // namespace pw
