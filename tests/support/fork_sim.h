#pragma once

#include "catalog/harvester_item.h"
#include "client/process_control.h"
#include "support/temp_home.h"

#include <QMap>
#include <QProcess>
#include <QString>

#include <memory>

namespace pw::test {

// A home with a data directory and the simulated fork client installed per
// fork under blockchain/<fork>/. Every process left under blockchain/ is ended
// when the test ends.
class ForkSimTest : public TempHomeTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the simulated client for `fork` (with a dist-info folder of
    // `version`) and returns the fork's record.
    HarvesterItemPtr installFork(const QString& fork, const QMap<QString, QString>& scenario = {},
                                 const QString& version = QStringLiteral("1.2.3"));
    void writeScenario(const HarvesterItem& item, const QMap<QString, QString>& scenario);

    // A home for the real programs (run in this test's home): the settings
    // and harvester rows made, the automatic start off, English, and only
    // `forks` shown, each installed with `scenario`, its CA in place and
    // pointed at a new simulated farmer. False (with a test failure) when
    // something could not be made.
    bool makeProgramHome(const QStringList& forks, const QMap<QString, QString>& scenario);

    // Starts a simulated farmer on loopback (a free port unless `port` names
    // one) and returns the port; it is ended with the test.
    int startFarmer(int port = 0);
    void stopFarmer();

    // Pids of processes running from below `folder`.
    QStringList processesUnder(const QString& folder) const;
    // The start-up process scan limited to this test's own processes (other
    // tests run beside it).
    ForkProcessScan ownProcessScan() const;
    // Waits until `pred` holds or `ms` pass.
    static bool waitFor(const std::function<bool()>& pred, int ms = 5000);

    QString dataDir_;
    std::unique_ptr<QProcess> farmer_;
};

// The simulated client program.
QString forkSimProgram();

// A record of `fork` with the catalogue applied (no database needed).
HarvesterItemPtr catalogRecord(const QString& fork);

}  // namespace pw::test
