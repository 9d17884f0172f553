// The headless program run for real over a home with simulated clients:
// its usage, the control commands (status, start, stop) from the command
// line, one program per machine's farm, a refusal for another user, and its
// end on SIGTERM with the harvesters left running.
#include "client/command.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "support/test_platform.h"
#include "update/executable_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <csignal>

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
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            waitForProcessEnd(program_, 5000);
        }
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

    QProcess program_;
    QString log_;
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
    for (const Case& c : {Case{{"frobnicate"}, 2, "bad usage"}, Case{{"start"}, 2, "bad usage"},
                          Case{{"--home"}, 2, "--home needs a folder"},
                          Case{{"status", "--home", "/nonexistent/home"}, 1, "no such folder"},
                          Case{{"status"}, 1, "no plotWarden is running"}}) {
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
    program_.setWorkingDirectory(homePath());
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(waitFor([&] { return output().contains("runs the farm of"); }, 20000))
        << output().toStdString() << program_.readAllStandardError().toStdString();

    // One program holds the machine's farm.
    const CliRun second = cli({"run"});
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(second.err.contains("held by plotwarden-headless (process"))
        << second.err.toStdString();

    CliRun status = cli({"status"});
    ASSERT_EQ(status.code, 0) << status.err.toStdString();
    QStringList lines = status.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << status.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("fork")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("flax") && lines[1].contains("stopped"))
        << lines[1].toStdString();

    const CliRun started = cli({"start", "flax"});
    EXPECT_EQ(started.code, 0) << started.err.toStdString();
    EXPECT_EQ(started.out.trimmed(), "flax: start success");
    const QString folder = test::catalogRecord("flax")->GetExePath();
    EXPECT_FALSE(processesUnder(folder).isEmpty());
    ASSERT_TRUE(waitFor(
        [&] {
            status = cli({"status"});
            return status.out.contains("farming") && status.out.contains("  100  ");
        },
        20000))
        << status.out.toStdString();
    EXPECT_TRUE(status.out.contains("connected")) << status.out.toStdString();
    EXPECT_TRUE(output().contains("flax INFO start success")) << output().toStdString();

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

    // Another user is refused by the running program.
#ifndef _WIN32  // the channel's check of the peer's user; Windows pipes admit this user only
    if (::geteuid() == 0) {
        const CliRun other = cli({"status"}, [](QProcess& p) {
            p.setChildProcessModifier([] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
            });
        });
        EXPECT_EQ(other.code, 1) << other.out.toStdString() << other.err.toStdString();
        EXPECT_TRUE(other.err.contains("belongs to another user")) << other.err.toStdString();
    }
#endif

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
    ASSERT_TRUE(QDir().mkpath(homePath("app")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PW_HEADLESS_PATH), homePath("app/plotwarden-headless")));
    QFile program(homePath("app/plotwarden-headless"));
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    const QByteArray release = program.readAll() + "\nplotwarden-headless test release v4.0.11\n";
    program.close();
    writeFile("release/plotwarden-headless", release);
    const auto publish = [&](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(PW_PUBLISH_PATH), args);
        return waitForProcessEnd(p, 60000) ? QString::fromUtf8(p.readAllStandardOutput()).trimmed()
                                           : QString();
    };
    const QString key = publish({"keygen", homePath("key.pem")});
    ASSERT_FALSE(key.isEmpty());
    QStringList releaseArgs{
        "program",           homePath("srv"), homePath("release/plotwarden-headless"),
        "--version",         "v4.0.11",       "--key",
        homePath("key.pem"), "--program",     "plotwarden-headless"};
#ifdef _WIN32
    releaseArgs << "--platform"
                << "windows";
#endif
    ASSERT_FALSE(publish(releaseArgs).isEmpty());
    QProcess server;
    server.start(QStringLiteral(PW_PUBLISH_PATH), {"serve", homePath("srv"), "--port", "0"});
    ASSERT_TRUE(server.waitForReadyRead(10000));
    const QString mirror =
        "http://" + QString::fromUtf8(server.readLine()).trimmed().section(' ', -1);
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + mirror + "\"]"));
    ASSERT_FALSE(saveConfigItem("updateKeys", "[\"" + key + "\"]"));
    ASSERT_FALSE(saveConfigItem("headlessSelfUpdate", "1"));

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
        ASSERT_TRUE(program.open(QIODevice::ReadOnly));
        EXPECT_NE(program.readAll(), release);
        server.kill();
        waitForProcessEnd(server, 5000);
        return;
    }
    ASSERT_TRUE(waitFor([&] { return output().count("runs the farm of") == 2; }, 60000))
        << output().toStdString() << program_.readAllStandardError().toStdString();
    EXPECT_TRUE(output().contains("plotwarden-headless v4.0.11 is in place"))
        << output().toStdString();
    EXPECT_EQ(program_.processId(), pid);
    EXPECT_EQ(program_.state(), QProcess::Running);
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    EXPECT_EQ(program.readAll(), release);
    EXPECT_TRUE(program.permissions() & QFile::ExeOwner);
    EXPECT_FALSE(QFile::exists(homePath("app/plotwarden-headless.new")));
    // The release still calls itself v4.0.10: it is not put in place again.
    ASSERT_TRUE(waitFor([&] { return output().contains("was installed already"); }, 30000))
        << output().toStdString();
    EXPECT_EQ(output().count("is in place"), 1);
    const CliRun who = cli({"status"});
    EXPECT_EQ(who.code, 0);
    server.kill();
    waitForProcessEnd(server, 5000);
}

}  // namespace
}  // namespace pw
