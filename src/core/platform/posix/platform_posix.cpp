#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace pw {

PathStyle nativePathStyle() { return PathStyle::Posix; }

namespace platform {

QString defaultDataDirectory() { return qEnvironmentVariable("HOME"); }

QStringList essentialEnvironment() {
    QStringList env;
    for (const char* name : {"PATH", "HOME"})
        if (qEnvironmentVariableIsSet(name))
            env.append(QString::fromLatin1(name) + QChar('=') + qEnvironmentVariable(name));
    return env;
}

void hideConsoleWindow(QProcess&) {}

Result<std::vector<ProcessInfo>> listProcesses() {
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) return {{}, Error(QStringLiteral("/proc is not mounted"))};
    std::vector<ProcessInfo> list;
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& entry : entries) {
        bool ok = false;
        const quint32 pid = entry.toUInt(&ok);
        if (!ok) continue;
        // readlink on /proc/<pid>/exe: the real path of the running binary.
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
        char buf[4096];
        const ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
        if (n <= 0) continue;  // kernel threads, or processes we may not look at
        QString path = QFile::decodeName(QByteArray(buf, n));
        if (path.endsWith(QLatin1String(" (deleted)"))) path.chop(10);
        list.push_back({pid, path});
    }
    return {list, {}};
}

Error killProcess(quint32 pid) {
    if (pid <= 1 || pid == static_cast<quint32>(::getpid()))
        return Error(QStringLiteral("refusing to end process %1").arg(pid));
    // A process that is already gone counts as ended.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH)
        return Error(QStringLiteral("end process %1: %2").arg(pid).arg(QString::fromLocal8Bit(std::strerror(errno))));
    return {};
}

}  // namespace platform
}  // namespace pw

namespace pw::platform {

int systemLanguageId() {
    // name() keeps the territory ("zh_CN"); bcp47Name() would drop a likely one.
    return languageIdForLocale(QLocale::system().name().replace(QChar('_'), QChar('-')));
}

}  // namespace pw::platform
