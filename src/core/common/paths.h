#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw {

// How paths are spelled. Composition is pure text so that the Windows form can
// be checked on any build.
enum class PathStyle {
    Posix,    // '/', no drive letters
    Windows,  // '\' (and '/' accepted on input), drive letter upper-cased
};

// The style of the machine the program runs on.
PathStyle nativePathStyle();

QChar pathSeparator(PathStyle style);

// Lexical clean-up: one separator between parts, no trailing separator
// (except for a root), "." removed and ".." resolved. An empty path gives ".".
QString cleanPath(PathStyle style, const QString& path);

// A path as this system writes it in a message (backslashes on Windows,
// whatever Qt handed over).
QString shownPath(const QString& path);

// Joins the non-empty parts with the separator and cleans the result; all
// parts empty gives "".
QString joinPath(PathStyle style, const QStringList& parts);

// On Windows the first character (the drive letter) in upper case; unchanged
// on other styles.
QString upperDriveLetter(PathStyle style, QString path);

// `FilePath` composed against an explicit working directory and style.
QString filePathIn(PathStyle style, const QString& workDir, const QString& fileName,
                   const QStringList& dirs = {});

// The absolute path of `fileName` inside `dirs` below the working directory;
// with no file name and no directories the working directory with a trailing
// separator.
QString FilePath(const QString& fileName, const QStringList& dirs = {});

// True only when the path cannot be queried because it does not exist.
bool IsNotExistDir(const QString& path);

// Creates every missing folder of the directory part of `path` ("a/b/c.db"
// gives "a/b"; "a/b/" gives "a/b").
Error MkdirAll(const QString& path);

// The folder that holds blockchain/<fork>/ and ssl/<fork>/, always ending in a
// separator. Starts as the working directory; the start-up process scan may
// move it. Safe from any thread.
QString baseDirectory();
void setBaseDirectory(const QString& dir);

// The shared data directory under which every fork keeps its root (the
// "dataPath" setting, kept here so that paths need nothing of the settings
// store). Empty until the settings are loaded. Safe from any thread.
QString dataDirectory();
void setDataDirectory(const QString& dir);

}  // namespace pw
