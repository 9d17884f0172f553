#include "common/installed_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace pw {

bool installedBySystem() {
#ifdef _WIN32
    // The per-machine installer marks its folder (Program Files): every
    // user's farm lives in their own profile, and updates come through it.
    return QCoreApplication::instance() &&
           QFileInfo::exists(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/plotwarden-for-all-users"));
#endif
    const QString systemBin = QStringLiteral(PW_SYSTEM_BINDIR);
    if (systemBin.isEmpty() || !QCoreApplication::instance()) return false;
    const QString here = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    return !here.isEmpty() && here == QFileInfo(systemBin).canonicalFilePath();
}

QString installedHome() {
#ifdef _WIN32
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    return (local.isEmpty() || QDir::isRelativePath(local)
                ? QDir::homePath() + QStringLiteral("/AppData/Local")
                : QDir::fromNativeSeparators(local)) +
           QStringLiteral("/plotWarden");
#endif
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/plotwarden");
}

Error enterInstalledHome() {
    if (!installedBySystem()) return {};
    const QString home = installedHome();
    if (!QDir().mkpath(home)) return Error(home + QStringLiteral(": cannot be made"));
    if (!QDir::setCurrent(home)) return Error(home + QStringLiteral(": cannot be entered"));
    return {};
}

}  // namespace pw
