/*
 * Registers, controls and queries a program as a system service, and gives the running service its
 * log. The two halves meet in the argument list: installing stores what serviceArguments builds,
 * and beginServiceRun later finds the same two options in the started program and takes them out
 * again. After that, stdout and stderr both go to the log, whose path is kept in serviceLog. That
 * path is what lets rotateServiceLog act; while it is empty the call does nothing, so a program
 * run by hand keeps its console output.
 */
#include "common/service_command.h"

#include "platform/service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include <cstdio>
#include <iostream>
#include <string>

namespace pw {

namespace {

// 10485760 bytes. The size is looked at only when rotateServiceLog is called, so a log can grow
// past this between two calls.
constexpr qint64 kLogBytes = 10 * 1024 * 1024;
// Counts the numbered old logs; with the current one, up to five files lie side by side.
constexpr int kKeptLogs = 4;
QString serviceLog;  // set by beginServiceRun

// Flushed at once, so that the password prompt is visible before the program blocks on input.
void print(std::FILE* to, const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// Adding and deleting the rule both go through this name: if the display name changes between
// install and remove, the old rule is no longer found.
QString firewallRuleName(const ServiceProgram& p) {
    return p.displayName;
}

// netsh's own words when it refuses, for the message.
QString runNetsh(const QStringList& args, bool* ok) {
    // The arguments go over as a list, with no shell between. A netsh that cannot be started, or
    // is still running after 30 seconds, counts as a failure like a non-zero exit code.
    QProcess netsh;
    netsh.start(QStringLiteral("netsh"), args);
    *ok = netsh.waitForFinished(30000) && netsh.exitStatus() == QProcess::NormalExit &&
          netsh.exitCode() == 0;
    return QString::fromLocal8Bit(netsh.readAllStandardOutput() + netsh.readAllStandardError())
        .simplified();
}

// The rule is narrowed to one TCP port and one program path, so a program moved elsewhere is no
// longer covered by it.
QStringList firewallAddArguments(const ServiceProgram& p) {
    return {QStringLiteral("advfirewall"),
            QStringLiteral("firewall"),
            QStringLiteral("add"),
            QStringLiteral("rule"),
            QStringLiteral("name=") + firewallRuleName(p),
            QStringLiteral("dir=in"),
            QStringLiteral("action=allow"),
            QStringLiteral("protocol=TCP"),
            QStringLiteral("localport=%1").arg(p.firewallPort),
            QStringLiteral("program=") + QDir::toNativeSeparators(p.program)};
}

QStringList firewallDeleteArguments(const ServiceProgram& p) {
    return {QStringLiteral("advfirewall"), QStringLiteral("firewall"), QStringLiteral("delete"),
            QStringLiteral("rule"), QStringLiteral("name=") + firewallRuleName(p)};
}

// For display only; runNetsh gets the unquoted list. An argument with a space is quoted as a
// whole: name=My Farm is shown as "name=My Farm".
QString shownCommand(const QStringList& args) {
    QString out = QStringLiteral("netsh");
    for (const QString& a : args)
        out += QLatin1Char(' ') +
               (a.contains(QLatin1Char(' ')) ? QLatin1Char('"') + a + QLatin1Char('"') : a);
    return out;
}

QString defaultAccount() {
    const QString domain = qEnvironmentVariable("USERDOMAIN");
    const QString user = qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER"));
    return (domain.isEmpty() ? QStringLiteral(".") : domain) + QLatin1Char('\\') + user;
}

void rotate(const QString& log) {
    QFile::remove(log + QStringLiteral(".%1").arg(kKeptLogs));
    for (int i = kKeptLogs - 1; i >= 1; --i)
        QFile::rename(log + QStringLiteral(".%1").arg(i), log + QStringLiteral(".%1").arg(i + 1));
    QFile::rename(log, log + QStringLiteral(".1"));
}

bool reopenOutput(const QString& log) {
#ifdef _WIN32
    // A service starts without standard output (its streams' descriptor is
    // -2). Windows' own runtime reopens such a stream; wine's refuses: there
    // the log's descriptor is put in place (1 and 2) and given to the
    // streams by hand.
    const std::wstring path = QDir::toNativeSeparators(log).toStdWString();
    if (_wfreopen(path.c_str(), L"a", stdout) && _wfreopen(path.c_str(), L"a", stderr)) return true;
    const int fd =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    // Descriptors 1 and 2 become duplicates of fd, so fd itself can be closed whether or not this
    // worked.
    const bool ok = _dup2(fd, 1) == 0 && _dup2(fd, 2) == 0;
    _close(fd);
    if (!ok) return false;
    stdout->_file = 1;
    stderr->_file = 2;
    // The Win32 standard handles are kept apart from the C descriptors; code that asks Windows for
    // them gets the log too.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    return true;
#else
    // The two streams open the file separately. Append mode makes each write land at the end, so
    // neither overwrites the other's lines.
    const QByteArray path = QFile::encodeName(log);
    return std::freopen(path.constData(), "a", stdout) &&
           std::freopen(path.constData(), "a", stderr);
#endif
}

}  // namespace

// The option names must stay those that beginServiceRun looks for: run arguments of "run" give run
// --service NAME --log FILE.
QStringList serviceArguments(const ServiceProgram& p) {
    return p.runArguments + QStringList{QStringLiteral("--service"), p.name,
                                        QStringLiteral("--log"),
                                        QDir::toNativeSeparators(p.logFile)};
}

int runServiceCommand(const ServiceProgram& p, const QStringList& args, std::FILE* out,
                      std::FILE* err) {
    // An empty list gives an empty verb, which matches no branch and ends at the usage line with
    // status 2.
    const QString verb = args.value(0);
    QString account = defaultAccount(), passwordFile;
    for (int i = 1; i < args.size(); ++i) {
        // Options belong to install alone, and one without a value falls through to the
        // "unexpected" error. The whole line is checked before anything is changed; an option
        // given twice keeps its last value.
        if (verb == QLatin1String("install") && args[i] == QLatin1String("--user") &&
            i + 1 < args.size()) {
            account = args[++i];
        } else if (verb == QLatin1String("install") &&
                   args[i] == QLatin1String("--user-password-file") && i + 1 < args.size()) {
            passwordFile = args[++i];
        } else {
            print(err, QStringLiteral("%1: service: unexpected %2").arg(p.name, args[i]));
            return 2;
        }
    }
    if (verb == QLatin1String("install")) {
        platform::ServiceEntry entry;
        entry.name = p.name;
        entry.displayName = p.displayName;
        entry.description = p.description;
        entry.program = p.program;
        entry.arguments = serviceArguments(p);
        // For LocalSystem the entry's account and password stay empty and no password is asked
        // for.
        const bool system = account.compare(QLatin1String("LocalSystem"), Qt::CaseInsensitive) == 0;
        if (!system) {
            entry.account = account;
            QString password;
            if (!passwordFile.isEmpty()) {
                QFile f(passwordFile);
                if (!f.open(QIODevice::ReadOnly)) {
                    print(err,
                          QStringLiteral("%1: %2: %3").arg(p.name, passwordFile, f.errorString()));
                    return 1;
                }
                // Only the first line of the file counts, without its line ending; spaces around
                // the password are kept as part of it.
                password = QString::fromUtf8(f.readLine(4096))
                               .remove(QLatin1Char('\n'))
                               .remove(QLatin1Char('\r'));
            } else {
                print(out,
                      QStringLiteral("The password of %1 (the service logs on as this account):")
                          .arg(account));
                std::string line;
                std::getline(std::cin, line);
                password = QString::fromStdString(line).remove(QLatin1Char('\r'));
            }
            entry.password = password;
        }
        // Made before the service is registered, so that a failure here leaves no service behind.
        if (!QDir().mkpath(QFileInfo(p.logFile).path())) {
            print(err,
                  QStringLiteral("%1: %2 cannot be made").arg(p.name, QFileInfo(p.logFile).path()));
            return 1;
        }
        if (const Error e = platform::installService(entry)) {
            print(err, p.name + QStringLiteral(": ") + e.text());
            return 1;
        }
        print(out,
              QStringLiteral("%1 is installed as a service (starts with Windows, restarted when "
                             "it fails), running as %2; its log: %3")
                  .arg(p.name, system ? QStringLiteral("LocalSystem") : account,
                       QDir::toNativeSeparators(p.logFile)));
        if (system)
            print(err, QStringLiteral("%1: warning: as LocalSystem the files it makes belong to "
                                      "the system; the farmer's own programs may not read them")
                           .arg(p.name));
        // The service is already installed by now, so a refused firewall rule is only a warning
        // and the status stays 0.
        if (p.firewallPort) {
            bool ok = false;
            const QString said = runNetsh(firewallAddArguments(p), &ok);
            if (ok)
                print(out, QStringLiteral("The firewall lets TCP port %1 in for it (rule \"%2\").")
                               .arg(p.firewallPort)
                               .arg(firewallRuleName(p)));
            else
                print(err, QStringLiteral("%1: warning: the firewall rule could not be added (%2); "
                                          "add it as an administrator: %3")
                               .arg(p.name, said, shownCommand(firewallAddArguments(p))));
        }
        return 0;
    }
    if (verb == QLatin1String("remove")) {
        if (const Error e = platform::removeService(p.name)) {
            print(err, p.name + QStringLiteral(": ") + e.text());
            return 1;
        }
        // Reached only once the service is gone. The outcome of the deletion is ignored: a rule
        // that was never added does not make the removal fail.
        if (p.firewallPort) {
            bool ok = false;
            runNetsh(firewallDeleteArguments(p), &ok);
        }
        print(
            out,
            QStringLiteral("%1: the service is removed (the harvesters keep running)").arg(p.name));
        return 0;
    }
    if (verb == QLatin1String("start") || verb == QLatin1String("stop")) {
        const bool start = verb == QLatin1String("start");
        if (const Error e =
                start ? platform::startService(p.name) : platform::stopService(p.name)) {
            print(err, p.name + QStringLiteral(": ") + e.text());
            return 1;
        }
        print(out, start
                       ? QStringLiteral("%1: the service runs").arg(p.name)
                       : QStringLiteral("%1: the service has stopped (the harvesters keep running)")
                             .arg(p.name));
        return 0;
    }
    if (verb == QLatin1String("status")) {
        auto [state, e] = platform::serviceState(p.name);
        if (e) {
            print(err, p.name + QStringLiteral(": ") + e.text());
            return 1;
        }
        if (!state.installed) {
            print(out, QStringLiteral("%1: not installed as a service").arg(p.name));
            return 3;
        }
        print(out, QStringLiteral("%1: %2%3, %4, as %5\n  %6")
                       .arg(p.name, state.state,
                            state.pid ? QStringLiteral(" (process %1)").arg(state.pid) : QString(),
                            state.automatic ? QStringLiteral("starts with Windows")
                                            : QStringLiteral("started by hand"),
                            state.account.isEmpty() ? QStringLiteral("LocalSystem") : state.account,
                            state.command));
        // Every state but "running" gives 3, so a script can test for a working service by the
        // exit status alone.
        return state.state == QLatin1String("running") ? 0 : 3;
    }
    print(err, QStringLiteral("%1: service install|remove|start|stop|status").arg(p.name));
    return 2;
}

Result<bool> beginServiceRun(QStringList& args) {
    const int s = args.indexOf(QStringLiteral("--service"));
    const int l = args.indexOf(QStringLiteral("--log"));
    if (s < 0 && l < 0) return {false, {}};
    if (s < 0 || l < 0 || s + 1 >= args.size() || l + 1 >= args.size())
        return {false, Error(QStringLiteral("--service NAME and --log FILE go together"))};
    const QString name = args[s + 1], log = args[l + 1];
    // The higher index goes first, as removing a pair shifts what follows it. With run --service A
    // --log B the indexes are 1 and 3: taking out 3 and 4, then 1 and 2, leaves run.
    for (int i : {std::max(s, l), std::min(s, l)})
        args.remove(i, 2);
    auto [connected, err] = platform::beginService(name);
    if (err) return {false, err};
    if (!connected)
        return {false, Error(QStringLiteral("%1 was not started by the service manager: run it "
                                            "without --service, or start the service")
                                 .arg(name))};
    QDir().mkpath(QFileInfo(log).path());
    // Without this check a missing log would still push the old ones up a number and drop the
    // oldest for nothing.
    if (QFileInfo::exists(log)) rotate(log);
    if (!reopenOutput(log)) {
        // The service manager is already connected, so it is told of the failed start before the
        // error goes back to the caller.
        platform::endService(1);
        return {false, Error(log + QStringLiteral(": cannot be written"))};
    }
    // Set only after the output has moved to the log; from here on rotateServiceLog is active.
    serviceLog = log;
    return {true, {}};
}

void rotateServiceLog() {
    if (serviceLog.isEmpty() || QFileInfo(serviceLog).size() < kLogBytes) return;
    // Text still buffered belongs to the old log and must be written before the descriptors
    // change.
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // Closed first: Windows renames no open file.
    if (const int null = _open("NUL", _O_WRONLY); null >= 0) {
        // Pointing 1 and 2 at NUL closes the log's last descriptors here while keeping both
        // numbers in use for the reopening.
        _dup2(null, 1);
        _dup2(null, 2);
        _close(null);
    }
#endif
    // Elsewhere the open streams follow the renamed file, so output keeps going to .1 until the
    // next line opens a new log.
    rotate(serviceLog);
    reopenOutput(serviceLog);
}

}  // namespace pw
