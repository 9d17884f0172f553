/*
 * Builds a home in which a simulated client stands in for each fork, and a simulated farmer for
 * the node it reports to. SetUp() fixes the data path, installFork() copies the simulator to the
 * place the catalogue record names, and makeProgramHome() combines both with settings and database
 * rows for runs of the real programs. The farmer is a child held by the fixture, while clients are
 * found again by their path, which is how TearDown() ends them whoever started them.
 */
#include "support/fork_sim.h"
#include "client/command.h"

#include "catalog/fork_catalog.h"
#include "client/process_control.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <chrono>
#include <thread>

namespace pw::test {

// A fork the catalogue does not know still gives a record, with just its name set.
HarvesterItemPtr catalogRecord(const QString& fork) {
    auto item = std::make_shared<HarvesterItem>();
    item->Name = fork;
    if (const ForkInfo* info = findFork(fork)) {
        item->Port = info->port;
        item->Sort = info->sort;
        item->applyCatalog(*info);
    }
    return item;
}

void ForkSimTest::SetUp() {
    TempHomeTest::SetUp();
    dataDir_ = homePath("data");
    QDir().mkpath(dataDir_);
    updateHarvesterCfg([&](HarvesterCfg& c) { c.DataPath = dataDir_; });
}

// The order matters: settings are loaded before they are changed, and the harvester rows must
// exist before the UPDATE statements can mark them. The setters and exec() return an error that
// tests true on failure, so a true result here means giving up.
bool ForkSimTest::makeProgramHome(const QStringList& forks,
                                  const QMap<QString, QString>& scenario) {
    setApplicationName(QStringLiteral("plotWarden"));
    if (Error err = GetHarvesterCfg()) {
        ADD_FAILURE() << err.text().toStdString();
        return false;
    }
    if (SetDataPath(dataDir_) || SetAutoRun(false)) return false;
    const int farmer = startFarmer();
    {
        Server s;  // the harvester rows
        if (s.build([](const QString&, const QString&) {}, nullptr)) return false;
    }
    Database& db = Database::instance();
    // Every row is hidden first, then the loop shows the requested forks again, so rows that the
    // build made for other forks stay unchecked.
    if (db.exec(QStringLiteral("UPDATE harvester_list SET checked = 0"))) return false;
    for (const QString& fork : forks) {
        installFork(fork, scenario);
        writeFile(QStringLiteral("ssl/") + fork + QStringLiteral("/ca/private_ca.crt"), "CA");
        if (db.exec(QStringLiteral("UPDATE harvester_list SET checked = 1, ip = '127.0.0.1', "
                                   "port = ? WHERE name = ?"),
                    {qint64(farmer), fork}))
            return false;
    }
    writeFile(QStringLiteral("config/lang"), "en-US");
    return true;
}

int ForkSimTest::startFarmer(int port) {
    // Replacing the pointer destroys an earlier QProcess, which kills its program, so one farmer
    // at most belongs to the fixture.
    farmer_ = std::make_unique<QProcess>();
    farmer_->setProgram(QStringLiteral(FORK_SIM_PATH));
    farmer_->setArguments({"farmer", QString::number(port)});
    farmer_->start();
    if (!farmer_->waitForStarted(5000)) return 0;
    QByteArray out;
    // Output may come in pieces, so it is collected until a full line is there. Each wait has its
    // own 5 s limit, and silence or an exit ends the loop.
    while (!out.contains('\n') && farmer_->waitForReadyRead(5000))
        out += farmer_->readAllStandardOutput();
    // The port follows the last colon: a line ending in ":8447" gives 8447. Without a colon the
    // result is 0, the same as for a farmer that did not start.
    const qsizetype colon = out.lastIndexOf(':');
    return colon < 0 ? 0 : out.mid(colon + 1).trimmed().toInt();
}

void ForkSimTest::stopFarmer() {
    if (!farmer_) return;
    farmer_->kill();
    waitForProcessEnd(*farmer_, 5000);
    farmer_.reset();
}

void ForkSimTest::TearDown() {
    stopFarmer();
    const QString folder = baseDirectory() + "blockchain/";
    // Clients are ended, and waited for, before the base class takes down the home they run from.
    // The wait is bounded, so a process that will not end cannot hang the test run.
    TaskKill(processesUnder(folder));
    waitFor([&] { return processesUnder(folder).isEmpty(); });
    TempHomeTest::TearDown();
}

HarvesterItemPtr ForkSimTest::installFork(const QString& fork,
                                          const QMap<QString, QString>& scenario,
                                          const QString& version) {
    HarvesterItemPtr item = catalogRecord(fork);
    const QString dir = item->GetExePath();
    EXPECT_TRUE(QDir().mkpath(dir));
    const QString exe = item->GetExeFile();
    // QFile::copy() refuses to overwrite, so a second install of the same fork needs the old
    // program removed first.
    QFile::remove(exe);
    // A copy, not a link: the process scan must see the path below blockchain/.
    EXPECT_TRUE(QFile::copy(QStringLiteral(FORK_SIM_PATH), exe)) << exe.toStdString();
    QFile::setPermissions(exe, QFile::permissions(exe) | QFile::ExeOwner | QFile::ExeUser);
    QDir().mkpath(dir + item->ExeName + "_blockchain-" + version + ".dist-info");
    writeScenario(*item, scenario);
    return item;
}

void ForkSimTest::writeScenario(const HarvesterItem& item, const QMap<QString, QString>& scenario) {
    QFile f(item.GetExePath() + "fork-sim.scenario");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (auto it = scenario.begin(); it != scenario.end(); ++it)
        f.write((it.key() + "=" + it.value() + "\n").toUtf8());
}

QStringList ForkSimTest::processesUnder(const QString& folder) const {
    auto [ids, err] = GetProcessIdByPath(folder);
    return ids;
}

ForkProcessScan ForkSimTest::ownProcessScan() const {
    auto [all, err] = platform::listProcesses();
    std::vector<platform::ProcessInfo> mine;
    // The home is put into native separators so that it can match as a prefix of the listed paths;
    // with forward slashes, no Windows path would match.
    const QString home = QDir::toNativeSeparators(homePath());
    for (const auto& p : all)
        if (p.exePath.startsWith(home, Qt::CaseInsensitive)) mine.push_back(p);
    return scanForkFolders(nativePathStyle(), mine, "blockchain");
}

bool ForkSimTest::waitFor(const std::function<bool()>& pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline catches a condition that came true during the final sleep.
    // It also means that a wait of 0 ms still tests once.
    return pred();
}

QString forkSimProgram() {
    return QStringLiteral(FORK_SIM_PATH);
}

}  // namespace pw::test
