/*
 * Appends time-stamped error lines to a log file, one write at a time under a mutex. Lines go to
 * the file that was opened, else to a default one opened on demand, else to stderr, so logging
 * works before any setup.
 */
#include "store/error_log.h"

#include "common/log_line.h"
#include "common/paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace pw {

QString formatErrorLogLine(const QString& message, const char* sourceFile, unsigned line) {
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    // Only the last part of the source path is kept: "src/core/a.cpp" is shown as "a.cpp".
    const QString file =
        QString::fromStdString(std::filesystem::path(sourceFile).filename().string());
    return QStringLiteral("Error:") + stamp + QChar(' ') + file + QChar(':') +
           QString::number(line) + QStringLiteral(": ") + oneLogLine(message);
}

ErrorLog::~ErrorLog() {
    if (file_) std::fclose(file_);
}

namespace {

std::FILE* openAppend(const QString& path, Error* err) {
    if (Error e = MkdirAll(QFileInfo(path).absoluteFilePath())) {
        *err = e;
        return nullptr;
    }
    // "e": not inherited by the client processes the program starts.
#ifdef _WIN32
    std::FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(path.utf16()), L"aN");
#else
    std::FILE* f = std::fopen(QFile::encodeName(path).constData(), "ae");
#endif
    if (!f)
        *err = Error(shownPath(path) + QStringLiteral(": ") +
                     QString::fromLocal8Bit(std::strerror(errno)));
    return f;
}

}  // namespace

Error ErrorLog::open(const QString& path) {
    Error err;
    std::FILE* f = openAppend(path, &err);
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    // A failed open stores null here and the earlier file is already closed, so the next write
    // turns to the default file.
    file_ = f;
    return err;
}

void ErrorLog::reset() {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void ErrorLog::write(const QString& message, std::source_location where) {
    const QByteArray line =
        (formatErrorLogLine(message, where.file_name(), where.line()) + QChar('\n')).toUtf8();
    std::lock_guard lock(mutex_);
    // While the default file can't be opened, each write tries again and that line goes to stderr.
    if (!file_) {
        Error ignored;
        file_ = openAppend(QStringLiteral("./config/debug.log"), &ignored);
    }
    std::FILE* out = file_ ? file_ : stderr;
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
    // Flushed per line, so that a crash of the program right after doesn't lose it in the buffer.
    std::fflush(out);
}

ErrorLog& Debug() {
    static ErrorLog log;
    return log;
}

}  // namespace pw
