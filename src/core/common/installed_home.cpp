/*
 * Tells whether the program runs from the system's program folder and, if so, makes a per-user
 * data folder and turns it into the working directory.
 */
#include "common/installed_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace pw {

bool installedBySystem() {
    const QString systemBin = QStringLiteral(PW_SYSTEM_BINDIR);
    if (systemBin.isEmpty() || !QCoreApplication::instance()) return false;
    // Canonical paths compare equal even when one goes through a symbolic link. A missing folder
    // gives an empty string, which must not count as a match.
    const QString here = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    return !here.isEmpty() && here == QFileInfo(systemBin).canonicalFilePath();
}

QString installedHome() {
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
