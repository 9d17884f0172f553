/*
 * Checks how a fork's environment, command line, version, plot folders and running processes are
 * worked out. Much of it feeds fixed lists or text to functions that take a path style or context
 * as an argument, so Windows rules are exercised on any host. Version lookup and log removal
 * instead work on real folders under a temporary home, where the steps build on one another and
 * their order matters. The last test covers the ids TaskKill accepts or refuses.
 */
#include "client/fork_client.h"
#include "client/process_control.h"
#include "i18n/lang.h"
#include "support/fork_sim.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace pw {
namespace {

using test::catalogRecord;

// Drops the entries whose values depend on the machine running the test. What remains can be
// compared exactly, including its order.
QStringList withoutPlatformEntries(QStringList env) {
    env.removeIf([](const QString& e) {
        return e.startsWith("PATH=") || e.startsWith("HOME=") || e.startsWith("SYSTEMROOT=");
    });
    return env;
}

TEST(ForkEnvironmentTest, VariablesPerFork) {
    const PathContext ctx{PathStyle::Windows, R"(C:\farm\)", R"(C:\Users\farm)"};
    struct Case {
        const char* fork;
        QStringList expected;
    };
    // The fork's own pair comes first, then the same values again under chia's names: flax gets
    // FLAX_ROOT and CHIA_ROOT, both pointing at .flax\mainnet. ssd shows that the variable prefix
    // (SSDCOIN) and the place of the keys (inside .ssd) can differ from the usual pattern.
    const Case cases[] = {
        {"chia",
         {R"(CHIA_ROOT=C:\Users\farm\.chia\mainnet)",
          R"(CHIA_KEYS_ROOT=C:\Users\farm\.chia_keys)"}},
        {"ssd",
         {R"(SSDCOIN_ROOT=C:\Users\farm\.ssd\mainnet)",
          R"(SSDCOIN_KEYS_ROOT=C:\Users\farm\.ssd\keys)", R"(CHIA_ROOT=C:\Users\farm\.ssd\mainnet)",
          R"(CHIA_KEYS_ROOT=C:\Users\farm\.ssd\keys)"}},
        {"flax",
         {R"(FLAX_ROOT=C:\Users\farm\.flax\mainnet)", R"(FLAX_KEYS_ROOT=C:\Users\farm\.flax_keys)",
          R"(CHIA_ROOT=C:\Users\farm\.flax\mainnet)",
          R"(CHIA_KEYS_ROOT=C:\Users\farm\.flax_keys)"}},
        // rose runs chia.exe: the two pairs name the same variables, passed once.
        {"rose",
         {R"(CHIA_ROOT=C:\Users\farm\.chiarose\mainnet)",
          R"(CHIA_KEYS_ROOT=C:\Users\farm\.chia_keys)"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutPlatformEntries(forkEnvironment(*catalogRecord(c.fork), ctx)), c.expected)
            << c.fork;

    // Nothing else of the program's environment gets through.
    qputenv("PW_SECRET_FOR_TEST", "x");
    const QStringList env = forkEnvironment(*catalogRecord("chia"), ctx);
    EXPECT_FALSE(env.join("\n").contains("PW_SECRET_FOR_TEST"));
#ifdef Q_OS_WIN
    EXPECT_TRUE(env.filter(QRegularExpression("^SYSTEMROOT=")).size() == 1);
#else
    // Which entry is required follows the platform of the build, not ctx: a POSIX host passes PATH
    // on even though the paths here are laid out for Windows.
    EXPECT_TRUE(env.filter(QRegularExpression("^PATH=")).size() == 1);
#endif

    const Command cmd = CommandExecEnv(*catalogRecord("bpxV3"), {"plots", "show"}, ctx);
    // The folder takes the fork's name, bpxV3, while the program takes its executable name, bpx.
    // Mixing up the two would give a path that does not exist.
    EXPECT_EQ(cmd.program, R"(C:\farm\blockchain\bpxV3\bpx.exe)");
    EXPECT_EQ(cmd.args, QStringList({"plots", "show"}));
    EXPECT_TRUE(cmd.workDir.isEmpty());
}

TEST(ForkVersionTest, FolderNameRules) {
    struct Case {
        QStringList dirs;
        const char* exe;
        const char* name;
        // An empty string and no value are different results: the first means a matching folder
        // with nothing between its hyphens, the second that no version could be read.
        std::optional<QString> version;
    };
    // The version is the text between two hyphens, cut to its leading numbers: "1.8.2.dev0.dist"
    // becomes 1.8.2. So "foo--x" gives an empty version, while "foo-bar", with one hyphen, gives
    // none.
    const Case cases[] = {
        {{"chia_blockchain-1.8.2.dev0.dist-info", "daemon"}, "chia", "chia", "1.8.2"},
        {{"daemon", "flax_blockchain-0.1.10.dist-info"}, "flax", "flax", "0.1.10"},
        {{"foo-1.2.3-x"}, "foo", "foo", "1.2.3"},
        {{"foo--x"}, "foo", "foo", ""},
        // An empty version from the fork's own folder falls back to chia's.
        {{"chia_blockchain-1.5.0.dist-info", "foo--x"}, "foo", "foo", "1.5.0"},
        // The first matching folder ends the walk, even without a version.
        {{"foo-bar", "foo-1.0-x"}, "foo", "foo", std::nullopt},
        // Forks that ship chia's package name.
        {{"chia_blockchain-2.1.4.dist-info", "daemon"}, "mint", "mint", "2.1.4"},
        {{"chia_x", "chia_blockchain-1.0-a"}, "mint", "mint", "1.0"},
        {{"chia_a-b", "chia_blockchain-1.0-a"}, "mint", "mint", std::nullopt},
        {{"bpx_blockchain-3.1.0.dist-info"}, "bpx", "bpxV3", "3.1.0"},
        {{"daemon", "lib"}, "flax", "flax", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(versionFromFolderNames(c.dirs, c.exe, c.name), c.version)
            << c.dirs.join(",").toStdString();
}

class ClientFolderTest : public test::ForkSimTest {};

TEST_F(ClientFolderTest, GetVersionReadsTheInstalledFolder) {
    HarvesterItemPtr chia = catalogRecord("chia");
    // Nothing is installed yet. A missing client folder gives this placeholder, whereas a folder
    // without a recognisable version gives the "unknown" text checked next.
    EXPECT_EQ(GetVersion(*chia), "-.-.-");

    QDir().mkpath(chia->GetExePath() + "daemon");
    // The name would match, but it belongs to a regular file, and only folders count.
    writeFile("blockchain/chia/chia_blockchain-9.9.9.dist-info", "a file, not a folder");
    EXPECT_EQ(GetVersion(*chia), IdRes("unknown"));

    // Current clients keep it one level down.
    QDir().mkpath(chia->GetExePath() + "daemon/_internal/chia_blockchain-2.4.1.dist-info");
    EXPECT_EQ(GetVersion(*chia), "2.4.1");
    // The call also leaves its result in the record, so callers can read Version afterwards.
    EXPECT_EQ(chia->Version, "2.4.1");

    // The deeper folder with 2.4.1 is still there, so this shows that a match at the top level
    // wins.
    QDir().mkpath(chia->GetExePath() + "chia_blockchain-1.8.2.dev0.dist-info");
    EXPECT_EQ(GetVersion(*chia), "1.8.2");
}

TEST(PlotsShowTest, OutputLinesThatAreDirectories) {
    const QString out =
        "Directories where plots are being searched for:\n"
        "Note that subdirectories must be added manually\n"
        "Add with 'chia plots add -d [dir]' and remove with 'chia plots remove -d [dir]' Scan and "
        "check "
        "plots with 'chia plots check'\n"
        "\n"
        "  D:\\plots\\a  \n"
        "/mnt/plots\n"
        "E:\\\r\n"
        "relative/dir\n"
        " /indented\n"
        // A network share, and a drive written with a slash: folders too.
        "\\\\nas\\plots\r\n"
        "F:/plots/b\r\n"
        "a:b\n";
    // Surrounding blanks and carriage returns are removed from the Windows paths, yet " /indented"
    // is not taken: a POSIX path must begin its line. "a:b" fails because no separator follows the
    // colon, and "relative/dir" because it has no root.
    EXPECT_EQ(plotDirsFromOutput(out),
              QStringList({"D:\\plots\\a", "/mnt/plots", "E:\\", "\\\\nas\\plots", "F:/plots/b"}));
}

TEST_F(ClientFolderTest, RemoveLogFileDeletesOnlyLogFiles) {
    for (const char* f :
         {"log/debug.log", "log/debug.log.1", "log/debug.log.2023-05-01", "log/mydebug.log"})
        writeFile(f, "x");
    // A folder whose name fits the log pattern, to show that only files are deleted. mydebug.log
    // stays because its name does not begin with debug.log.
    QDir().mkpath(homePath("log/debug.log.old"));
    EXPECT_FALSE(RemoveLogFile(homePath("log")));
    QStringList left =
        QDir(homePath("log")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    EXPECT_EQ(left, QStringList({"debug.log.old", "mydebug.log"}));
    EXPECT_FALSE(RemoveLogFile(homePath("log")));  // nothing to delete
    // A folder that does not exist is an error, unlike an existing one with no logs left in it.
    EXPECT_TRUE(RemoveLogFile(homePath("missing")));
}

TEST(ProcessScanTest, ForkFoldersAndPrefix) {
    using platform::ProcessInfo;
    // Process 11 supplies the first name and the prefix, which is the text before the blockchain
    // folder. Process 13 has a different root and must not change that prefix or list flax twice.
    // Process 14, with two blockchain folders in its path, adds no name.
    const std::vector<ProcessInfo> win = {
        {10, R"(C:\Windows\system32\svchost.exe)"},
        {11, R"(C:\farm\blockchain\flax\daemon\flax.exe)"},
        {12, R"(C:\farm\blockchain\chia\chia.exe)"},
        {13, R"(D:\other\Blockchain\flax\flax.exe)"},
        {14, R"(C:\x\blockchain\a\blockchain\b.exe)"},
    };
    const ForkProcessScan scan = scanForkFolders(PathStyle::Windows, win, "blockchain");
    EXPECT_FALSE(scan.error);
    EXPECT_EQ(scan.names, QStringList({"flax", "chia"}));
    EXPECT_EQ(scan.prefix, R"(C:\farm\)");
    // The drive letter is in lower case on purpose: Windows paths match regardless of case.
    // Process 13 also runs flax, but under another root, so it stays out.
    EXPECT_EQ(processIdsUnder(PathStyle::Windows, win, R"(c:\farm\blockchain\flax\)"),
              QStringList({"11"}));
    // Windows takes either separator: a folder written with slashes is the same folder.
    EXPECT_EQ(processIdsUnder(PathStyle::Windows, win, R"(C:\farm\blockchain/flax/)"),
              QStringList({"11"}));

    // Processes 21 and 22 run the same program: the fork is named once, but both ids must be
    // returned.
    const std::vector<ProcessInfo> posix = {
        {20, "/usr/bin/bash"},
        {21, "/srv/farm/blockchain/chia/chia"},
        {22, "/srv/farm/blockchain/chia/chia"},
        {23, "/srv/farm/blockchain/chives/chives"},
    };
    const ForkProcessScan p = scanForkFolders(PathStyle::Posix, posix, "blockchain");
    EXPECT_EQ(p.names, QStringList({"chia", "chives"}));
    EXPECT_EQ(p.prefix, "/srv/farm/");
    // A folder prefix is a prefix of the path text: chia/ does not take in chives.
    EXPECT_EQ(processIdsUnder(PathStyle::Posix, posix, "/srv/farm/blockchain/chia/"),
              QStringList({"21", "22"}));
    // Every path starts with the empty text, so a plain prefix test would return all processes on
    // the machine. An empty folder must select none, as such ids can be handed to TaskKill.
    EXPECT_TRUE(processIdsUnder(PathStyle::Posix, posix, "").isEmpty());
    EXPECT_TRUE(scanForkFolders(PathStyle::Posix, {}, "blockchain").names.isEmpty());
}

TEST(TaskKillTest, NothingToEndAndBadIds) {
    // An empty list counts as success, so a caller need not check whether anything was running. An
    // id that is not a number is reported as an error.
    EXPECT_FALSE(TaskKill({}));
    EXPECT_TRUE(TaskKill({"not-a-pid"}));
    EXPECT_TRUE(
        TaskKill({QString::number(QCoreApplication::applicationPid())}));  // never ourselves
}

}  // namespace
}  // namespace pw
