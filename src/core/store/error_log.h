#pragma once

#include <QString>

#include <cstdio>
#include <mutex>
#include <source_location>

namespace pw {

// The program's error log, ./config/debug.log. One line per entry:
//   Error:2026/12/15 10:04:05 harvester_cfg.cpp:88: the message
class ErrorLog {
  public:
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // Safe from any thread.
    void write(const QString& message,
               std::source_location where = std::source_location::current());

  private:
    friend ErrorLog& Debug();
    explicit ErrorLog(std::FILE* file) : file_(file) {}

    std::mutex mutex_;
    std::FILE* file_;
};

// The process-wide error log, opened on first use. If it cannot be opened the
// reason goes to standard error and the process ends with status 1.
ErrorLog& Debug();

// The line `write` would append, without its newline.
QString formatErrorLogLine(const QString& message, const char* sourceFile, unsigned line);

}  // namespace pw
