/*
 * Runs client programs to their end, or to a time limit, and reports how they ended. Each run sets
 * up a QProcess through prepare, waits in short slices while emptying its pipes, and lets
 * exitError turn the outcome into an Error that is empty on success. One path gathers the output
 * as a block, the other hands it over line by line, and runSequence chains the latter over several
 * commands. The calls block the calling thread.
 */
#include "client/command.h"

#include "platform/platform.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

namespace pw {

// For messages only: arguments are joined by spaces without quoting, so one that contains a space
// looks like two.
QString Command::describe() const {
    QStringList parts{program};
    parts += args;
    return parts.join(QChar(' '));
}

namespace {

enum class Capture { None, Stdout, Merged };

void prepare(QProcess& p, const Command& cmd, Capture capture) {
    p.setProgram(cmd.program);
    p.setArguments(cmd.args);
    if (!cmd.workDir.isEmpty()) p.setWorkingDirectory(cmd.workDir);
    QProcessEnvironment env;
    for (const QString& entry : cmd.env) {
        const qsizetype eq = entry.indexOf(QChar('='));
        // Splits at the first '=', so "A=b=c" sets A to "b=c". Entries with no '=' or no name
        // before it are skipped, and a repeated name takes its last value. This program's own
        // variables are not merged in, so the caller lists what the client needs.
        if (eq > 0) env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    p.setProcessEnvironment(env);
    switch (capture) {
        case Capture::None:
            p.setStandardOutputFile(QProcess::nullDevice());
            p.setStandardErrorFile(QProcess::nullDevice());
            break;
        case Capture::Stdout:
            p.setStandardErrorFile(QProcess::nullDevice());
            break;
        case Capture::Merged:
            p.setProcessChannelMode(QProcess::MergedChannels);
            break;
    }
    if (cmd.hidden) platform::hideConsoleWindow(p);
}

Error startError(const QProcess& p, const Command& cmd) {
    return Error(QStringLiteral("%1: %2").arg(cmd.program, p.errorString()));
}

// The outcome of a finished (or timed-out) run.
Error exitError(QProcess& p, const Command& cmd, bool timedOut, int timeoutMs) {
    // The process is killed and then given up to 5 s to go, before the caller's QProcess is
    // destroyed. The message counts whole seconds: 1500 ms reads as 1 s.
    if (timedOut) {
        p.kill();
        p.waitForFinished(5000);
        return Error(QStringLiteral("%1: no answer within %2 s, ended")
                         .arg(cmd.describe())
                         .arg(timeoutMs / 1000));
    }
    // Tested before the exit code, which means nothing after a crash.
    if (p.exitStatus() == QProcess::CrashExit)
        return Error(QStringLiteral("%1: crashed").arg(cmd.program));
    if (p.exitCode() != 0) return Error(QStringLiteral("exit status %1").arg(p.exitCode()));
    return {};
}

Result<QByteArray> runCollect(const Command& cmd, Capture capture, int timeoutMs) {
    QProcess p;
    prepare(p, cmd, capture);
    p.start(QIODevice::ReadWrite);
    if (!p.waitForStarted(30000)) return {{}, startError(p, cmd)};
    // Ends the client's standard input, so a program that reads it sees the end instead of waiting
    // for the time limit.
    p.closeWriteChannel();
    QByteArray out;
    // Counts from here, after the start: the wait of up to 30 s above comes on top of timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    bool finished = false;
    while (!finished && !deadline.hasExpired()) {
        finished =
            p.waitForFinished(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)));
        if (capture != Capture::None) out += p.readAllStandardOutput();
        // waitForFinished also returns false when the process has already ended; without this
        // check such a run would be taken for a timeout.
        if (!finished && p.state() == QProcess::NotRunning) finished = true;
    }
    if (capture != Capture::None) out += p.readAllStandardOutput();
    // Output read so far is returned even with an error, so a caller can still look at what a
    // failed run printed.
    return {out, exitError(p, cmd, !finished, timeoutMs)};
}

}  // namespace

Error runStatus(const Command& cmd, int timeoutMs) {
    return runCollect(cmd, Capture::None, timeoutMs).error;
}

Result<QByteArray> runOutput(const Command& cmd, int timeoutMs) {
    return runCollect(cmd, Capture::Stdout, timeoutMs);
}

Result<QByteArray> runCombined(const Command& cmd, int timeoutMs) {
    return runCollect(cmd, Capture::Merged, timeoutMs);
}

Error runWithLines(const Command& cmd, const QByteArray& input,
                   const std::function<bool(const QByteArray&)>& onLine, int timeoutMs) {
    QProcess p;
    // Markers are read from standard output only; standard error is kept for
    // the error message (a warning there must not read as the client's answer).
    prepare(p, cmd, Capture::Stdout);
    // An empty file name undoes the null device that prepare set for standard error, so that it
    // can be read below.
    p.setStandardErrorFile(QString());
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QIODevice::ReadWrite);
    if (!p.waitForStarted(30000)) return startError(p, cmd);
    // Written before the channel is closed; closeWriteChannel lets pending data go out first.
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();

    constexpr qsizetype kKeptErrorBytes = 16 * 1024;
    QByteArray errors;
    bool handing = true;
    auto hand = [&](const QByteArray& line) {
        // Once onLine returns false no more lines are handed over, but the program is not stopped:
        // it runs on and its exit still decides the result.
        if (handing && onLine && !onLine(line)) handing = false;
    };
    auto drain = [&] {
        // Takes complete lines only, each with its line end; an unfinished one stays buffered
        // until the rest arrives.
        while (p.canReadLine())
            hand(p.readLine());
        const QByteArray err = p.readAllStandardError();
        // Keeps the first 16384 bytes: with 16000 held and 1000 arriving, 384 are added. The rest
        // is still read, so that it does not pile up in the process buffer.
        errors.append(err.left(std::max<qsizetype>(0, kKeptErrorBytes - errors.size())));
    };
    const QDeadlineTimer deadline(timeoutMs);
    bool finished = false;
    while (!finished && !deadline.hasExpired()) {
        // waitForFinished returns when the program exits; a daemon that kept
        // our pipe does not hold us up.
        finished =
            p.waitForFinished(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 100)));
        drain();
        if (!finished && p.state() == QProcess::NotRunning) finished = true;
    }
    drain();
    // The last line may end without a line end: it is a line all the same.
    if (const QByteArray rest = p.readAllStandardOutput(); !rest.isEmpty()) hand(rest);
    Error err = exitError(p, cmd, !finished, timeoutMs);
    // What the client wrote to standard error is added only when the run failed; after a success
    // it is dropped.
    if (err && !errors.trimmed().isEmpty())
        err = Error(err.text() + QStringLiteral(": ") + QString::fromUtf8(errors.trimmed()));
    return err;
}

// Runs the commands in order and stops at the first error. Each one gets the same input and a full
// timeoutMs of its own, so three commands may take three times that.
Error runSequence(const std::vector<Command>& cmds, const QByteArray& input,
                  const std::function<bool(const QByteArray&)>& onLine, int timeoutMs) {
    // Kept across the commands: when onLine returns false during the first, the later ones still
    // run, but their lines are not handed over.
    bool handing = true;
    auto relay = [&](const QByteArray& line) {
        if (handing && onLine && !onLine(line)) handing = false;
        return handing;
    };
    for (const Command& cmd : cmds) {
        if (Error err = runWithLines(cmd, input, relay, timeoutMs)) return err;
    }
    return {};
}

}  // namespace pw
