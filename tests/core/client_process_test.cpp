// The command runner and process control against the simulated fork client,
// run as real processes.
#include "client/command.h"
#include "client/fork_client.h"
#include "client/process_control.h"
#include "support/fork_sim.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace pw {
namespace {

// Adds a start helper to the simulated client fixture. It hands back the run's error and fills the
// caller's list as output arrives, so a test can still inspect what was printed before a failing
// step. An Error that tests true means failure throughout these tests.
class ClientProcessTest : public test::ForkSimTest {
  protected:
    // Runs the start sequence and returns every output line.
    Error start(const HarvesterItem& item, const QString& ip, QStringList* lines,
                int port = 18447) {
        // The start sequence copies a CA from this folder, so it has to exist with a certificate
        // in it before the commands run. The item's name is part of the path, which keeps two
        // forks apart.
        const QString ca = QDir(homePath()).filePath("ssl/" + item.Name + "/ca");
        QDir().mkpath(ca);
        writeFile("ssl/" + item.Name + "/ca/private_ca.crt", "CA");
        return runSequence(startSequenceCommands(item, ca, ip, port), kStartAnswers,
                           [&](const QByteArray& line) {
                               // Trimming removes line ends, so tests can compare a whole line for
                               // equality.
                               lines->append(QString::fromUtf8(line).trimmed());
                               return true;
                           });
    }
};

// A daemon started by the client outlives the command and still holds its output pipe. Waiting for
// that pipe to close would block for as long as the daemon lives, hence the bound on elapsed time
// below.
TEST_F(ClientProcessTest, StartSequenceReturnsAlthoughTheDaemonKeepsThePipe) {
    HarvesterItemPtr flax = installFork("flax", {{"challenge_ms", "200"}, {"retry_ms", "200"}});
    ASSERT_FALSE(runStatus(CommandExecEnv(*flax, {"init"})));
    EXPECT_TRUE(QFile::exists(flax->GetNetworkPath({"config", "config.yaml"})));

    // The harvester is pointed at this port, and the "Connected with farmer" log line checked
    // further down depends on something listening there.
    const int farmerPort = startFarmer();
    ASSERT_GT(farmerPort, 0);
    QStringList lines;
    QElapsedTimer timer;
    timer.start();
    const Error err = start(*flax, "127.0.0.1", &lines, farmerPort);
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_LT(timer.elapsed(), 20000);

    const QString all = lines.join("\n");
    EXPECT_TRUE(all.contains("Copying your CA from")) << all.toStdString();
    EXPECT_TRUE(all.contains("Logging level updated"));
    EXPECT_TRUE(all.contains("Restart any running"));
    EXPECT_TRUE(all.contains("flax_harvester: started"));
    // The relative position matters too: the CA must be copied before the logging level is set.
    EXPECT_LT(all.indexOf("Copying your CA from"), all.indexOf("Logging level updated"));

    // The client's processes run from its folder; the scan finds them.
    const QString folder = flax->GetExePath();
    // Polled, because the processes may still be coming up when the start command has returned.
    // Two are expected at least: the daemon and the harvester.
    EXPECT_TRUE(waitFor([&] { return processesUnder(folder).size() >= 2; }));
    const ForkProcessScan scan = GetProcessNameListByPath("blockchain");
    ASSERT_FALSE(scan.error);
    EXPECT_TRUE(scan.names.contains("flax"));
    EXPECT_FALSE(scan.prefix.isEmpty());

    // Its harvester writes the real log format.
    const QString log = flax->GetNetworkPath({"log", "debug.log"});
    // The file is reopened on each poll, since it may not exist at first and grows while the
    // harvester runs. A failed open just counts as not yet.
    EXPECT_TRUE(waitFor(
        [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains("eligible for farming");
        },
        10000));
    QFile logFile(log);
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(logFile.readAll().contains("Connected with farmer"));

    // A second start is told that it runs already.
    lines.clear();
    // The earlier lines are cleared first so that the match can only come from this run. Being
    // told that the client already runs is not an error.
    ASSERT_FALSE(start(*flax, "127.0.0.1", &lines));
    EXPECT_TRUE(lines.join("\n").contains("Already running")) << lines.join("\n").toStdString();

    // Called while the harvester started above is still up, so this covers a restart rather than a
    // first start.
    EXPECT_FALSE(RebootHarvester(*flax));
}

TEST_F(ClientProcessTest, AFailingStepStopsTheSequence) {
    // The simulated client is set to fail at its configure step with this text. The start step
    // comes later, so neither a "started" line nor a process may appear.
    HarvesterItemPtr chia = installFork("chia", {{"fail.configure", "Failed to load config"}});
    QStringList lines;
    const Error err = start(*chia, "127.0.0.1", &lines);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "exit status 1");
    EXPECT_TRUE(lines.contains("Failed to load config"));
    EXPECT_FALSE(lines.join("\n").contains("started"));
    EXPECT_TRUE(processesUnder(chia->GetExePath()).isEmpty());
}

TEST_F(ClientProcessTest, MarkersComeFromStandardOutputWholeToTheLastLine) {
    // The last line without its line end, and a "Failed" warning on standard
    // error: the start succeeded, and the lines read are the client's answer.
    HarvesterItemPtr chia =
        installFork("chia", {{"start.unterminated", "1"},
                             {"start.stderr_note", "Failed to read keyring, using defaults"}});
    QStringList lines;
    const Error err = start(*chia, "127.0.0.1", &lines);
    ASSERT_FALSE(err) << err.text().toStdString();
    // Equality with the last line shows that it arrives complete even without a line end. A reader
    // that hands out text only at each newline would lose it, and with it the sign that the
    // harvester started.
    EXPECT_EQ(lines.last(), "chia_harvester: started") << lines.join("|").toStdString();
    EXPECT_FALSE(lines.join("\n").contains("keyring"));

    // A failing run carries its standard error in the error.
    const Error failed = runStatus(CommandExecEnv(*chia, {"no-such-command"}));
    ASSERT_TRUE(failed);
    QStringList none;
    // The same bad command as above, now run through the line callback: the standard error text
    // must end up in the error, while the callback receives nothing.
    const Error lined =
        runSequence({CommandExecEnv(*chia, {"no-such-command"})}, {}, [&](const QByteArray& l) {
            none << QString::fromUtf8(l);
            return true;
        });
    ASSERT_TRUE(lined);
    EXPECT_TRUE(lined.text().contains("Unknown command")) << lined.text().toStdString();
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(ClientProcessTest, FarmerAddressReachesTheClientAsOneArgument) {
    HarvesterItemPtr chia = installFork("chia", {{"start.result", "failed"}});
    // Four shell forms (semicolon, double ampersand, backticks and dollar parentheses) each name a
    // different file. If a shell ever interpreted the address, the file created would tell which
    // form got through.
    const QString hostile = "1.2.3.4;touch pwned && touch pwned2 `touch pwned3` $(touch pwned4)";
    QStringList lines;
    // The result is ignored because the simulated start is set to fail; what counts is what the
    // earlier steps did with the address.
    start(*chia, hostile, &lines);
    for (const char* f : {"pwned", "pwned2", "pwned3", "pwned4"}) {
        EXPECT_FALSE(QFile::exists(chia->GetExePath() + f)) << f;
        EXPECT_FALSE(QFile::exists(homePath(f))) << f;
    }
    QFile config(chia->GetNetworkPath({"config", "config.yaml"}));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // Shows that the address really reached the client. Without this, the missing files would also
    // be explained by the address never being passed on.
    EXPECT_TRUE(QString::fromUtf8(config.readAll()).contains("1.2.3.4;touch pwned"));
}

TEST_F(ClientProcessTest, PlotDirectoriesThroughTheClient) {
    HarvesterItemPtr chia = installFork("chia");
    ASSERT_FALSE(runStatus(CommandExecEnv(*chia, {"init"})));
    QDir().mkpath(homePath("plots a"));
    // The space in the folder name checks that the path travels as one argument and is read back
    // as one directory.
    ASSERT_FALSE(runStatus(CommandExecEnv(*chia, {"plots", "add", "-d", homePath("plots a")})));
    auto [dirs, err] = GetPlotsDir(*chia);
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_EQ(dirs, QStringList({homePath("plots a")}));

    // A client that is not installed fails the run.
    auto [none, missing] = GetPlotsDir(*test::catalogRecord("flax"));
    EXPECT_TRUE(missing);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(ClientProcessTest, TaskKillEndsExactlyTheProcessesUnderAFolder) {
    HarvesterItemPtr chia = installFork("chia");
    HarvesterItemPtr chives = installFork("chives");
    ASSERT_FALSE(runStatus(CommandExecEnv(*chia, {"init"})));
    ASSERT_FALSE(runStatus(CommandExecEnv(*chives, {"init"})));
    ASSERT_FALSE(runCombined(CommandExecEnv(*chia, {"start", "harvester"})).error);
    ASSERT_FALSE(runCombined(CommandExecEnv(*chives, {"start", "harvester"})).error);
    // Both clients must be at exactly two processes before anything is ended, otherwise the counts
    // after the kill would prove nothing.
    ASSERT_TRUE(waitFor([&] { return processesUnder(chia->GetExePath()).size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return processesUnder(chives->GetExePath()).size() == 2; }));

    // "chia/" must not take in "chives/".
    auto [ids, err] = GetProcessIdByPath(chia->GetExePath());
    ASSERT_FALSE(err);
    EXPECT_EQ(ids.size(), 2);
    EXPECT_FALSE(TaskKill(ids));
    EXPECT_TRUE(waitFor([&] { return processesUnder(chia->GetExePath()).isEmpty(); }));
    // The ids came from chia's folder alone, so chives must still have its daemon and its
    // harvester.
    EXPECT_EQ(processesUnder(chives->GetExePath()).size(), 2);

    // The client's own stop leaves its daemon, as real clients do.
    auto [out, stopErr] = runOutput(CommandExecEnv(*chives, {"stop", "harvester"}));
    EXPECT_FALSE(stopErr);
    EXPECT_TRUE(out.contains("Stopped"));
    // Down from two to one: the harvester is gone and the daemon stays, so a caller cannot take a
    // successful stop to mean that the folder is free of processes.
    EXPECT_TRUE(waitFor([&] { return processesUnder(chives->GetExePath()).size() == 1; }));
}

TEST_F(ClientProcessTest, AHangingCommandIsEndedAfterItsTimeOut) {
    HarvesterItemPtr chia = installFork("chia", {{"delay_ms.plots", "30000"}});
    QElapsedTimer timer;
    timer.start();
    // The command would take 30000 ms and the limit is 500 ms. The bound of 10000 ms lies between
    // them, so passing it means the time limit ended the run, not the command itself.
    auto [out, err] = runCombined(CommandExecEnv(*chia, {"plots", "show"}), 500);
    EXPECT_TRUE(err);
    EXPECT_LT(timer.elapsed(), 10000);
    // Returning in time is not enough; the client process must be gone as well.
    EXPECT_TRUE(processesUnder(chia->GetExePath()).isEmpty());
}

}  // namespace
}  // namespace pw
