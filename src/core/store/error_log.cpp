#include "store/error_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pw {

QString formatErrorLogLine(const QString& message, const char* sourceFile, unsigned line) {
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    const QString file =
        QString::fromStdString(std::filesystem::path(sourceFile).filename().string());
    return QStringLiteral("Error:") + stamp + QChar(' ') + file + QChar(':') +
           QString::number(line) + QStringLiteral(": ") + message;
}

void ErrorLog::write(const QString& message, std::source_location where) {
    const QByteArray line =
        (formatErrorLogLine(message, where.file_name(), where.line()) + QChar('\n')).toUtf8();
    std::lock_guard lock(mutex_);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), file_);
    std::fflush(file_);
}

ErrorLog& Debug() {
    // A function-local static is created once even under concurrent first use.
    static ErrorLog& log = []() -> ErrorLog& {
        QDir().mkpath(QStringLiteral("config"));
        std::FILE* f = std::fopen("./config/debug.log", "a");
        if (!f) {
            std::fprintf(stderr, "open ./config/debug.log: %s\n", std::strerror(errno));
            std::exit(1);
        }
        return *new ErrorLog(f);  // lives until the process ends
    }();
    return log;
}

}  // namespace pw
