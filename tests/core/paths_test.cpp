/*
 * Checks how paths are cleaned, joined and composed, and which files and folders a fork's record
 * points to. The path rules take the style as an argument, and the fork records take it in a
 * context with the base and the home directory, so Windows and POSIX results are both checked on
 * any system. The tests built on the temporary home use the real working directory and disk
 * instead. The last test makes real file operations fail and looks at how their errors write the
 * path.
 */
#include "common/paths.h"
#include "catalog/fork_catalog.h"
#include "catalog/harvester_item.h"
#include "common/whole_file.h"
#include "forkconfig/fork_config.h"
#include "net/zip_pack.h"
#include "support/temp_home.h"
#include "update/signature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pw {
namespace {

struct CleanCase {
    PathStyle style;
    const char* in;
    const char* out;
};

// A ".." never climbs above a root, be it a drive, a share or "/", but a relative path keeps the
// ones it cannot resolve: "a/../../b" is "../b". The root alone keeps its separator, and the drive
// letter keeps its case.
TEST(PathsTest, CleanResolvesSeparatorsDotsAndRoots) {
    const CleanCase cases[] = {
        {PathStyle::Windows, R"(C:\Users\farm\)", R"(C:\Users\farm)"},
        {PathStyle::Windows, R"(C:\)", R"(C:\)"},
        {PathStyle::Windows, R"(c:\a\\b\.\c\..\d)", R"(c:\a\b\d)"},
        {PathStyle::Windows, R"(C:/mixed/seps\x)", R"(C:\mixed\seps\x)"},
        {PathStyle::Windows, R"(C:\..\x)", R"(C:\x)"},
        {PathStyle::Windows, R"(\\server\share\x\..\y)", R"(\\server\share\y)"},
        {PathStyle::Windows, "", "."},
        {PathStyle::Posix, "/home/farm/", "/home/farm"},
        {PathStyle::Posix, "/", "/"},
        {PathStyle::Posix, "//a//b/./c/../d", "/a/b/d"},
        {PathStyle::Posix, "a/../../b", "../b"},
        {PathStyle::Posix, "/../x", "/x"},
        {PathStyle::Posix, "a\\b", "a\\b"},  // a backslash is an ordinary character here
        {PathStyle::Posix, "", "."},
    };
    for (const CleanCase& c : cases)
        EXPECT_EQ(cleanPath(c.style, QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(PathsTest, JoinSkipsEmptyPartsAndCleans) {
    EXPECT_EQ(joinPath(PathStyle::Windows, {R"(C:\)", ".chia"}), R"(C:\.chia)");
    EXPECT_EQ(joinPath(PathStyle::Windows, {R"(C:\Users\farm\)", "", "log\\debug.log"}),
              R"(C:\Users\farm\log\debug.log)");
    EXPECT_EQ(joinPath(PathStyle::Posix, {"/home/farm/", "", "log/debug.log"}),
              "/home/farm/log/debug.log");
    // With nothing to join the result is empty, not the "." that cleanPath gives for an empty
    // path.
    EXPECT_EQ(joinPath(PathStyle::Posix, {"", ""}), "");
}

// Unlike cleanPath, this turns the drive letter into upper case. Without a file name the result is
// the directory with one separator at its end, so a name can be appended directly; a root, which
// already ends in one, does not get a second.
TEST(PathsTest, FilePathComposesAgainstTheWorkingDirectory) {
    EXPECT_EQ(filePathIn(PathStyle::Windows, R"(c:\farm)", "harvester.db", {"config"}),
              R"(C:\farm\config\harvester.db)");
    // The first value of the base directory.
    EXPECT_EQ(filePathIn(PathStyle::Windows, R"(C:\tools\farm)", ""), R"(C:\tools\farm\)");
    EXPECT_EQ(filePathIn(PathStyle::Windows, R"(c:\tools\farm)", ""), R"(C:\tools\farm\)");
    EXPECT_EQ(filePathIn(PathStyle::Windows, R"(C:\)", "x.db", {"config"}), R"(C:\config\x.db)");
    EXPECT_EQ(filePathIn(PathStyle::Posix, "/srv/farm", "harvester.db", {"config"}),
              "/srv/farm/config/harvester.db");
    EXPECT_EQ(filePathIn(PathStyle::Posix, "/srv/farm", ""), "/srv/farm/");
    EXPECT_EQ(filePathIn(PathStyle::Posix, "/", ""), "/");
}

class PathsHomeTest : public test::TempHomeTest {};

TEST_F(PathsHomeTest, BaseDirectoryStartsAtTheWorkingDirectory) {
    // In the system's own form: backslashes on Windows.
    auto native = [](const QString& p) { return QDir::toNativeSeparators(p); };
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(FilePath(QString()), native(cwd + "/"));
    EXPECT_EQ(FilePath("harvester.db", {"config"}), native(cwd + "/config/harvester.db"));
    // Given without a separator at the end, and returned with one, as code that appends a name to
    // it needs.
    setBaseDirectory(native("/opt/elsewhere"));
    EXPECT_EQ(baseDirectory(), native("/opt/elsewhere/"));
}

TEST_F(PathsHomeTest, MkdirAllCreatesOnlyTheDirectoryPart) {
    // What follows the last separator is taken as a file name and not created. With a separator at
    // the end, as in "a/b/" below, the whole path is made.
    ASSERT_FALSE(MkdirAll(homePath("farm/config/harvester.db")));
    EXPECT_TRUE(QFileInfo(homePath("farm/config")).isDir());
    EXPECT_FALSE(QFileInfo::exists(homePath("farm/config/harvester.db")));

    ASSERT_FALSE(MkdirAll(homePath("a/b/")));
    EXPECT_TRUE(QFileInfo(homePath("a/b")).isDir());

    writeFile("blocker", "x");
    // A file stands where a folder is needed, so nothing can be created below it, and the error
    // has to name it.
    const Error err = MkdirAll(homePath("blocker/sub/file.txt"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().contains("blocker")) << err.text().toStdString();
}

TEST_F(PathsHomeTest, IsNotExistDirOnlyForMissingPaths) {
    writeFile("file.txt", "x");
    EXPECT_TRUE(IsNotExistDir(homePath("missing")));
    EXPECT_FALSE(IsNotExistDir(homePath()));
    EXPECT_FALSE(IsNotExistDir(homePath("file.txt")));
    // Querying below a file fails for another reason than absence.
    EXPECT_FALSE(IsNotExistDir(homePath("file.txt/below")));
}

// An unknown name is recorded as a failure and the record comes back without catalog data, so the
// test goes on to failing comparisons and not to a null pointer.
HarvesterItem recordFor(const QString& name) {
    HarvesterItem item;
    item.Name = name;
    const ForkInfo* fork = findFork(name);
    EXPECT_NE(fork, nullptr) << name.toStdString();
    if (fork) item.applyCatalog(*fork);
    return item;
}

struct ForkPathCase {
    const char* fork;
    const char* exe;
    const char* network;
    const char* keys;
};

// The forks are chosen for where they differ: rose has its own network folder but chia's program
// name and keys folder, ssd keeps its keys inside its own folder, bpxV3 has a program and a folder
// not named after it, and chinilla's network is not "mainnet".
TEST(HarvesterItemPathsTest, WindowsExamples) {
    const PathContext ctx{PathStyle::Windows, R"(C:\tools\farm\)", R"(C:\Users\farm)"};
    const ForkPathCase cases[] = {
        {"chia", R"(C:\tools\farm\blockchain\chia\chia.exe)", R"(C:\Users\farm\.chia\mainnet)",
         R"(C:\Users\farm\.chia_keys)"},
        {"rose", R"(C:\tools\farm\blockchain\rose\chia.exe)", R"(C:\Users\farm\.chiarose\mainnet)",
         R"(C:\Users\farm\.chia_keys)"},
        {"ssd", R"(C:\tools\farm\blockchain\ssd\ssd.exe)", R"(C:\Users\farm\.ssd\mainnet)",
         R"(C:\Users\farm\.ssd\keys)"},
        {"bpxV3", R"(C:\tools\farm\blockchain\bpxV3\bpx.exe)", R"(C:\Users\farm\.bpx\beacon)",
         R"(C:\Users\farm\.bpx\beacon\keys)"},
        {"chinilla", R"(C:\tools\farm\blockchain\chinilla\chinilla.exe)",
         R"(C:\Users\farm\.chinilla\vanillanet)", R"(C:\Users\farm\.chinilla_keys)"},
    };
    for (const ForkPathCase& c : cases) {
        const HarvesterItem item = recordFor(c.fork);
        EXPECT_EQ(item.GetExeFile(ctx), c.exe) << c.fork;
        EXPECT_EQ(item.GetNetworkPath({}, ctx), c.network) << c.fork;
        EXPECT_EQ(item.GetKeysPath(ctx), c.keys) << c.fork;
    }
    const HarvesterItem chia = recordFor("chia");
    // The folders under the base directory end in a separator; the ones under the home directory
    // do not.
    EXPECT_EQ(chia.GetBlockchainPath(ctx), R"(C:\tools\farm\blockchain\)");
    EXPECT_EQ(chia.GetExePath(ctx), R"(C:\tools\farm\blockchain\chia\)");
    EXPECT_EQ(chia.GetSSLPath(ctx), R"(C:\tools\farm\ssl\chia\)");
    EXPECT_EQ(chia.GetNetworkPath({"log", "debug.log"}, ctx),
              R"(C:\Users\farm\.chia\mainnet\log\debug.log)");
    EXPECT_EQ(chia.GetDirPath({}, ctx), R"(C:\Users\farm\.chia)");

    // A home directory with a separator at its end gives the same paths as one without. A drive
    // root keeps its separator, and it must not be doubled in what is joined to it.
    const PathContext trailing{PathStyle::Windows, R"(C:\tools\farm\)", R"(C:\Users\farm\)"};
    EXPECT_EQ(chia.GetDataPath({}, trailing), R"(C:\Users\farm)");
    const PathContext driveRoot{PathStyle::Windows, R"(C:\tools\farm\)", R"(C:\)"};
    EXPECT_EQ(chia.GetNetworkPath({}, driveRoot), R"(C:\.chia\mainnet)");
}

// The same forks with POSIX rules: the folders have the same layout, and the program has no
// ".exe".
TEST(HarvesterItemPathsTest, NativeExamples) {
    const PathContext ctx{PathStyle::Posix, "/tools/farm/", "/home/farm"};
    const ForkPathCase cases[] = {
        {"chia", "/tools/farm/blockchain/chia/chia", "/home/farm/.chia/mainnet",
         "/home/farm/.chia_keys"},
        {"rose", "/tools/farm/blockchain/rose/chia", "/home/farm/.chiarose/mainnet",
         "/home/farm/.chia_keys"},
        {"ssd", "/tools/farm/blockchain/ssd/ssd", "/home/farm/.ssd/mainnet",
         "/home/farm/.ssd/keys"},
        {"bpxV3", "/tools/farm/blockchain/bpxV3/bpx", "/home/farm/.bpx/beacon",
         "/home/farm/.bpx/beacon/keys"},
        {"chinilla", "/tools/farm/blockchain/chinilla/chinilla", "/home/farm/.chinilla/vanillanet",
         "/home/farm/.chinilla_keys"},
    };
    for (const ForkPathCase& c : cases) {
        const HarvesterItem item = recordFor(c.fork);
        EXPECT_EQ(item.GetExeFile(ctx), c.exe) << c.fork;
        EXPECT_EQ(item.GetNetworkPath({}, ctx), c.network) << c.fork;
        EXPECT_EQ(item.GetKeysPath(ctx), c.keys) << c.fork;
    }
    const HarvesterItem chia = recordFor("chia");
    EXPECT_EQ(chia.GetDataPath({}, PathContext{PathStyle::Posix, "/x/", "/home/farm/"}),
              "/home/farm");
    EXPECT_EQ(chia.GetNetworkPath({}, PathContext{PathStyle::Posix, "/x/", "/"}), "/.chia/mainnet");
}

// A message that names a file names it as the system writes paths
// (backslashes on Windows), whatever form Qt handed the path over in.
TEST(PathsTest, MessagesNameFilesAsTheSystemWritesThem) {
    QTemporaryDir dir;
    const QString aFile = dir.path() + "/a-file";  // Qt's own form: forward slashes
    {
        // The block closes the file, so it exists and is no longer open when the cases below use
        // it as if it were a folder.
        QFile f(aFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString missing = dir.path() + "/no/such/config.yaml";
    // The operations run while this table is built, each on a path that must fail: below a plain
    // file, at a missing file, or on a file given as the folder to pack.
    const struct {
        const char* what;
        QString path;
        Error error;
    } cases[] = {
        {"whole file", aFile + "/x", writeFileWhole(aFile + "/x", "data")},
        {"fork config", missing, GetForkConfig(missing).error},
        {"zip pack", aFile, packFolder(aFile, "ca", "password", dir.path() + "/out.zip")},
        {"file hash", missing, sha256File(missing).error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.error);
        EXPECT_TRUE(c.error.text().contains(shownPath(c.path))) << c.error.text().toStdString();
        // Only on Windows do the two forms differ. Elsewhere the path as Qt has it is also the one
        // the message must contain, so this check would contradict the one above.
        if (nativePathStyle() == PathStyle::Windows) {
            EXPECT_FALSE(c.error.text().contains(c.path)) << c.error.text().toStdString();
        }
    }
}

}  // namespace
}  // namespace pw
