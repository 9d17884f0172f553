#include "client/command.h"

#include "platform/platform.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <thread>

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

// On Windows a process learns of its program's end only in a thread with an
// event dispatcher (Qt makes the end-of-run notifier only there): the
// dispatcher is made before the start, so that waitForEnd hears of the end.
void readyForEnd() {
#ifdef Q_OS_WIN
    if (!QThread::currentThread()->eventDispatcher()) {
        QEventLoop making;  // made with it, the thread's dispatcher stays
    }
#endif
}

// The plain wait: waitForFinished in steps, handing what the program wrote
// to `drain` after each. waitForFinished returns when the program exits; a
// daemon that kept our pipe does not hold us up.
bool plainWait(QProcess& p, const QDeadlineTimer& deadline, int stepMs,
               const std::function<void()>& drain) {
    bool finished = p.state() == QProcess::NotRunning;
    while (!finished && !deadline.hasExpired()) {
        finished =
            p.waitForFinished(static_cast<int>(std::min<qint64>(deadline.remainingTime(), stepMs)));
        if (drain) drain();
        if (!finished && p.state() == QProcess::NotRunning) finished = true;
    }
    if (drain) drain();
    return finished;
}

// Waits up to `ms` for the program to end, handing what it wrote to `drain`
// every `stepMs`; true when it has ended.
//
// On Windows the end is awaited through this thread's event loop, never with
// waitForFinished: Qt's own wait there tears down the process's end-of-run
// notifier while the system's thread pool may still be delivering that very
// notification, which then reaches a freed object (a crash seen under load
// under wine, in QCoreApplication::postEvent from the thread pool). Through
// the event loop it is that delivery which ends the run. (Started where no
// dispatcher was, a process has no such notifier: nothing to race, and the
// plain wait serves.)
bool waitForEnd(QProcess& p, int ms, int stepMs, const std::function<void()>& drain) {
    const QDeadlineTimer deadline(ms);
#ifdef Q_OS_WIN
    if (p.thread()->eventDispatcher()) {
        if (p.state() != QProcess::NotRunning) {
            QEventLoop loop;
            QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                if (drain) drain();
                if (deadline.hasExpired() || p.state() == QProcess::NotRunning) loop.quit();
            });
            tick.start(std::max(1, std::min(stepMs, ms)));
            if (p.state() != QProcess::NotRunning) loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        if (drain) drain();
        return p.state() == QProcess::NotRunning;
    }
#endif
    return plainWait(p, deadline, stepMs, drain);
}

// Starts the prepared process. A start the system refused although the
// program is there (a loaded machine: Windows' CreateProcess fails now and
// then) is tried once more after a moment: nothing has run yet.
bool startProcess(QProcess& p) {
    p.start(QIODevice::ReadWrite);
    if (p.waitForStarted(30000)) return true;
    if (p.error() != QProcess::FailedToStart || !QFileInfo(p.program()).isFile()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    p.start(QIODevice::ReadWrite);
    return p.waitForStarted(30000);
}

Error startError(const QProcess& p, const Command& cmd) {
    return Error(QStringLiteral("%1: %2").arg(cmd.program, p.errorString()));
}

// The outcome of a finished (or timed-out) run.
Error exitError(QProcess& p, const Command& cmd, bool timedOut, int timeoutMs) {
    if (timedOut) {
        p.kill();
        waitForEnd(p, 5000, 100, {});
        return Error(QStringLiteral("%1: no answer within %2 s, ended")
                         .arg(cmd.describe())
                         .arg(timeoutMs / 1000));
    }
    if (p.exitStatus() == QProcess::CrashExit)
        return Error(QStringLiteral("%1: crashed").arg(cmd.program));
    if (p.exitCode() != 0) return Error(QStringLiteral("exit status %1").arg(p.exitCode()));
    return {};
}

Result<QByteArray> runCollect(const Command& cmd, Capture capture, int timeoutMs) {
    readyForEnd();
    QProcess p;
    prepare(p, cmd, capture);
    if (!startProcess(p)) return {{}, startError(p, cmd)};
    p.closeWriteChannel();
    QByteArray out;
    const bool finished = waitForEnd(p, timeoutMs, 1000, [&] {
        if (capture != Capture::None) out += p.readAllStandardOutput();
    });
    return {out, exitError(p, cmd, !finished, timeoutMs)};
}

}  // namespace

bool waitForProcessEnd(QProcess& process, int timeoutMs) {
    return waitForEnd(process, timeoutMs, 100, {});
}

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
    readyForEnd();
    QProcess p;
    // Markers are read from standard output only; standard error is kept for
    // the error message (a warning there must not read as the client's answer).
    prepare(p, cmd, Capture::Stdout);
    p.setStandardErrorFile(QString());
    p.setProcessChannelMode(QProcess::SeparateChannels);
    if (!startProcess(p)) return startError(p, cmd);
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();

    constexpr qsizetype kKeptErrorBytes = 16 * 1024;
    QByteArray errors;
    bool handing = true;
    auto hand = [&](const QByteArray& line) {
        if (handing && onLine && !onLine(line)) handing = false;
    };
    auto drain = [&] {
        while (p.canReadLine())
            hand(p.readLine());
        const QByteArray err = p.readAllStandardError();
        errors.append(err.left(std::max<qsizetype>(0, kKeptErrorBytes - errors.size())));
    };
    const bool finished = waitForEnd(p, timeoutMs, 100, drain);
    // The last line may end without a line end: it is a line all the same.
    if (const QByteArray rest = p.readAllStandardOutput(); !rest.isEmpty()) hand(rest);
    Error err = exitError(p, cmd, !finished, timeoutMs);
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
