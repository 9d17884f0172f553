// pw-publish as a publisher runs it: real archives, real signatures, a real server.
#include "client/command.h"
#include "i18n/lang.h"
#include "net/unzip.h"
#include "store/harvester_cfg.h"
#include "support/temp_home.h"
#include "support/test_platform.h"
#include "update/chia_update.h"
#include "update/signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

// status stays -1 when the process did not end in time, so it can't pass for one of the exit codes
// the tests expect (0, 1 or 2). The two streams are kept apart because the tests check which of
// them a message went to.
struct Outcome {
    int status = -1;
    QString out, err;
};

// Starts the tool, waits up to 60 s and collects its exit code and both streams; on a timeout the
// default Outcome comes back with empty texts. No working directory is set, so callers pass
// absolute paths from homePath().
Outcome publish(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(PW_PUBLISH_PATH), args);
    Outcome r;
    if (!waitForProcessEnd(p, 60000)) return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Gives each test a home folder with a fresh signing key and a small client folder. The srv folder
// is not made here: the tool or the test itself fills it.
class PublishTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        const Outcome k = publish({"keygen", homePath("key.pem")});
        ASSERT_EQ(k.status, 0) << k.err.toStdString();
        // keygen prints the public key on standard output; the line end must go, since the bare
        // key is what verifySignedFile and ChiaUpdate get in their key lists.
        key_ = k.out.trimmed();
        writeFile("client/flax", "#!/bin/sh\necho flax\n");
        // The execute bit is added to the permissions the file already has. The tests look for it
        // again after packing and unpacking.
        QFile::setPermissions(homePath("client/flax"),
                              QFile::permissions(homePath("client/flax")) | QFile::ExeOwner);
        writeFile("client/lib/base.zip", QByteArray(200000, 'b'));
        // A client's version is the name of a folder that may be empty.
        QDir().mkpath(homePath("client/flax_blockchain-1.2.4.dist-info"));
    }
    // A file that can't be opened reads as empty, just like an empty one. Comparing with known
    // content therefore also proves the file is there, but an empty result does not prove it is
    // missing.
    QByteArray read(const QString& rel) {
        QFile f(homePath(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString key_;
};

TEST_F(PublishTest, AForkPackageUnpacksAndVerifies) {
    const Outcome r = publish({"fork", homePath("srv"), homePath("client"), "--name", "flax",
                               "--version", "1.2.4", "--key", homePath("key.pem")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QString zip = homePath("srv/update/blockchain_list/flax.zip");
    // verifySignedFile returns an error, so false means the signature holds. The bare file name
    // and the version are part of what is checked, not just the archive's bytes.
    EXPECT_FALSE(verifySignedFile(zip, "flax.zip", "1.2.4",
                                  read("srv/update/blockchain_list/flax.zip.sig"), {key_}));
    // With the program's own unpacking and with 7z, under the archive password.
    ASSERT_FALSE(
        DeCompress("flax", zip, homePath("out"), {QString::fromLatin1(kDefaultArchivePassword)}));
    // The first flax is the fork's top folder inside the archive, the second is the script in it.
    EXPECT_EQ(read("out/flax/flax"), "#!/bin/sh\necho flax\n");
    if (test::filesHaveModes()) {
        EXPECT_TRUE(QFileInfo(homePath("out/flax/flax")).isExecutable());
    }
    EXPECT_EQ(read("out/flax/lib/base.zip").size(), 200000);
    // No file inside would bring this folder into being, so it appears after unpacking only if the
    // archive has an entry for the folder itself.
    EXPECT_TRUE(QFileInfo(homePath("out/flax/flax_blockchain-1.2.4.dist-info")).isDir());
    // 7z's t command reads the whole archive and checks it without writing files. The password is
    // joined straight to -p, because 7z takes it as part of the same argument.
    if (test::unixToolsUnreachable().isEmpty()) {
        QProcess z;
        z.start("7z", {"t", QString("-p") + kDefaultArchivePassword, zip});
        ASSERT_TRUE(waitForProcessEnd(z, 60000));
        EXPECT_EQ(z.exitCode(), 0) << z.readAll().toStdString();
    }

    // The version list keeps other forks; a list that is not JSON is refused.
    ASSERT_EQ(publish({"fork", homePath("srv"), homePath("client"), "--name", "chia", "--version",
                       "2.4.4", "--key", homePath("key.pem")})
                  .status,
              0);
    // The second run published only chia, so flax at 1.2.4 can only come from the first run: the
    // tool has to merge its entry into the list already there.
    const QJsonObject list = QJsonDocument::fromJson(read("srv/update/blockchain.txt")).object();
    EXPECT_EQ(list["flax"].toString(), "1.2.4");
    EXPECT_EQ(list["chia"].toString(), "2.4.4");
    writeFile("srv/update/blockchain.txt", "not json");
    const Outcome bad = publish({"fork", homePath("srv"), homePath("client"), "--name", "flax",
                                 "--version", "1.2.5", "--key", homePath("key.pem")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.contains("is not a JSON object"));
    // The refusal must also leave the unreadable list as it was, rather than replace it with a new
    // one that holds flax alone.
    EXPECT_EQ(read("srv/update/blockchain.txt"), "not json");

    // A farm password of its own.
    writeFile("pw.txt", "own-secret\n");
    // The password file ends in a line end, yet the archive has to open with own-secret alone, so
    // the tool must drop the line end when it reads the file. A second root, srv2, keeps this
    // package apart from the one above.
    ASSERT_EQ(publish({"fork", homePath("srv2"), homePath("client"), "--name", "flax", "--version",
                       "1", "--key", homePath("key.pem"), "--password-file", homePath("pw.txt")})
                  .status,
              0);
    EXPECT_FALSE(DeCompress("flax", homePath("srv2/update/blockchain_list/flax.zip"),
                            homePath("own"), {"own-secret"}));
}

// Run from the folder above the client, as a publisher would: the entries
// lie under the fork's own top folder all the same, and a link is said.
TEST_F(PublishTest, ARelativeClientFolderAndItsLinks) {
    // Windows makes links only with a privilege (QFile::link makes a
    // shortcut, a file like any other): there the folder has none.
#ifdef _WIN32
    const bool linked = false;
#else
    // The link sits inside the client folder and points to the script there. The flag is also the
    // expected value further down: the message about a left-out link must come exactly when a link
    // was made.
    const bool linked = QFile::link(homePath("client/flax"), homePath("client/flax-link"));
    ASSERT_TRUE(linked);
#endif
    // publish() sets no working directory, so the process is started by hand here: srv, client and
    // key.pem must be resolved from the home folder.
    QProcess p;
    p.setWorkingDirectory(homePath());
    p.start(QStringLiteral(PW_PUBLISH_PATH),
            {"fork", "srv", "client", "--name", "flax", "--version", "1.2.4", "--key", "key.pem"});
    ASSERT_TRUE(waitForProcessEnd(p, 60000));
    // The text after << is evaluated only when the check fails. On success standard error is still
    // unread, and the next check can search it.
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).contains("left out link flax-link"),
              linked);
    ASSERT_FALSE(DeCompress("", homePath("srv/update/blockchain_list/flax.zip"), homePath("out"),
                            {QString::fromLatin1(kDefaultArchivePassword)}));
    EXPECT_EQ(read("out/flax/flax"), "#!/bin/sh\necho flax\n");
    // The top level must hold the fork's folder and nothing else; an entry stored under client/
    // would show up here as a second name.
    EXPECT_EQ(QDir(homePath("out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"flax"}));
    EXPECT_FALSE(QFileInfo::exists(homePath("out/flax/flax-link")));
}

// A Windows program of one section, made by hand: its headers and the
// section's bytes, or cut short of them.
QByteArray minimalWindowsProgram(bool whole) {
    QByteArray b(0x300, '\0');
    // Writes the lowest bytes of v at the given place, least significant first, as the PE format
    // stores numbers. For example, put(0x84, 0x8664, 2) writes 0x64 at 0x84 and 0x86 at 0x85.
    auto put = [&](int at, quint32 v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b[at + i] = char((v >> (8 * i)) & 0xff);
    };
    b[0] = 'M';
    b[1] = 'Z';
    put(0x3C, 0x80, 4);  // where the PE header is
    b.replace(0x80, 4, QByteArray("PE\0\0", 4));
    put(0x84, 0x8664, 2);  // x86-64
    put(0x86, 1, 2);       // one section
    put(0x94, 0xF0, 2);    // the optional header's size
    // The section table follows the optional header: 0x80 + 24 + 0xF0.
    put(0x188 + 16, 0x100, 4);  // the section's raw size
    put(0x188 + 20, 0x200, 4);  // and place: it ends at 0x300
    // The cut at 0x280 keeps the headers and the whole section table, which ends at 0x188 + 40 =
    // 0x1B0, but only 0x80 of the section's 0x100 bytes. The file is still recognised as a Windows
    // program, and only its length gives it away.
    return whole ? b : b.left(0x280);
}

// A release is published for the system its file is for, whole: the file
// tells which, and a --platform that says otherwise, a script or a file cut
// short is refused before anything is written.
TEST_F(PublishTest, AProgramReleaseIsPublishedForTheSystemItsFileIsFor) {
    // The running test binary serves as a real program for this system, so no sample file has to
    // be shipped with the tests.
    const QString self = QCoreApplication::applicationFilePath();  // this system's program
    QFile own(self);
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    const QByteArray program = own.readAll();
#ifdef _WIN32
    const QString here = "windows", other = "linux";
    const QString hereFile = "srv/update/plotWarden.exe", hereVersion = "srv/update/plotWarden.txt";
#else
    const QString here = "linux", other = "windows";
    const QString hereFile = "srv/update/linux/plotWarden",
                  hereVersion = "srv/update/linux/plotWarden.txt";
#endif
    writeFile("build/plotWarden", program);
    // Half of the file keeps the headers at its front, so the system can still be told and the
    // refusal must be about the length.
    writeFile("build/cut", program.left(program.size() / 2));
    writeFile("build/script", "#!/bin/sh\necho plotWarden\n");
    writeFile("build/win.exe", minimalWindowsProgram(true));
    writeFile("build/wincut.exe", minimalWindowsProgram(false));
    struct Case {
        const char* file;
        QStringList extra;
        int status;
        QString says;
    };
    // The refused cases must stay ahead of the accepted ones: after each refusal the loop checks
    // that the published file does not exist, and that would fail once any case had written it.
    const Case cases[] = {
        {"build/script", {}, 1, "is not a Windows or a Linux program"},
        {"build/cut", {}, 1, "is cut short"},
        {"build/wincut.exe", {}, 1, "is cut short"},
        {"build/plotWarden",
         {"--platform", other},
         1,
         QString("is a %1 program, not a %2 one").arg(here, other)},
        {"build/win.exe", {}, 0, "published plotWarden.exe v4.0.11"},
        {"build/plotWarden", {}, 0, "published plotWarden"},
        {"build/plotWarden", {"--platform", here}, 0, "published plotWarden"},
    };
    for (const Case& c : cases) {
        const Outcome r =
            publish(QStringList{"program", homePath("srv"), homePath(c.file), "--version",
                                "v4.0.11", "--key", homePath("key.pem")} +
                    c.extra);
        EXPECT_EQ(r.status, c.status) << c.file << " " << r.err.toStdString();
        // Success is announced on standard output and a refusal on standard error, so the status
        // expected decides which stream is searched.
        EXPECT_TRUE((c.status == 0 ? r.out : r.err).contains(c.says))
            << c.file << ": " << r.out.toStdString() << r.err.toStdString();
        if (c.status != 0) {
            EXPECT_FALSE(QFileInfo::exists(homePath(hereFile))) << c.file;  // nothing written
        }
    }
    // The win.exe case writes this version file on either system. On Linux the next check reads a
    // second file under linux/, on Windows the same one again.
    EXPECT_EQ(read("srv/update/plotWarden.txt"), "v4.0.11");
    EXPECT_EQ(read(hereVersion), "v4.0.11");
    if (test::filesHaveModes()) {
        EXPECT_TRUE(QFileInfo(homePath("srv/update/linux/plotWarden")).isExecutable());
    }
    // The name that was signed is the bare file name: the linux/ folder is not part of it.
    EXPECT_FALSE(verifySignedFile(homePath(hereFile), QFileInfo(hereFile).fileName(), "v4.0.11",
                                  read(hereFile + ".sig"), {key_}));
    EXPECT_FALSE(verifySignedFile(homePath("srv/update/plotWarden.exe"), "plotWarden.exe",
                                  "v4.0.11", read("srv/update/plotWarden.exe.sig"), {key_}));
}

TEST_F(PublishTest, TheServerServesTheTreeAndNothingElse) {
    writeFile("srv/update/blockchain.txt", "{\"flax\":\"1.2.4\"}");
    // 300000 letters and the 4 bytes of the tail make 300004 bytes, so the tail lies at offsets
    // 300000 to 300003. The range checks below count on these numbers.
    writeFile("srv/update/big.bin", QByteArray(300000, 'q') + "tail");
    // This file lies beside srv, one level above the served root, where a path with .. would lead.
    writeFile("secret.txt", "SECRET");
    QProcess server;
    server.start(QStringLiteral(PW_PUBLISH_PATH), {"serve", homePath("srv"), "--port", "0"});
    ASSERT_TRUE(server.waitForReadyRead(10000));
    const QString line = QString::fromUtf8(server.readLine()).trimmed();
    ASSERT_TRUE(line.startsWith("listening on 127.0.0.1:")) << line.toStdString();
    httplib::Client c("127.0.0.1", line.section(':', -1).toInt());
    auto r = c.Get("/update/blockchain.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"flax\":\"1.2.4\"}");
    r = c.Head("/update/big.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Length"), "300004");
    r = c.Get("/update/big.bin", {{"Range", "bytes=300000-"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "tail");
    // Past the end: 416 with the size (no wrapped length a client could append).
    r = c.Get("/update/big.bin", {{"Range", "bytes=999999999-"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */300004");
    // Several ranges: the first one only, whole and correct.
    r = c.Get("/update/big.bin", {{"Range", "bytes=300000-300001,300002-300003"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "ta");
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 300000-300001/300004");
    // The test puts no such file under srv, yet 200 is expected: the server answers this path by
    // itself.
    r = c.Get("/fieldKeeper.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The paths cover a file that does not exist, a plain .. and a percent-encoded one, and a
    // folder that does exist but must not be listed.
    for (const char* missing :
         {"/update/none.zip", "/../secret.txt", "/update/%2E%2E/../secret.txt", "/update/"}) {
        r = c.Get(missing);
        ASSERT_TRUE(r) << missing;
        EXPECT_EQ(r->status, 404) << missing;
        EXPECT_NE(r->body, "SECRET");
    }
    // The server is asked to end, not killed, because its exit code is checked: it has to shut
    // down by itself within 10 s and report 0.
    ASSERT_TRUE(test::askToEnd(server));
    ASSERT_TRUE(waitForProcessEnd(server, 10000));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST_F(PublishTest, UsageErrorsAndExistingKeys) {
    struct Case {
        QStringList args;
        int status;
        QString says;
    };
    // Status 2 stands for a command line that is wrong in itself, status 1 for a proper one whose
    // work can't be done, such as a key file that already exists (SetUp made it) or a client path
    // that is not a folder.
    const Case cases[] = {
        {{}, 2, "a command is needed"},
        {{"--help"}, 0, ""},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"keygen", homePath("key.pem")}, 1, "key.pem"},
        {{"fork", homePath("srv"), homePath("client"), "--name", "flax"},
         2,
         "fork needs --version"},
        {{"fork", homePath("srv"), homePath("client"), "--name", "../x", "--version", "1", "--key",
          homePath("key.pem")},
         2,
         "bad fork name"},
        {{"fork", homePath("srv"), homePath("nothing"), "--name", "flax", "--version", "1", "--key",
          homePath("key.pem")},
         1,
         "not a folder"},
        {{"program", homePath("srv"), homePath("client/flax"), "--version", "v1", "--key",
          homePath("key.pem"), "--platform", "mac"},
         2,
         "bad platform"},
        {{"program", homePath("srv"), homePath("client/flax"), "--version", "4.0.11", "--key",
          homePath("key.pem")},
         2,
         "a program version is \"v\" and a digit"},
        // Names and versions the program would not take.
        {{"fork", homePath("srv"), homePath("client"), "--name", "flax\nchia", "--version", "1",
          "--key", homePath("key.pem")},
         2,
         "bad fork name"},
        {{"fork", homePath("srv"), homePath("client"), "--name", "flax", "--version", "1.2\nforged",
          "--key", homePath("key.pem")},
         2,
         "bad version"},
        {{"program", homePath("srv"), homePath("client/flax"), "--version", "v4.0.11 beta", "--key",
          homePath("key.pem")},
         2,
         "bad version"},
        {{"serve"}, 2, "serve takes a server root"},
        {{"serve", homePath("srv"), "--colour", "red"}, 2, "unknown option --colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = publish(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    }
    // The help text goes to standard output, which the loop does not search, so it gets a check of
    // its own.
    EXPECT_TRUE(publish({"--help"}).out.contains("usage: pw-publish keygen"));
}

// A fork package from a real update server (pw-publish serve) through the
// program's download, signature check and swap.
class ForkPackageTest : public PublishTest {
  protected:
    // The order matters: the base makes the key and the client folder, the package is built and
    // signed with them, and only then does the server start on the finished tree.
    void SetUp() override {
        PublishTest::SetUp();
        setApplicationName("plotWarden");
        // The tests compare error texts word for word, so the language has to be fixed.
        ChangeLang(kLangEnglish);
        ASSERT_EQ(publish({"fork", homePath("srv"), homePath("client"), "--name", "flax",
                           "--version", "1.2.4", "--key", homePath("key.pem")})
                      .status,
                  0);
        server_.start(QStringLiteral(PW_PUBLISH_PATH), {"serve", homePath("srv"), "--port", "0"});
        ASSERT_TRUE(server_.waitForReadyRead(10000));
        mirror_ = "http://" + QString::fromUtf8(server_.readLine()).trimmed().section(' ', -1);
        // The installed client that an update has to replace. Its text differs from the packaged
        // script, which is how the tests tell the old client from the new one.
        writeFile("packages/flax/flax", "OLD CLIENT");
    }
    void TearDown() override {
        // The server reads from srv in the home folder, so it is ended before the base class tears
        // that home down.
        server_.kill();
        waitForProcessEnd(server_, 5000);
        PublishTest::TearDown();
    }
    struct Ended {
        Error err;
        bool cancelled = false;
        bool done = false;
        int before = 0, after = 0;
    };
    // Runs an update to its end.
    Ended update(const QStringList& keys) {
        // The callbacks hold their own shares of the result and the mutex, so both still exist if
        // a callback comes after the wait below has given up.
        auto ended = std::make_shared<Ended>();
        auto mutex = std::make_shared<std::mutex>();
        ChiaUpdate cu({mirror_}, keys, QString::fromLatin1(kDefaultArchivePassword));
        const DownloadStart start = cu.Update(
            homePath("packages") + "/", "flax", "1.2.4", nullptr, [=] { ++ended->before; },
            [=] { ++ended->after; },
            [=](const Error& e, bool c) {
                std::lock_guard lock(*mutex);
                ended->err = e;
                ended->cancelled = c;
                ended->done = true;
            });
        // An update that fails to start reports its error here, and there is no point in waiting
        // for the end callback.
        if (start.error) {
            ended->err = start.error;
            return *ended;
        }
        // Polls for at most 600 x 50 ms = 30 s. The inner braces release the lock before the
        // sleep; otherwise the end callback would have to wait for it. After a timeout done is
        // still false.
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard lock(*mutex);
                if (ended->done) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return *ended;
    }
    QProcess server_;
    QString mirror_;
};

TEST_F(ForkPackageTest, ASignedPackageReplacesTheClientWhole) {
    const Ended e = update({key_});
    ASSERT_FALSE(e.err) << e.err.text().toStdString();
    // The callback before the swap and the one after it must each run exactly once, since a caller
    // stops and restarts the harvester in them.
    EXPECT_EQ(e.before, 1);
    EXPECT_EQ(e.after, 1);
    EXPECT_EQ(read("packages/flax/flax"), "#!/bin/sh\necho flax\n");
    if (test::filesHaveModes()) {
        EXPECT_TRUE(QFileInfo(homePath("packages/flax/flax")).isExecutable());
    }
    EXPECT_EQ(read("packages/flax/lib/base.zip").size(), 200000);
    // Nothing left beside it but the old client, kept until the new one has
    // proved itself (its caller drops it, or rolls back to it).
    EXPECT_EQ(QDir(homePath("packages")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"flax", "flax.old"}));
}

TEST_F(ForkPackageTest, WhatIsNotProperlySignedChangesNothing) {
    auto [otherKey, e0] = generateSigningKey(homePath("other.pem"));
    ASSERT_FALSE(e0);
    const QString sig = "srv/update/blockchain_list/flax.zip.sig";
    // Kept because the cases remove or overwrite the sidecar; the end of each round puts this one
    // back.
    const QByteArray goodSig = read(sig);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QStringList keys;
        QString says;
    };
    // The cases share one server tree, and only the sidecar is restored between them. The case
    // that damages the archive must therefore stay last, or the later ones would meet the damaged
    // file.
    const Case cases[] = {
        {"a key not trusted", [] {}, {otherKey}, "not signed by a trusted key"},
        {"no sidecar",
         [&] { QFile::remove(homePath(sig)); },
         {key_},
         "the signature file is missing on the server"},
        {"an older release, signed as what it is",
         [&] {
             // The archive is unchanged and the signature is genuine; only the version in it,
             // 1.2.3, differs from the 1.2.4 that update() asks for.
             auto [sidecar, err] = signFile(homePath("srv/update/blockchain_list/flax.zip"),
                                            "flax.zip", "1.2.3", homePath("key.pem"));
             ASSERT_FALSE(err);
             writeFile(sig, sidecar);
         },
         {key_},
         "signed as version 1.2.3, offered as 1.2.4"},
        {"a sidecar for another file",
         [&] {
             // replace() changes the array in place, so a copy is edited and goodSig stays intact.
             // The sidecar is not signed again, yet the expected message is about the file name:
             // that mismatch is reported ahead of the broken signature.
             QByteArray other = goodSig;
             writeFile(sig, other.replace("file: flax.zip", "file: chia.zip"));
         },
         {key_},
         "signed for another file"},
        {"a damaged archive, signed",
         [&] {
             QByteArray zip = read("srv/update/blockchain_list/flax.zip");
             // XOR with a nonzero value always changes the byte; 0x00 would become 0x55, for
             // instance. The archive is signed after the change, so the signature check passes and
             // the error has to come from unpacking.
             zip[zip.size() / 2] = char(zip[zip.size() / 2] ^ 0x55);
             writeFile("srv/update/blockchain_list/flax.zip", zip);
             auto [sidecar, err] = signFile(homePath("srv/update/blockchain_list/flax.zip"),
                                            "flax.zip", "1.2.4", homePath("key.pem"));
             ASSERT_FALSE(err);
             writeFile(sig, sidecar);
         },
         {key_},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const Ended e = update(c.keys);
        ASSERT_TRUE(e.err);
        // A case without a text only requires that some error comes back.
        if (!c.says.isEmpty()) {
            EXPECT_EQ(e.err.text(), "signature check failed: " + c.says);
        }
        EXPECT_EQ(e.after, 0);
        // Nothing is stopped for a file that is not trusted, nor for one
        // that does not unpack (unpacking comes before the stop).
        EXPECT_EQ(e.before, 0);
        // The old client byte for byte, and no download left to resume.
        EXPECT_EQ(read("packages/flax/flax"), "OLD CLIENT");
        // Neither the downloaded archive nor the folder for the unpacked client may stay behind
        // after a failure.
        EXPECT_FALSE(QFile::exists(homePath("packages/flax.zip.download")));
        EXPECT_FALSE(QFile::exists(homePath("packages/flax.new")));
        writeFile(sig, goodSig);
    }
}

}  // namespace
}  // namespace pw
