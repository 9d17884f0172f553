#pragma once

#include "common/error.h"

#include <QString>

#include <cstdio>
#include <mutex>
#include <source_location>

namespace pw {

// The program's error log, ./config/debug.log. One line per entry:
//   Error:2026/12/15 10:04:05 harvester_cfg.cpp:88: the message
class ErrorLog {
  public:
    ErrorLog() = default;
    ~ErrorLog();
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // Opens (or moves to) the log at `path`, creating its folder; the error
    // says why it cannot be opened, and the log then stays closed.
    Error open(const QString& path = QStringLiteral("./config/debug.log"));
    // Closes the log; the next line opens ./config/debug.log again, below the
    // working directory of that moment (tests move between homes).
    void reset();

    // Safe from any thread. Opens the log on first use; a line that cannot be
    // written there goes to standard error rather than nowhere.
    void write(const QString& message,
               std::source_location where = std::source_location::current());

  private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// The process-wide error log.
ErrorLog& Debug();

// The line `write` would append, without its newline.
QString formatErrorLogLine(const QString& message, const char* sourceFile, unsigned line);

}  // namespace pw
