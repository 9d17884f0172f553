// The whole self-update with real processes: the built program, run from a
// folder of its own, finds a newer release on a pw-publish server, downloads
// and checks it, and hands over through the updater copy to the new program,
// once; a harvester started before goes on running through it all.
#include "alerts/alert_engine.h"
#include "alerts/alert_store.h"
#include "client/command.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

// The program file and the updater copy by the names each system uses.
#ifdef Q_OS_WIN
const QString kProgram = QStringLiteral("app/plotWarden.exe");
const QString kUpdater = QStringLiteral("app/UpdatePlotWarden.exe");
const char* const kPlatform = "windows";
const char* const kWindowPlatform = "windows";  // the prefix has no offscreen plugin
#else
const QString kProgram = QStringLiteral("app/plotWarden");
const QString kUpdater = QStringLiteral("app/UpdatePlotWarden");
const char* const kPlatform = "linux";
const char* const kWindowPlatform = "offscreen";
#endif

class SelfUpdateTest : public test::ForkSimTest {
  protected:
    void TearDown() override {
        for (quint32 pid : programPids())
            platform::killProcess(pid);
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            waitForProcessEnd(server_, 5000);
        }
        ForkSimTest::TearDown();
    }
    int publish(const QStringList& args, QString* out = nullptr) {
        QProcess p;
        p.start(QStringLiteral(PW_PUBLISH_PATH), args);
        if (!waitForProcessEnd(p, 60000)) return -1;
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.exitCode();
    }
    // Processes running the program file or the updater copy of app/.
    std::vector<quint32> programPids() const {
        std::vector<quint32> pids;
        auto [all, err] = platform::listProcesses();
        for (const auto& p : all)
            if (p.exePath.startsWith(QDir::toNativeSeparators(homePath("app/")),
                                     Qt::CaseInsensitive))
                pids.push_back(p.pid);
        return pids;
    }
    // release/plotWarden published as the signed v4.0.11 and served by
    // pw-publish: the trusted key and the mirror's address.
    bool serveRelease(QString* key, QString* mirror) {
        if (publish({"keygen", homePath("key.pem")}, key) != 0) return false;
        if (publish({"program", homePath("srv"), homePath("release/plotWarden"), "--version",
                     "v4.0.11", "--key", homePath("key.pem"), "--platform", kPlatform}) != 0)
            return false;
        server_.start(QStringLiteral(PW_PUBLISH_PATH), {"serve", homePath("srv"), "--port", "0"});
        if (!server_.waitForReadyRead(10000)) return false;
        *mirror = "http://" + QString::fromUtf8(server_.readLine()).trimmed().section(' ', -1);
        return true;
    }
    // Guards of a release on trial: processes of the kept old program.
    std::vector<quint32> guardPids() const {
        std::vector<quint32> pids;
        auto [all, err] = platform::listProcesses();
        for (const auto& p : all)
            if (p.exePath.compare(QDir::toNativeSeparators(homePath(kProgram + ".old")),
                                  Qt::CaseInsensitive) == 0)
                pids.push_back(p.pid);
        return pids;
    }
    QByteArray read(const QString& rel) const {
        QFile f(homePath(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QProcess server_;
};

TEST_F(SelfUpdateTest, TheProgramHandsOverToTheNewReleaseOnce) {
    // The program as installed, and the "new" release: the same build with
    // bytes of its own at the end, so that the replaced file can be told apart.
    ASSERT_TRUE(QDir().mkpath(homePath("app")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PW_PROGRAM_PATH), homePath(kProgram)));
    QByteArray release = read(kProgram);
    release += "\nplotWarden test release v4.0.11\n";
    writeFile("release/plotWarden", release);
    QFile::setPermissions(homePath("release/plotWarden"), QFile::permissions(homePath(kProgram)));
    QString key, mirror;
    ASSERT_TRUE(serveRelease(&key, &mirror));

    // The farm: a harvester started as the program starts one, and the
    // program's settings.
    setApplicationName("plotWarden");
    ASSERT_FALSE(GetHarvesterCfg());
    ASSERT_FALSE(SetDataPath(dataDir_));
    updateHarvesterCfg([&](HarvesterCfg& c) { c.DataPath = dataDir_; });
    const int farmer = startFarmer();
    QStringList harvester;
    QString flaxFolder;
    {
        Server s;
        ASSERT_FALSE(s.build([](const QString&, const QString&) {}, nullptr));
        installFork("flax", {{"challenge_ms", "200"}, {"retry_ms", "200"}});
        writeFile("ssl/flax/ca/private_ca.crt", "CA");
        const auto c = s.controller("flax");
        c->Item->setIp("127.0.0.1");
        c->Item->setPort(farmer);
        Error started;
        s.StartHarvester("flax", [&](const Error& e) { started = e; });
        ASSERT_FALSE(started) << started.text().toStdString();
        flaxFolder = c->Item->GetExePath();
        harvester = processesUnder(flaxFolder);
        ASSERT_FALSE(harvester.isEmpty());
    }
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + mirror + "\"]"));
    ASSERT_FALSE(saveConfigItem("updateKeys", "[\"" + key + "\"]"));
    ASSERT_FALSE(SetAutoUpdate(true));

    // The old program: it checks at start, downloads, starts the updater copy
    // and ends with status 0.
    QProcess old;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", kWindowPlatform);
    old.setProcessEnvironment(env);
    old.setWorkingDirectory(homePath());
    old.start(homePath(kProgram), {});
    ASSERT_TRUE(old.waitForStarted(10000));
    ASSERT_TRUE(waitForProcessEnd(old, 60000)) << "the old program did not hand over";
    EXPECT_EQ(old.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(old.exitCode(), 0) << old.readAllStandardOutput().toStdString()
                                 << old.readAllStandardError().toStdString();

    // The updater copy replaces the program file and starts it; the new
    // program deletes the updater copy and runs on.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<quint32> pids = programPids();
            // The new program notes the finished update just after it deletes the copy.
            return read(kProgram) == release && !QFile::exists(homePath(kUpdater)) &&
                   pids.size() == 1 && readConfigItem("selfUpdateDone").value == "v4.0.11";
        },
        60000))
        << "program replaced: " << (read(kProgram) == release)
        << ", updater copy left: " << QFile::exists(homePath(kUpdater))
        << ", programs running: " << programPids().size()
        << ", files: " << QDir(homePath("app")).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_TRUE(QFileInfo(homePath(kProgram)).isExecutable());
    EXPECT_FALSE(QFile::exists(homePath(kProgram + ".new")));
    EXPECT_EQ(readConfigItem("selfUpdateDone").value, "v4.0.11");
    const std::vector<quint32> running = programPids();
    ASSERT_EQ(running.size(), 1u);
    auto [all, err] = platform::listProcesses();
    for (const auto& p : all) {
        if (p.pid == running[0]) {
            EXPECT_EQ(p.exePath.toLower(), QDir::toNativeSeparators(homePath(kProgram)).toLower());
        }
    }

    // The new release still calls itself v4.0.10: it finds v4.0.11 again and
    // does not update to it a second time.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(programPids(), running);
    EXPECT_FALSE(QFile::exists(homePath(kUpdater)));
    EXPECT_FALSE(QFile::exists(homePath(kUpdater + ".download")));
    // The harvester was never touched.
    EXPECT_EQ(processesUnder(flaxFolder), harvester);
    // The new program reached its window: the trial ended well, and the kept
    // old program and the guard that ran from it are gone.
    EXPECT_TRUE(waitFor(
        [&] { return !QFile::exists(homePath(kProgram + ".old")) && guardPids().empty(); }, 15000))
        << "kept: " << QFile::exists(homePath(kProgram + ".old"));
    EXPECT_EQ(readConfigItem("releaseTrialFile").value, "");
}

// A signed release that passes the checks made before the hand-over (it
// answers --version as the program) but never gets to its window (it ends at
// once, or hangs) is undone by the guard the old program left: the old
// program runs again, says why in an alert, and is not offered that release
// again.
TEST_F(SelfUpdateTest, AReleaseThatNeverReachesItsWindowIsRolledBack) {
    ASSERT_TRUE(QDir().mkpath(homePath("app")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PW_PROGRAM_PATH), homePath(kProgram)));
    const QByteArray original = read(kProgram);
    ASSERT_TRUE(QDir().mkpath(homePath("release")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PW_RELEASE_SIM_PATH), homePath("release/plotWarden")));
    QString key, mirror;
    ASSERT_TRUE(serveRelease(&key, &mirror));
    setApplicationName("plotWarden");
    ASSERT_FALSE(GetHarvesterCfg());
    ASSERT_FALSE(SetDataPath(dataDir_));
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + mirror + "\"]"));
    ASSERT_FALSE(saveConfigItem("updateKeys", "[\"" + key + "\"]"));
    ASSERT_FALSE(saveConfigItem("updateConfirmSeconds", "6"));
    ASSERT_FALSE(SetAutoUpdate(true));

    for (const char* how : {"exit", "hang"}) {
        SCOPED_TRACE(how);
        ASSERT_FALSE(saveConfigItem("releaseRefused.plotWarden", ""));
        QProcess old;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", kWindowPlatform);
        env.insert("PW_RELEASE_SIM", how);
        old.setProcessEnvironment(env);
        old.setWorkingDirectory(homePath());
        old.start(homePath(kProgram), {});
        ASSERT_TRUE(old.waitForStarted(10000));
        if (!waitForProcessEnd(old, 60000)) {
            old.kill();
            waitForProcessEnd(old, 5000);
            FAIL() << "the old program did not hand over: "
                   << old.readAllStandardOutput().toStdString()
                   << old.readAllStandardError().toStdString()
                   << read("config/debug.log").toStdString()
                   << " trial: " << readConfigItem("releaseTrialFile").value.toStdString()
                   << " pending: " << readConfigItem("selfUpdatePending").value.toStdString()
                   << " files: "
                   << QDir(homePath("app")).entryList(QDir::Files).join(' ').toStdString()
                   << " guards: " << guardPids().size();
        }
        EXPECT_EQ(old.exitCode(), 0);

        // Brought back: the program file is the old one, it runs (once), and
        // the guard and the kept copy are gone.
        ASSERT_TRUE(waitFor(
            [&] {
                return readConfigItem("releaseRefused.plotWarden").value == "v4.0.11" &&
                       programPids().size() == 1 && guardPids().empty() &&
                       !QFile::exists(homePath(kProgram + ".old"));
            },
            60000))
            << "refused: " << readConfigItem("releaseRefused.plotWarden").value.toStdString()
            << ", programs: " << programPids().size() << ", guards: " << guardPids().size()
            << ", files: " << QDir(homePath("app")).entryList(QDir::Files).join(' ').toStdString();
        EXPECT_EQ(read(kProgram), original);
        const QString reason = QString(how) == "exit"
                                   ? "it ended before it confirmed its start"
                                   : "it did not confirm its start within 6 seconds";
        ASSERT_TRUE(waitFor(
            [&] {
                auto [standing, err] = standingAlerts();
                for (const AlertChange& a : standing)
                    if (a.fork == "plotWarden" && a.kind == AlertKind::RolledBack)
                        return a.args == QStringList{"plotWarden", "v4.0.11", "v4.0.10", reason};
                return false;
            },
            20000));
        // Not offered again: the program stays as it is.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(programPids().size(), 1u);
        EXPECT_FALSE(QFile::exists(homePath(kUpdater)));
        for (quint32 pid : programPids())
            platform::killProcess(pid);
        ASSERT_TRUE(waitFor([&] { return programPids().empty(); }, 10000));
    }
}

}  // namespace
}  // namespace pw
