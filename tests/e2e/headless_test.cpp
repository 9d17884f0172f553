// The headless program run for real over a home with simulated clients:
// its usage, the control commands (status, start, stop) from the command
// line, one program per home and user, another user beside it, and its
// end on SIGTERM with the harvesters left running.
#include "client/command.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "support/http_server.h"
#include "support/test_platform.h"
#include "support/update_server.h"
#include "update/executable_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace pw {
namespace {

struct CliRun {
    int code = -1;
    QString out, err;
};

class HeadlessTest : public test::ForkSimTest {
  protected:
    void TearDown() override {
        for (QProcess* p : {&program_, &server_})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                waitForProcessEnd(*p, 5000);
            }
        for (quint32 pid : processesOf("app/"))
            platform::killProcess(pid);
        ForkSimTest::TearDown();
    }

    // The command line tool, run to its end in the home.
    CliRun cli(const QStringList& args, const std::function<void(QProcess&)>& prepare = {}) {
        QProcess p;
        p.setWorkingDirectory(homePath());
        if (prepare) prepare(p);
        p.start(QStringLiteral(PW_HEADLESS_PATH), args);
        CliRun r;
        if (!waitForProcessEnd(p, 60000)) return r;
        r.code = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // The program's output so far.
    QString output() {
        if (program_.state() != QProcess::NotRunning) program_.waitForReadyRead(50);
        log_ += QString::fromUtf8(program_.readAllStandardOutput());
        return log_;
    }

    // A home whose only shown fork is flax, installed and pointed at a farmer.
    void makeHome() {
        ASSERT_TRUE(makeProgramHome(
            {"flax"}, {{"challenge_ms", "200"}, {"retry_ms", "200"}, {"extra_plots", "100"}}));
    }

    static QByteArray readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Processes whose program file is below the home's `rel` (a file or a folder/).
    std::vector<quint32> processesOf(const QString& rel) const {
        std::vector<quint32> pids;
        const QString path = QDir::toNativeSeparators(homePath(rel));
        auto [all, err] = platform::listProcesses();
        for (const auto& p : all)
            if (rel.endsWith('/') ? p.exePath.startsWith(path, Qt::CaseInsensitive)
                                  : p.exePath.compare(path, Qt::CaseInsensitive) == 0)
                pids.push_back(p.pid);
        return pids;
    }

    // The headless program installed in app/, and `release` published as its
    // signed v4.0.11 on a pw-publish server the settings name, with
    // self-update on.
    bool offerRelease(const QByteArray& release) {
        if (!QDir().mkpath(homePath("app"))) return false;
        QFile::remove(homePath("app/plotwarden-headless"));
        if (!QFile::copy(QStringLiteral(PW_HEADLESS_PATH), homePath("app/plotwarden-headless")))
            return false;
        writeFile("release/plotwarden-headless", release);
        // A key and a server folder of its own for every release offered.
        const QString keyFile = homePath(QString("key-%1.pem").arg(offers_));
        const QString srv = homePath(QString("srv-%1").arg(offers_++));
        const auto publish = [&](const QStringList& args) {
            QProcess p;
            p.start(QStringLiteral(PW_PUBLISH_PATH), args);
            return waitForProcessEnd(p, 60000)
                       ? QString::fromUtf8(p.readAllStandardOutput()).trimmed()
                       : QString();
        };
        const QString key = publish({"keygen", keyFile});
        if (key.isEmpty()) return false;
        if (publish({"program", srv, homePath("release/plotwarden-headless"), "--version",
                     "v4.0.11", "--key", keyFile, "--program", "plotwarden-headless"})
                .isEmpty())
            return false;
        server_.start(QStringLiteral(PW_PUBLISH_PATH), {"serve", srv, "--port", "0"});
        if (!server_.waitForReadyRead(10000)) return false;
        const QString mirror =
            "http://" + QString::fromUtf8(server_.readLine()).trimmed().section(' ', -1);
        return !saveConfigItem("mirrors", "[\"" + mirror + "\"]") &&
               !saveConfigItem("updateKeys", "[\"" + key + "\"]") &&
               !saveConfigItem("headlessSelfUpdate", "1") && !saveConfigItem("autoUpdate", "1");
    }

    QProcess program_;
    QProcess server_;
    QString log_;
    int offers_ = 0;
};

TEST_F(HeadlessTest, UsageAndCommandsWithoutARunningProgram) {
    const CliRun help = cli({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("plotwarden-headless status")) << help.out.toStdString();
    struct Case {
        QStringList args;
        int code;
        const char* says;
    };
    for (const Case& c : {
             Case{{"frobnicate"}, 2, "bad usage"}, Case{{"start"}, 2, "bad usage"},
             Case{{"--home"}, 2, "--home needs a folder"},
             Case{{"status", "--plots"}, 2, "bad usage"},
             Case{{"status", "--home", "/nonexistent/home"}, 1, "no such folder"},
             Case{{"status"}, 1, "no plotWarden of yours is running"},
             Case{{"service", "frobnicate"}, 2, "service install|remove|start|stop|status"},
             Case{{"service", "install", "--bogus"}, 2, "service: unexpected --bogus"},
             Case{{"run", "--service", "plotwarden-headless"},
                  1,
                  "--service NAME and --log FILE go together"},
             Case{{"run", "--service", "plotwarden-headless", "--log", "x.log"},
                  1,
                  "was not started by the service manager"},
#ifdef _WIN32
             Case{{"service", "status"}, 3, ""},  // not installed: said on standard output
#else
          Case{{"service", "status"}, 1, "services are systemd units here"},
#endif
         }) {
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    }
    // A home whose store cannot be opened farms on all the same (the damaged
    // store set aside) and says so, on its output and thus in the journal.
    ASSERT_TRUE(QDir().mkpath(homePath("config/harvester.db")));
    program_.setWorkingDirectory(homePath());
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(waitFor([&] { return output().contains("runs the farm of"); }, 20000))
        << output().toStdString() << program_.readAllStandardError().toStdString();
    EXPECT_TRUE(waitFor([&] { return output().contains("harvester.db was damaged"); }, 5000))
        << output().toStdString();
    EXPECT_TRUE(QDir(homePath("config")).entryList({"harvester.db.damaged-*"}, QDir::Dirs).size() ==
                1);
}

TEST_F(HeadlessTest, TheFarmRunsWithoutAWindowAndAnswersItsCommands) {
    makeHome();
    // A notification channel, for `notify test`.
    test::TestHttpServer hook;
    std::mutex hookMutex;
    QStringList hookGot;
    hook.http.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(hookMutex);
        hookGot << QString::fromStdString(req.body);
        res.set_content("{}", "application/json");
    });
    hook.start();
    ASSERT_FALSE(saveConfigItem(
        "notifyChannels",
        QString(R"([{"kind": "webhook", "name": "hook", "url": "%1"}])").arg(hook.url("/hook"))));
    program_.setWorkingDirectory(homePath());
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(waitFor([&] { return output().contains("runs the farm of"); }, 20000))
        << output().toStdString() << program_.readAllStandardError().toStdString();

    // One program holds the farm of this home.
    const CliRun second = cli({"run"});
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(second.err.contains("held by plotwarden-headless (process"))
        << second.err.toStdString();

    CliRun status = cli({"status"});
    ASSERT_EQ(status.code, 0) << status.err.toStdString();
    QStringList lines = status.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << status.out.toStdString();
    // The farm at a glance, then the table.
    EXPECT_TRUE(lines[0].startsWith("farming 0 of 1 · farmer connected 0 · "))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("fork")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("flax") && lines[2].contains("stopped"))
        << lines[2].toStdString();
    const auto flaxRow = [](const QString& out) {
        for (const QString& line : out.split('\n'))
            if (line.startsWith("flax ")) return line;
        return QString();
    };

    const CliRun started = cli({"start", "flax"});
    EXPECT_EQ(started.code, 0) << started.err.toStdString();
    EXPECT_EQ(started.out.trimmed(), "flax: start success");
    const QString folder = test::catalogRecord("flax")->GetExePath();
    EXPECT_FALSE(processesUnder(folder).isEmpty());
    ASSERT_TRUE(waitFor(
        [&] {
            status = cli({"status"});
            return flaxRow(status.out).contains("farming") &&
                   flaxRow(status.out).contains("  100  ");
        },
        20000))
        << status.out.toStdString();
    EXPECT_TRUE(flaxRow(status.out).contains("connected")) << status.out.toStdString();
    EXPECT_TRUE(status.out.section('\n', 1, 1).contains("memory, CPU")) << status.out.toStdString();
    EXPECT_TRUE(status.out.startsWith("farming 1 of 1 · farmer connected 1 · 100 plots"))
        << status.out.toStdString();
    EXPECT_TRUE(output().contains("flax INFO start success")) << output().toStdString();
    // One fork's plot directories and plots (the scan runs at the first tick).
    CliRun plots;
    ASSERT_TRUE(waitFor(
        [&] {
            plots = cli({"status", "--plots", "flax"});
            return plots.code == 0 && plots.out.contains("directory  device  plots");
        },
        10000))
        << plots.out.toStdString() << plots.err.toStdString();
    EXPECT_TRUE(plots.out.contains("state  file  k  size  reason")) << plots.out.toStdString();
    const CliRun tested = cli({"notify", "test"});
    EXPECT_EQ(tested.code, 0) << tested.err.toStdString();
    EXPECT_TRUE(tested.out.startsWith("hook: sent (200")) << tested.out.toStdString();
    {
        // The farming harvester's proofs may come on the channel too: the
        // test message is there once.
        std::lock_guard lock(hookMutex);
        EXPECT_EQ(hookGot.filter("\"event\":\"test\"").size(), 1)
            << hookGot.join('\n').toStdString();
    }
    const CliRun noChannel = cli({"notify", "test", "pager"});
    EXPECT_EQ(noChannel.code, 1);
    EXPECT_TRUE(noChannel.err.contains("no notification channel is called pager"))
        << noChannel.err.toStdString();
    const CliRun noFork = cli({"status", "--plots", "nosuchfork"});
    EXPECT_EQ(noFork.code, 1);
    EXPECT_TRUE(noFork.err.contains("unknown fork: nosuchfork")) << noFork.err.toStdString();

    const CliRun unknown = cli({"stop", "nosuchfork"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.err.contains("unknown fork: nosuchfork")) << unknown.err.toStdString();

    // A stop that takes longer than a request may take to arrive still
    // gets its answer.
    writeScenario(*test::catalogRecord("flax"), {{"challenge_ms", "200"},
                                                 {"retry_ms", "200"},
                                                 {"extra_plots", "100"},
                                                 {"stop.delay_ms", "6000"}});
    const CliRun stopped = cli({"stop", "flax"});
    EXPECT_EQ(stopped.code, 0) << stopped.err.toStdString();
    EXPECT_EQ(stopped.out.trimmed(), "flax: Successfully stop all");
    ASSERT_TRUE(waitFor([&] { return processesUnder(folder).isEmpty(); }, 30000));
    writeScenario(*test::catalogRecord("flax"),
                  {{"challenge_ms", "200"}, {"retry_ms", "200"}, {"extra_plots", "100"}});
    const CliRun all = cli({"start", "all"});
    EXPECT_EQ(all.code, 0);
    ASSERT_TRUE(
        waitFor([&] { return output().contains("flax INFO All started successfully"); }, 30000))
        << output().toStdString();

    // SIGTERM ends it at once; the harvester farms on.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::askToEnd(program_));
    ASSERT_TRUE(waitForProcessEnd(program_, 10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(program_.exitCode(), 0);
    EXPECT_TRUE(output().contains("ending; the harvesters keep running"));
    EXPECT_FALSE(processesUnder(folder).isEmpty());
    EXPECT_EQ(cli({"status"}).code, 1);  // nothing answers any more
}

// The farm's names are this user's and this home's: another user on the
// machine finds no farm of theirs in this one, cannot take its names, and
// runs a farm of their own beside it.
TEST_F(HeadlessTest, AnotherUserRunsAFarmOfTheirOwnBesideThisOne) {
#ifdef _WIN32
    GTEST_SKIP() << "a second user needs root on Linux";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    makeHome();
    program_.setWorkingDirectory(homePath());
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(waitFor([&] { return output().contains("runs the farm of"); }, 30000));
    // The other user's home, theirs alone.
    QTemporaryDir other(QDir::tempPath() + "/pw-other-user-XXXXXX");
    ASSERT_TRUE(other.isValid());
    ASSERT_EQ(::chown(QFile::encodeName(other.path()).constData(), 65534, 65534), 0);
    const auto asOther = [&](QProcess& p) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_RUNTIME_DIR");
        env.insert("HOME", other.path());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(other.path());
        p.setChildProcessModifier([] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        });
    };
    const CliRun none = cli({"--home", other.path(), "status"}, asOther);
    EXPECT_EQ(none.code, 1);
    EXPECT_TRUE(none.err.contains("no plotWarden of yours is running")) << none.err.toStdString();

    QProcess theirs;
    asOther(theirs);
    theirs.start(QStringLiteral(PW_HEADLESS_PATH), {"--home", other.path(), "run"});
    ASSERT_TRUE(theirs.waitForStarted(10000));
    QString said;
    ASSERT_TRUE(waitFor(
        [&] {
            theirs.waitForReadyRead(50);
            said += QString::fromUtf8(theirs.readAllStandardOutput());
            return said.contains("runs the farm of");
        },
        30000))
        << said.toStdString() << theirs.readAllStandardError().toStdString();
    const CliRun theirStatus = cli({"--home", other.path(), "status"}, asOther);
    EXPECT_EQ(theirStatus.code, 0) << theirStatus.err.toStdString();
    const CliRun ours = cli({"status"});
    EXPECT_EQ(ours.code, 0) << ours.err.toStdString();
    EXPECT_TRUE(ours.out.contains("flax")) << ours.out.toStdString();
    EXPECT_EQ(program_.state(), QProcess::Running);
    ASSERT_TRUE(test::askToEnd(theirs));
    EXPECT_TRUE(waitForProcessEnd(theirs, 10000));
#endif
}

// With autoUpdate off the program never asks for its own release, whatever
// headlessSelfUpdate says: the update server sees the fork check's request
// and none for the program.
TEST_F(HeadlessTest, AutoUpdateOffMeansNoRequestForItsOwnRelease) {
    makeHome();
    ASSERT_TRUE(offerRelease(readFile(PW_HEADLESS_PATH) + "\nrelease v4.0.11\n"));
    ASSERT_FALSE(saveConfigItem("autoUpdate", "0"));
    program_.setWorkingDirectory(homePath());
    program_.start(homePath("app/plotwarden-headless"), {"run"});
    QString served;
    ASSERT_TRUE(waitFor(
        [&] {
            server_.waitForReadyRead(50);
            served += QString::fromUtf8(server_.readAllStandardOutput());
            return served.contains("blockchain.txt");  // the fork check has asked
        },
        30000))
        << served.toStdString() << output().toStdString();
    QThread::msleep(1500);
    served += QString::fromUtf8(server_.readAllStandardOutput());
    EXPECT_FALSE(served.contains("plotwarden-headless")) << served.toStdString();
    EXPECT_FALSE(output().contains("v4.0.11")) << output().toStdString();
}

// Farming first: with headlessInstallForks on, an offered client is
// installed after the automatic start has started the harvesters, not
// before it (a slow link would keep them down).
TEST_F(HeadlessTest, OfferedClientsAreInstalledAfterTheAutomaticStart) {
    makeHome();
    test::UpdateServerProcess updates(QStringLiteral(PW_PUBLISH_PATH), homePath());
    ASSERT_TRUE(updates.start());
    ASSERT_TRUE(updates.publishClient("flax", "1.3.0"));
    ASSERT_FALSE(SetAutoRun(true));
    ASSERT_FALSE(saveConfigItem("headlessInstallForks", "1"));
    program_.setWorkingDirectory(homePath());
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(
        waitFor([&] { return output().contains("flax INFO client 1.3.0 installed"); }, 90000))
        << output().toStdString();
    const QString said = output();
    const qsizetype started = said.indexOf("flax INFO All started successfully");
    const qsizetype installing = said.indexOf("flax INFO installing the offered client 1.3.0");
    ASSERT_GE(started, 0) << said.toStdString();
    EXPECT_LT(started, installing) << said.toStdString();
}

// SIGTERM while a client command runs (a start whose client takes 20 s):
// the program ends within moments, says nothing after it said it ends, and
// leaves the command to finish on its own.
TEST_F(HeadlessTest, ItEndsAtOnceWhileAClientCommandRuns) {
    ASSERT_TRUE(makeProgramHome(
        {"flax"}, {{"challenge_ms", "200"}, {"retry_ms", "200"}, {"delay_ms.start", "20000"}}));
    program_.setWorkingDirectory(homePath());
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(waitFor([&] { return output().contains("runs the farm of"); }, 30000));
    const QString folder = test::catalogRecord("flax")->GetExePath();
    QProcess asking;
    asking.setWorkingDirectory(homePath());
    asking.start(QStringLiteral(PW_HEADLESS_PATH), {"start", "flax"});
    ASSERT_TRUE(waitFor([&] { return !processesUnder(folder).isEmpty(); }, 20000));
    QThread::msleep(500);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::askToEnd(program_));
    ASSERT_TRUE(waitForProcessEnd(program_, 15000));
    EXPECT_LT(clock.elapsed(), 5000);  // the client's step lasts 20 s
    EXPECT_EQ(program_.exitCode(), 0);
    const QString said = output();
    ASSERT_TRUE(said.contains("ending; the harvesters keep running")) << said.toStdString();
    EXPECT_TRUE(said.trimmed().endsWith("ending; the harvesters keep running"))
        << said.toStdString();
    waitForProcessEnd(asking, 30000);
}

// Allowed to, it puts its own signed release in place of its file and runs
// on as it in the same process (its output and process id stay), once.
// A release is tried before it replaces the program: one for another system,
// a script, a file cut short, one that exits with an error or is another
// program is refused with the reason; the program itself passes.
TEST_F(HeadlessTest, AReleaseIsTriedBeforeItReplacesAnything) {
    ChangeLang(kLangEnglish);
    QFile self(QStringLiteral(PW_HEADLESS_PATH));
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));
    const QByteArray program = self.readAll();
    QByteArray other(0x300, '\0');  // the headers of a program of the other system
#ifdef _WIN32
    other.replace(0, 20,
                  QByteArray("\x7f"
                             "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0",
                             20));
    const QString otherSays =
        "the release is a linux x86-64 program, this machine needs windows x86-64";
#else
    other[0] = 'M';
    other[1] = 'Z';
    other[0x3C] = char(0x80);
    other.replace(0x80, 6, QByteArray("PE\0\0\x64\x86", 6));
    const QString otherSays =
        "the release is a windows x86-64 program, this machine needs linux x86-64";
#endif
    struct Case {
        const char* what;
        QByteArray bytes;
        QString says;  // empty: it passes
    };
    std::vector<Case> cases = {
        {"the program", program, ""},
        {"a script", "#!/bin/sh\nexit 0\n", "the release is not a program"},
        {"cut short", program.left(program.size() * 3 / 5), "the release is cut short"},
        {"another system's", other, otherSays},
    };
#ifndef _WIN32
    // (false fails even for --version; echo answers it, as another program.)
    for (const auto& [tool, says] :
         {std::pair{"/bin/false", "the release does not start (exit status 1)"},
          std::pair{"/bin/echo", "the release does not answer as plotwarden-headless"}}) {
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << tool;
        cases.push_back({tool, f.readAll(), says});
    }
#endif
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString("release-%1%2")
                                 .arg(n++)
                                 .arg(QSysInfo::productType() == "windows" ? ".exe" : "");
        writeFile(name, c.bytes);
        const QString path = homePath(name);
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
        const Error err = tryRelease(path, "plotwarden-headless");
        if (c.says.isEmpty())
            EXPECT_FALSE(err) << err.text().toStdString();
        else
            EXPECT_TRUE(err.text().startsWith(c.says)) << err.text().toStdString();
    }
}

TEST_F(HeadlessTest, ItsOwnReleaseRunsOnInTheSameProcess) {
    makeHome();
    const QByteArray release =
        readFile(PW_HEADLESS_PATH) + "\nplotwarden-headless test release v4.0.11\n";
    ASSERT_TRUE(offerRelease(release));
    program_.setWorkingDirectory(homePath());
    program_.start(homePath("app/plotwarden-headless"), {"run"});
    ASSERT_TRUE(program_.waitForStarted(10000));
    const qint64 pid = program_.processId();
    if (!platform::canRunInPlace()) {
        // Windows: the release stays an offer, and the program its old self.
        ASSERT_TRUE(waitFor([&] { return output().contains("version v4.0.11 is offered"); }, 60000))
            << output().toStdString();
        EXPECT_FALSE(output().contains("is in place")) << output().toStdString();
        EXPECT_EQ(program_.state(), QProcess::Running);
        EXPECT_NE(readFile(homePath("app/plotwarden-headless")), release);
        return;
    }
    ASSERT_TRUE(waitFor([&] { return output().count("runs the farm of") == 2; }, 60000))
        << output().toStdString() << program_.readAllStandardError().toStdString();
    EXPECT_TRUE(output().contains("plotwarden-headless v4.0.11 is in place"))
        << output().toStdString();
    EXPECT_EQ(program_.processId(), pid);
    EXPECT_EQ(program_.state(), QProcess::Running);
    EXPECT_EQ(readFile(homePath("app/plotwarden-headless")), release);
    EXPECT_TRUE(QFile::permissions(homePath("app/plotwarden-headless")) & QFile::ExeOwner);
    EXPECT_FALSE(QFile::exists(homePath("app/plotwarden-headless.new")));
    // It reached its farm: the trial ends well, the kept old program and its
    // guard go.
    EXPECT_TRUE(waitFor(
        [&] {
            return !QFile::exists(homePath("app/plotwarden-headless.old")) &&
                   processesOf("app/plotwarden-headless.old").empty();
        },
        10000));
    EXPECT_EQ(readConfigItem("releaseTrialFile").value, "");
    // The release still calls itself v4.0.10: it is not put in place again.
    ASSERT_TRUE(waitFor([&] { return output().contains("was installed already"); }, 30000))
        << output().toStdString();
    EXPECT_EQ(output().count("is in place"), 1);
    const CliRun who = cli({"status"});
    EXPECT_EQ(who.code, 0);
}

// A signed release that passes every check made before it replaces the
// program and then fails at its start (it ends, crashes, or never confirms)
// is rolled back by the guard: the old program is put back and runs again in
// the same process, says why, and never takes that release again.
TEST_F(HeadlessTest, AReleaseThatDoesNotConfirmItsStartIsRolledBack) {
    if (!platform::canRunInPlace()) GTEST_SKIP() << "the headless program updates itself on Linux";
    makeHome();
    // "service": run as systemd runs it, where the service manager, not the
    // guard, starts the program again.
    for (const QString how : {"exit", "crash", "hang", "service"}) {
        SCOPED_TRACE(how.toStdString());
        const bool service = how == "service";
        const QByteArray original = readFile(PW_HEADLESS_PATH);
        ASSERT_TRUE(offerRelease(readFile(PW_RELEASE_SIM_PATH)));
        ASSERT_FALSE(saveConfigItem("updateConfirmSeconds", "4"));
        ASSERT_FALSE(saveConfigItem("releaseRefused.plotwarden-headless", ""));
        ASSERT_FALSE(saveConfigItem("headlessUpdateDone", ""));
        // Its output to a file: the old program the guard brings back writes
        // on where the release left off.
        const QString out = homePath("out-" + how + ".log");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PW_RELEASE_SIM", service ? "exit" : how);
        if (service) env.insert("INVOCATION_ID", "0123456789abcdef");
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(homePath());
        program.setStandardOutputFile(out);
        program.start(homePath("app/plotwarden-headless"), {"run"});
        ASSERT_TRUE(program.waitForStarted(10000));
        const auto log = [&] { return QString::fromUtf8(readFile(out)); };
        ASSERT_TRUE(waitFor([&] { return log().contains("v4.0.11 is in place"); }, 60000))
            << log().toStdString();
        // The release ends, by itself or by the guard.
        EXPECT_TRUE(waitForProcessEnd(program, 10000));
        if (service) {
            // Put back, and left for the service manager to start again.
            ASSERT_TRUE(waitFor(
                [&] {
                    return readFile(homePath("app/plotwarden-headless")) == original &&
                           processesOf("app/").empty();
                },
                20000));
            QThread::msleep(500);
            EXPECT_TRUE(processesOf("app/").empty());
            program.setStandardOutputFile(out, QIODevice::Append);
            program.start(homePath("app/plotwarden-headless"), {"run"});
            ASSERT_TRUE(program.waitForStarted(10000));
        }
        EXPECT_TRUE(waitFor(
            [&] { return readFile(homePath("app/plotwarden-headless")) == original; }, 20000));
        ASSERT_TRUE(waitFor([&] { return log().contains("did not prove itself"); }, 20000))
            << log().toStdString();
        const QString reason = how == "hang" ? "it did not confirm its start within 4 seconds"
                                             : "it ended before it confirmed its start";
        EXPECT_TRUE(
            log().contains("plotwarden-headless v4.0.11 did not prove itself and v4.0.10 "
                           "is back in place: " +
                           reason))
            << log().toStdString();
        EXPECT_EQ(readConfigItem("releaseRefused.plotwarden-headless").value, "v4.0.11");
        EXPECT_TRUE(waitFor([&] { return !QFile::exists(homePath("app/plotwarden-headless.old")); },
                            10000));
        // The old program farms and answers, and the release is not offered again.
        const CliRun status = cli({"status"});
        EXPECT_EQ(status.code, 0) << status.err.toStdString();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(log().count("is in place"), 1) << log().toStdString();
        EXPECT_EQ(processesOf("app/plotwarden-headless").size(), 1u);
        for (quint32 p : processesOf("app/"))
            platform::killProcess(p);
        ASSERT_TRUE(waitFor([&] { return processesOf("app/").empty(); }, 10000));
        if (program.state() != QProcess::NotRunning) waitForProcessEnd(program, 5000);
        server_.kill();
        waitForProcessEnd(server_, 5000);
    }
}

}  // namespace
}  // namespace pw
