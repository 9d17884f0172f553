// Lays out a demo home for plotWarden: a few forks installed as the simulated
// client, plot folders, a data directory and settings that point every demo
// harvester at a simulated farmer on 127.0.0.1.
//   pw-demo-setup <home> <fork-sim binary> <farmer port> [shown] [--ca-port N]
// With `shown`, that many forks (in display order) get a tile, installed or not.
// The farmer machine's CA folders are laid out under <home>/farmer for a
// certificate service; --ca-port points the program at it. --alerts makes
// chives misbehave (slow lookups, lost plots, then silence) and shortens the
// alert thresholds, so that every alert shows within a minute or two.
// --update-mirror URL and --update-key KEY point the program at an update
// server and trust its signing key; --update-src DIR writes there a newer
// simulated client for three of the forks (DIR/<fork>/ and DIR/<fork>.version),
// for the publisher tool to publish. Each demo fork gets two weeks of history
// (read from a log the simulated client writes, as the program reads one)
// when it has none yet.
#include "catalog/fork_catalog.h"
#include "catalog/harvester_item.h"
#include "common/paths.h"
#include "harvest/history_recorder.h"
#include "harvest/log_parser.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_history.h"
#include "store/harvester_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <span>

namespace {

struct DemoFork {
    const char* name;
    const char* version;  // also decides which log format the simulated client writes
};
const DemoFork kForks[] = {
    {"chia", "2.4.4"}, {"flax", "1.2.3"}, {"chives", "1.3.0"}, {"ssd", "2.5.7"}, {"bpxV3", "3.1.0"},
};
// The demo's update server offers these newer clients.
// (demo.sh damages the chives package after signing it, to show a refusal).
const DemoFork kUpdates[] = {{"flax", "1.2.4"}, {"ssd", "2.5.8"}, {"chives", "1.3.1"}};

bool writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// The client's file name as the program looks for it ("chia.exe" on Windows).
QString exeFileName(const pw::ForkInfo& fork) {
    return fork.exeName +
           (pw::nativePathStyle() == pw::PathStyle::Windows ? QStringLiteral(".exe") : QString());
}

int fail(const char* what, const QString& detail) {
    std::fprintf(stderr, "demo setup: %s: %s\n", what, detail.toLocal8Bit().constData());
    return 1;
}

// Two weeks of farming of the demo fork number `index`: the simulated
// client writes the log, the program's parser reads it into buckets. Every
// fork has its own afternoon without a farmer and its own slow hour.
pw::Error writeHistory(const QString& sim, const DemoFork& fork, int index, qint64 plots) {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("debug.log"));
    QProcess p;
    p.start(sim, {QStringLiteral("history"), QStringLiteral("--out"), log, QStringLiteral("--days"),
                  QStringLiteral("14"), QStringLiteral("--version"),
                  QString::fromLatin1(fork.version), QStringLiteral("--plots"),
                  QString::number(plots), QStringLiteral("--seed"), QString::number(index + 1),
                  QStringLiteral("--away"), QStringLiteral("%1:3").arg(30 + 41 * index),
                  QStringLiteral("--slow"), QStringLiteral("%1:1:9").arg(60 + 23 * index)});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return pw::Error(QString::fromLocal8Bit(p.readAllStandardError()));
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return pw::Error(log + QStringLiteral(": ") + f.errorString());
    pw::LogParser parser;
    pw::HistoryRecorder recorder;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        const pw::LogEvent ev =
            parser.parse(std::string_view(line.constData(), size_t(line.size())));
        if (ev.kind == pw::LogEvent::Kind::Challenge)
            recorder.challenge(ev.stamp, ev.time, ev.eligible, ev.proofs, ev.plots,
                               double(ev.plots) * 0.0989);
    }
    return pw::Database::instance().execAll(
        pw::historyAddStatements(QString::fromLatin1(fork.name), recorder.take()));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args;
    qint64 caPort = 0;
    bool alerts = false;
    QString updateMirror, updateKey, updateSrc;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--ca-port" && i + 1 < argc)
            caPort = QByteArray(argv[++i]).toLongLong();
        else if (QByteArray(argv[i]) == "--alerts")
            alerts = true;
        else if (QByteArray(argv[i]) == "--update-mirror" && i + 1 < argc)
            updateMirror = QString::fromLocal8Bit(argv[++i]);
        else if (QByteArray(argv[i]) == "--update-key" && i + 1 < argc)
            updateKey = QString::fromLocal8Bit(argv[++i]);
        else if (QByteArray(argv[i]) == "--update-src" && i + 1 < argc)
            updateSrc = QString::fromLocal8Bit(argv[++i]);
        else
            args << QString::fromLocal8Bit(argv[i]);
    }
    if (args.size() != 3 && args.size() != 4) {
        std::fprintf(stderr,
                     "usage: pw-demo-setup <home> <fork-sim> <farmer port> [shown] [--ca-port N] "
                     "[--alerts] [--update-mirror URL] [--update-key KEY] [--update-src DIR]\n");
        return 2;
    }
    // Paths as given, from the folder it was started in (it moves to the home).
    const QString home = QDir(args[0]).absolutePath();
    const QString sim = QFileInfo(args[1]).absoluteFilePath();
    if (!updateSrc.isEmpty()) updateSrc = QFileInfo(updateSrc).absoluteFilePath();
    bool portOk = false;
    const qint64 farmerPort = args[2].toLongLong(&portOk);
    if (!portOk || farmerPort < 1 || farmerPort > 65535)
        return fail("not a farmer port (1 to 65535)", args[2]);
    if (!QFileInfo(sim).isFile()) return fail("no simulated client at", sim);
    if (!QDir().mkpath(home) || !QDir::setCurrent(home)) return fail("cannot use", home);
    pw::setBaseDirectory(pw::FilePath(QString()));

    // Plots: sparse files of a k32 plot's size with plot names stand in for
    // real plots (they take no room on the disk), one of the new format.
    for (int i = 0; i < 12; ++i) {
        const QString id = QStringLiteral("%1").arg(i, 64, 16, QChar('0'));
        const QString path =
            home + (i == 11 ? QStringLiteral("/plots/disk%1/plot-k32-%2.plot2")
                            : QStringLiteral("/plots/disk%1/plot-k32-2023-05-01-08-30-%2.plot"))
                       .arg(i % 2)
                       .arg(id);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(108'837'910'528)))
            return fail("cannot make a demo plot", path);
    }

    QStringList names;
    for (const DemoFork& f : kForks) {
        const pw::ForkInfo* info = pw::findFork(QString::fromLatin1(f.name));
        if (!info) return fail("unknown fork", QString::fromLatin1(f.name));
        names << info->name;
        const QString dir = home + QStringLiteral("/blockchain/") + info->name + QChar('/');
        // The version is a folder's name: one left by an earlier demo's update goes.
        for (const QString& old : QDir(dir).entryList({QStringLiteral("*.dist-info")},
                                                      QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(dir + old).removeRecursively();
        QDir().mkpath(dir + info->exeName + QStringLiteral("_blockchain-") +
                      QString::fromLatin1(f.version) + QStringLiteral(".dist-info"));
        const QString exe = dir + exeFileName(*info);
        QFile::remove(exe);
        if (!QFile::copy(sim, exe)) return fail("cannot install the simulated client", exe);
        QFile::setPermissions(
            exe, QFile::permissions(exe) | QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup);
        QByteArray scenario =
            QStringLiteral("version=%1\nchallenge_ms=4000\nretry_ms=3000\nextra_plots=%2\n")
                .arg(QString::fromLatin1(f.version))
                .arg(100 * (names.size() + 1))
                .toUtf8();
        if (alerts && info->name == QLatin1String("chives"))
            scenario +=
                "slow_every=3\nslow_s=12.4\nplots_drop_after=8\nplots_drop_by=25\n"
                "silent_after=15\n";
        writeFile(dir + QStringLiteral("fork-sim.scenario"), scenario);
        writeFile(
            home + QStringLiteral("/ssl/") + info->name + QStringLiteral("/ca/private_ca.crt"),
            "DEMO CA\n");
        // The farmer machine's CA of this fork, which the certificate service hands out.
        pw::HarvesterItem farmerSide;
        farmerSide.Name = info->name;
        farmerSide.applyCatalog(*info);
        pw::PathContext farm = pw::PathContext::current();
        farm.dataPath = home + QStringLiteral("/farmer");
        const QString ca = farmerSide.GetNetworkPath(
            {QStringLiteral("config"), QStringLiteral("ssl"), QStringLiteral("ca")}, farm);
        writeFile(ca + QStringLiteral("/private_ca.crt"),
                  "DEMO FARM CA " + info->name.toUtf8() + "\n");
        writeFile(ca + QStringLiteral("/private_ca.key"), "DEMO FARM KEY\n");
    }

    if (pw::Error err = pw::Init()) return fail("database", err.text());
    if (pw::Error err = pw::InitHarvesterCfg()) return fail("settings", err.text());
    auto [list, err] = pw::HarvesterListGet();
    if (err) return fail("harvester list", err.text());
    pw::SetDataPath(home + QStringLiteral("/data"));
    pw::SetPlotPath({home + QStringLiteral("/plots/disk0"), home + QStringLiteral("/plots/disk1")});
    pw::SetAutoRun(true);
    pw::SetLayout(QStringLiteral("3X8"));
    pw::Database& db = pw::Database::instance();
    // Only the demo forks are shown, each pointed at the simulated farmer.
    db.exec(QStringLiteral("UPDATE `harvester_list` SET `checked` = 0"));
    for (const QString& name : names)
        db.exec(QStringLiteral("UPDATE `harvester_list` SET `checked` = 1, `ip` = '127.0.0.1', "
                               "`port` = ? WHERE `name` = ?"),
                {farmerPort, name});
    // Once: a demo started again keeps what its harvesters added since.
    for (int i = 0; i < int(std::size(kForks)); ++i) {
        auto [rows, e] =
            db.queryInt(QStringLiteral("SELECT COUNT(*) FROM `harvester_history` WHERE `name` = ?"),
                        {QString::fromLatin1(kForks[i].name)});
        if (e) return fail("history", e.text());
        if (rows > 0) continue;
        if (pw::Error w = writeHistory(sim, kForks[i], i, 100 * (i + 2)))
            return fail("history", w.text());
    }
    if (caPort > 0) pw::SetHttpPort(caPort);
    if (!updateMirror.isEmpty()) {
        pw::saveConfigItem(QStringLiteral("mirrors"), QStringLiteral("[\"%1\"]").arg(updateMirror));
        pw::SetAutoUpdate(true);  // the program's own updates too
    }
    if (!updateKey.isEmpty())
        pw::saveConfigItem(QStringLiteral("updateKeys"), QStringLiteral("[\"%1\"]").arg(updateKey));
    for (const DemoFork& u :
         updateSrc.isEmpty() ? std::span<const DemoFork>() : std::span<const DemoFork>(kUpdates)) {
        const pw::ForkInfo* info = pw::findFork(QString::fromLatin1(u.name));
        const QString from = home + QStringLiteral("/blockchain/") + info->name + QChar('/');
        const QString to = updateSrc + QChar('/') + info->name + QChar('/');
        QDir(to).removeRecursively();
        QDir().mkpath(to + info->exeName + QStringLiteral("_blockchain-") +
                      QString::fromLatin1(u.version) + QStringLiteral(".dist-info"));
        const QString exe = to + exeFileName(*info);
        if (!QFile::copy(from + exeFileName(*info), exe))
            return fail("cannot copy the client", exe);
        QFile::setPermissions(exe, QFile::permissions(from + exeFileName(*info)));
        QFile scenario(from + QStringLiteral("fork-sim.scenario"));
        if (!scenario.open(QIODevice::ReadOnly)) return fail("cannot read", scenario.fileName());
        QByteArray text = scenario.readAll();
        for (const DemoFork& f : kForks)
            if (qstrcmp(f.name, u.name) == 0)
                text.replace("version=" + QByteArray(f.version),
                             "version=" + QByteArray(u.version));
        writeFile(to + QStringLiteral("fork-sim.scenario"), text);
        writeFile(updateSrc + QChar('/') + info->name + QStringLiteral(".version"), u.version);
    }
    if (alerts) {
        pw::saveConfigItem(QStringLiteral("alertSilentSeconds"), qint64(30));
        pw::saveConfigItem(QStringLiteral("alertFarmerSeconds"), qint64(30));
        pw::saveConfigItem(QStringLiteral("alertLookupCount"), qint64(2));
    }
    if (args.size() == 4) {
        const qint64 shown = args[3].toLongLong();
        db.exec(
            QStringLiteral("UPDATE `harvester_list` SET `checked` = 1 WHERE `name` IN "
                           "(SELECT `name` FROM `harvester_list` ORDER BY `sort`, `name` LIMIT ?)"),
            {shown});
        pw::SetLayout(QStringLiteral("4X10"));
    }
    std::printf("demo home ready: %s (%lld forks, farmer 127.0.0.1:%lld)\n",
                home.toLocal8Bit().constData(), static_cast<long long>(names.size()),
                static_cast<long long>(farmerPort));
    return 0;
}
