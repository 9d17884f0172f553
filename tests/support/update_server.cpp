/*
 * Drives the publishing tool as separate processes: one short run makes a key, a lasting one
 * serves a folder, and further runs put packages into that folder. start() has to come first,
 * since it creates the key file that publishClient() signs with and the folder it publishes to. It
 * also writes the server's address and the key into the settings, which ties the program under
 * test to this server.
 */
#include "support/update_server.h"
#include "client/command.h"

#include "store/harvester_cfg.h"
#include "support/fork_sim.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace pw::test {

UpdateServerProcess::UpdateServerProcess(QString publishTool, QString home)
    : tool_(std::move(publishTool)), home_(std::move(home)) {}

UpdateServerProcess::~UpdateServerProcess() {
    if (server_.state() != QProcess::NotRunning) {
        server_.kill();
        waitForProcessEnd(server_, 5000);
    }
}

// A non-zero exit code is returned and also recorded as a test failure with the tool's error text;
// a run that does not end in time returns -1 without one.
int UpdateServerProcess::publish(const QStringList& args) const {
    QProcess p;
    p.start(tool_, args);
    if (!waitForProcessEnd(p, 60000)) return -1;
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.exitCode();
}

bool UpdateServerProcess::start() {
    QProcess k;
    k.start(tool_, {QStringLiteral("keygen"), home_ + QStringLiteral("/key.pem")});
    if (!waitForProcessEnd(k, 60000)) return false;
    const QString key = QString::fromUtf8(k.readAllStandardOutput()).trimmed();
    EXPECT_FALSE(key.isEmpty());
    if (key.isEmpty() || !QDir().mkpath(serverRoot() + QStringLiteral("/update"))) return false;
    server_.start(tool_, {QStringLiteral("serve"), serverRoot(), QStringLiteral("--port"),
                          QStringLiteral("0")});
    if (!server_.waitForReadyRead(10000)) return false;
    const QString mirror = QStringLiteral("http://") +
                           QString::fromUtf8(server_.readLine()).trimmed().section(QChar(' '), -1);
    // Both values are stored as JSON lists of one string. saveConfigItem() returns an error that
    // tests true on failure, so the keys are not written if the mirrors could not be.
    return !saveConfigItem(QStringLiteral("mirrors"), "[\"" + mirror + "\"]") &&
           !saveConfigItem(QStringLiteral("updateKeys"), "[\"" + key + "\"]");
}

bool UpdateServerProcess::publishClient(const QString& fork, const QString& version,
                                        const QMap<QString, QString>& scenario) const {
    const HarvesterItemPtr item = catalogRecord(fork);
    const QString from = item->GetExePath();
    const QString to = home_ + QStringLiteral("/pkg/") + fork;
    // Leftovers of an earlier package would be published again, and would make the copies below
    // fail because QFile::copy() does not overwrite.
    QDir(to).removeRecursively();
    if (!QDir().mkpath(to)) return false;
    // Only plain files are taken. The installed dist-info folder, which names the old version,
    // stays behind, and one for the new version is made below.
    for (const QString& f : QDir(from).entryList(QDir::Files))
        if (!QFile::copy(from + f, to + QChar('/') + f)) return false;
    QFile::setPermissions(to + QChar('/') + item->ExeName,
                          QFile::permissions(from + item->ExeName));
    if (!QDir().mkpath(to + QChar('/') + item->ExeName + QStringLiteral("_blockchain-") + version +
                       QStringLiteral(".dist-info")))
        return false;
    if (!scenario.isEmpty()) {
        QFile lines(to + QStringLiteral("/fork-sim.scenario"));
        // Appending keeps the scenario lines copied from the installed client and puts the new
        // ones after them.
        if (!lines.open(QIODevice::Append)) return false;
        for (auto it = scenario.begin(); it != scenario.end(); ++it)
            lines.write((it.key() + QChar('=') + it.value() + QChar('\n')).toUtf8());
    }
    QFile release(to + QStringLiteral("/RELEASE"));
    if (!release.open(QIODevice::WriteOnly) || release.write(version.toUtf8()) < 0) return false;
    // Closing flushes the buffered text to disk before the tool, another process, reads the
    // folder.
    release.close();
    return publish({QStringLiteral("fork"), serverRoot(), to, QStringLiteral("--name"), fork,
                    QStringLiteral("--version"), version, QStringLiteral("--key"),
                    home_ + QStringLiteral("/key.pem")}) == 0;
}

}  // namespace pw::test
