// pw-ca-service as a farmer runs it: a real process on loopback over a data directory.
#include "client/command.h"
#include "common/paths.h"
#include "net/unzip.h"
#include "platform/platform.h"
#include "store/harvester_cfg.h"
#include "support/ca_service_process.h"
#include "support/temp_home.h"
#include "support/test_platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <httplib.h>

#include <iostream>

#include <gtest/gtest.h>

namespace pw {
namespace {

class CaServiceTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // chia has a CA folder (with a nested file and a link that leads out);
        // flax has a data folder but no CA.
        writeFile("data/.chia/mainnet/config/ssl/ca/private_ca.crt", "CRT");
        writeFile("data/.chia/mainnet/config/ssl/ca/private_ca.key", "KEY");
        writeFile("data/.chia/mainnet/config/ssl/ca/extra/chia_ca.crt", "EXTRA");
        writeFile("data/secret.txt", "SECRET");
#ifndef Q_OS_WIN  // there a "link" is a shortcut, a file of its own
        QFile::link(homePath("data/secret.txt"),
                    homePath("data/.chia/mainnet/config/ssl/ca/outside.txt"));
#endif
        QDir(homePath()).mkpath("data/.flax/mainnet/config");
    }

    httplib::Result get(int port, const std::string& target, const char* host = "127.0.0.1") {
        httplib::Client client(host, port);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        return client.Get(target);
    }

    // Every file below `dir`, by relative path, with its content.
    static std::map<QString, QByteArray> files(const QString& dir) {
        std::map<QString, QByteArray> out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            out[QDir(dir).relativeFilePath(f.fileName())] = f.readAll();
        }
        return out;
    }

    test::CaServiceProcess service_;
};

TEST_F(CaServiceTest, ServesAForksCaFolderAndNothingElse) {
    ASSERT_TRUE(service_.start({"--data-dir", homePath("data")}))
        << service_.output().toStdString();
    const int port = service_.port();

    auto res = get(port, "/ssl?name=chia");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    writeFile("got/_ca.zip", QByteArray::fromStdString(res->body));
    const Error err = DeCompress("ca", homePath("got/_ca.zip"), homePath("got"),
                                 {QString::fromLatin1(kDefaultArchivePassword)}, kCaUnpackLimits);
    ASSERT_FALSE(err) << err.text().toStdString();
    // The same files, and not the linked one that lies outside the CA folder.
    const std::map<QString, QByteArray> want = {
        {"private_ca.crt", "CRT"}, {"private_ca.key", "KEY"}, {"extra/chia_ca.crt", "EXTRA"}};
    EXPECT_EQ(files(homePath("got/ca")), want);
    // The farm's private key is the harvester user's only, as it was the farmer's.
    if (test::ownerOnlyUncheckable().isEmpty()) {
        EXPECT_TRUE(test::ownerOnly(homePath("got/ca/private_ca.key")));
        EXPECT_FALSE(test::ownerOnly(homePath("got/ca/private_ca.crt")));
    }
    // Without the password the archive is unreadable.
    EXPECT_TRUE(DeCompress("ca", homePath("got/_ca.zip"), homePath("nopass"), {"wrong"}));

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/ssl?name=nosuchfork", 400, "unknown fork\n"},
        {"/ssl?name=../../data", 400, "unknown fork\n"},
        {"/ssl?name=chia/../../secret.txt", 400, "unknown fork\n"},
        {"/ssl?name=%2Fetc%2Fpasswd", 400, "unknown fork\n"},
        {"/ssl", 400, "missing fork name\n"},
        {"/ssl?name=chia&name=flax", 400, "missing fork name\n"},
        {"/ssl?name=flax", 400, "no CA folder for flax\n"},
        {"/ssl?name=chives", 400, "no CA folder for chives\n"},
        {"/other", 404, ""},
        {"/ssl?name=chia&remove=1", 200, "removed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(port, c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    // After a drop the folder is packed again, as it is now.
    writeFile("data/.chia/mainnet/config/ssl/ca/private_ca.crt", "NEW");
    res = get(port, "/ssl?name=chia");
    ASSERT_TRUE(res);
    writeFile("again/_ca.zip", QByteArray::fromStdString(res->body));
    ASSERT_FALSE(DeCompress("ca", homePath("again/_ca.zip"), homePath("again"),
                            {QString::fromLatin1(kDefaultArchivePassword)}, kCaUnpackLimits));
    EXPECT_EQ(files(homePath("again/ca"))["private_ca.crt"], "NEW");

    // One line per request, the request's text escaped.
    EXPECT_EQ(service_.stop(), 0);
    const QStringList lines = service_.output().split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.filter(" GET ").size(), 12);
    EXPECT_TRUE(lines.last().startsWith("stopped"));
}

// A data directory named outside the system's code page (on Windows the
// narrow command line cannot carry it) is served all the same.
TEST_F(CaServiceTest, ADataDirectoryOfAnyNameIsServed) {
    const QString dir = QString::fromUtf8("农场-ферма");
    writeFile(dir + "/.chia/mainnet/config/ssl/ca/private_ca.crt", "CRT");
    ASSERT_TRUE(service_.start({"--data-dir", homePath(dir)})) << service_.output().toStdString();
    auto res = get(service_.port(), "/ssl?name=chia");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(CaServiceTest, AnAddressOutsideTheAllowListIsRefused) {
    // A loopback client comes from 127.0.0.1, which this allow list leaves out.
    ASSERT_TRUE(service_.start(
        {"--data-dir", homePath("data"), "--bind", "127.0.0.2", "--allow", "127.0.0.2/32"}))
        << service_.output().toStdString();
    auto res = get(service_.port(), "/ssl?name=chia", "127.0.0.2");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "forbidden\n");
    service_.stop();

    // Allowed by a range, with a password of the farm's own.
    writeFile("pw.txt", "farm-secret\n");
    test::CaServiceProcess other;
    ASSERT_TRUE(other.start({"--data-dir", homePath("data"), "--bind", "127.0.0.2", "--allow",
                             "127.0.0.0/30", "--password-file", homePath("pw.txt")}));
    res = get(other.port(), "/ssl?name=chia", "127.0.0.2");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    writeFile("own/_ca.zip", QByteArray::fromStdString(res->body));
    EXPECT_FALSE(DeCompress("ca", homePath("own/_ca.zip"), homePath("own"), {"farm-secret"},
                            kCaUnpackLimits));
}

TEST_F(CaServiceTest, UsageErrorsAndExitStatus) {
    struct Case {
        QStringList args;
        int status;
        QString says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: pw-ca-service"},
        {{"--port", "70000"}, 2, "bad port: 70000"},
        {{"--port", "x1"}, 2, "bad port: x1"},
        {{"--allow", "10.0.0.0/33"}, 2, "bad address range: 10.0.0.0/33"},
        {{"--allow", "example.com"}, 2, "bad address range"},
        {{"--frobnicate", "1"}, 2, "unknown option --frobnicate"},
        {{"--port"}, 2, "missing value after --port"},
        {{"--data-dir", homePath("nowhere")}, 1, "does not exist"},
        {{"--password-file", homePath("nowhere")}, 1, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(test::CaServiceProcess::path(), c.args);
        ASSERT_TRUE(waitForProcessEnd(p, 10000));
        EXPECT_EQ(p.exitCode(), c.status);
        EXPECT_TRUE(QString::fromUtf8(p.readAll()).contains(c.says));
    }
    // A port in use: it says so and ends with 1.
    ASSERT_TRUE(service_.start({"--data-dir", homePath("data")}));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(test::CaServiceProcess::path(), {"--data-dir", homePath("data"), "--bind", "127.0.0.1",
                                             "--port", QString::number(service_.port())});
    ASSERT_TRUE(waitForProcessEnd(p, 10000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(p.readAll()).contains("cannot listen"));
}

// What a farmer's service says and keeps to itself: a folder it cannot serve
// is a 400 without the farmer's paths (they go to its log), both address
// families are served, and a password anyone can read is warned about.
TEST_F(CaServiceTest, NoPathsToClientsBothFamiliesAndPasswordWarnings) {
    QDir(homePath()).mkpath("data/.flax/mainnet/config/ssl/ca");  // an empty CA folder
    ASSERT_TRUE(service_.start({"--data-dir", homePath("data"), "--bind", "::"}))
        << service_.output().toStdString();
    EXPECT_TRUE(service_.output().contains("warning: no --password-file"));
    auto res = get(service_.port(), "/ssl?name=flax");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "CA folder of flax cannot be served\n");
    // Over IPv6 loopback too.
    auto six = get(service_.port(), "/ssl?name=chia", "::1");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->status, 200);
    EXPECT_EQ(service_.stop(), 0);
    const QString log = service_.output();
    EXPECT_TRUE(log.contains("/ssl?name=flax 400")) << log.toStdString();
    EXPECT_TRUE(log.contains(shownPath(homePath("data")))) << log.toStdString();

    // A password file others may read is warned about (on Windows, one that
    // keeps the list of the folder above, which lets more than its user in).
    writeFile("pw.txt", "farm-secret\n");
    QFile::setPermissions(homePath("pw.txt"), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ReadGroup | QFile::ReadOther);
    test::CaServiceProcess open;
    ASSERT_TRUE(
        open.start({"--data-dir", homePath("data"), "--password-file", homePath("pw.txt")}));
    open.stop();
    ASSERT_FALSE(platform::restrictToOwner(homePath("pw.txt")));
    test::CaServiceProcess kept;
    ASSERT_TRUE(
        kept.start({"--data-dir", homePath("data"), "--password-file", homePath("pw.txt")}));
    kept.stop();
    if (const QString why = test::ownerOnlyUncheckable(); !why.isEmpty()) {
        std::cout << "who may read the password file is not checked here: " << why.toStdString()
                  << "\n";
        return;
    }
    EXPECT_TRUE(open.output().contains("can be read by other users"))
        << open.output().toStdString();
    EXPECT_FALSE(kept.output().contains("warning")) << kept.output().toStdString();
}

}  // namespace
}  // namespace pw
