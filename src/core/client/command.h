#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;
#include <vector>

namespace pw {

// A prepared run of a program: nothing is started until one of the run
// functions below is called. No shell is ever involved: arguments reach the
// program exactly as given.
struct Command {
    QString program;
    QStringList args;
    QString workDir;     // empty: the program's own working directory
    QStringList env;     // "NAME=value"; the child gets exactly these
    bool hidden = true;  // no console window (Windows)

    QString describe() const;  // program and arguments, for messages
};

// Waits up to `timeoutMs` for a started program to end (true when it has),
// as QProcess::waitForFinished does, but safe on Windows, where that wait
// can race the system's own notification of the end (see command.cpp).
bool waitForProcessEnd(QProcess& process, int timeoutMs);

// How long a client command may take before it is ended and reported.
inline constexpr int kCommandTimeoutMs = 5 * 60 * 1000;

// Runs to the end; only the exit status counts. A non-zero status is an error
// ("exit status N").
Error runStatus(const Command& cmd, int timeoutMs = kCommandTimeoutMs);

// Runs to the end and returns standard output.
Result<QByteArray> runOutput(const Command& cmd, int timeoutMs = kCommandTimeoutMs);

// Runs to the end and returns standard output and standard error together, in
// the order written.
Result<QByteArray> runCombined(const Command& cmd, int timeoutMs = kCommandTimeoutMs);

// Runs with `input` written to standard input (then end of input) and hands
// each standard output line (with its line end, if it has one) to `onLine`
// while the program runs; once `onLine` returns false, further lines are read
// but not handed on. The run ends when the program exits, even if a process it
// left behind still holds the output pipe open. Standard error is not handed
// on: a failed run's error carries it.
Error runWithLines(const Command& cmd, const QByteArray& input,
                   const std::function<bool(const QByteArray&)>& onLine,
                   int timeoutMs = kCommandTimeoutMs);

// Runs the commands one after the other with `runWithLines`, stopping at the
// first that fails (its error is returned). `onLine` sees the lines of every
// run in order; once it returns false no later line is handed on.
Error runSequence(const std::vector<Command>& cmds, const QByteArray& input,
                  const std::function<bool(const QByteArray&)>& onLine,
                  int timeoutMs = kCommandTimeoutMs);

}  // namespace pw
