/*
 * Runs small HTTP servers on the local machine as update mirrors and checks the client side
 * against them: timing the mirrors and choosing one, fetching the version list, and asking for a
 * package's size. A Mirror sets how slow its probe is and what list it serves, while deadMirror
 * gives an address that refuses connections. The remaining tests need no server: they check which
 * texts count as versions or names, how versions are ordered, and which mirror addresses are taken
 * from the settings.
 */
#include "update/mirrors.h"
#include "catalog/fork_catalog.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "update/version_text.h"

#include <QElapsedTimer>
#include <QTcpServer>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

// A mirror whose probe takes `delayMs`; it also serves a version list and a package.
class Mirror {
  public:
    // The delay applies to the probe file alone; the list and the package are answered at once.
    // The handlers capture their values by copy because they run after this constructor has
    // returned.
    explicit Mirror(int delayMs, int listStatus = 200, std::string list = "{}") {
        // HEAD goes to the GET handlers, which send no body for it.
        server.http.Get("/fieldKeeper.txt",
                        [delayMs](const httplib::Request&, httplib::Response& res) {
                            // The sleep comes before the answer, so delayMs is a lower bound for
                            // the ping time a probe can measure.
                            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                            res.set_content("ok", "text/plain");
                        });
        server.http.Get("/update/blockchain.txt",
                        [listStatus, list](const httplib::Request&, httplib::Response& res) {
                            res.status = listStatus;
                            res.set_content(list, "text/plain");
                        });
        server.http.Get("/update/blockchain_list/flax.zip",
                        [](const httplib::Request&, httplib::Response& res) {
                            // The body's length is what matters: 123456 bytes is the size the HEAD
                            // request is expected to report later.
                            res.set_content(std::string(123456, 'z'), "application/zip");
                        });
        // The server starts after its routes are in place, so no request can arrive before they
        // are known.
        server.start();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    test::TestHttpServer server;
};

// A base URL where nothing listens.
QString deadMirror() {
    // Listening without a port number lets the system pick a free one. The number has to be read
    // before close(), since a closed server reports port 0.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    const int port = s.serverPort();
    s.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

class MirrorsTest : public test::TempHomeTest {
  protected:
    // The base class prepares its temporary home first. English is set because the tests compare
    // error messages word for word.
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
    }
};

TEST_F(MirrorsTest, AFailedProbeCountsSixtyMilliseconds) {
    // The quick mirror answers well within the 60 ms a failure counts, so a
    // busy machine (a loaded test run) cannot push it behind the failed one.
    Mirror slow(120), quick(10);
    const QString dead = deadMirror();
    QElapsedTimer wall;
    wall.start();
    // The mirrors are passed in an order that differs from the expected one, so the checks below
    // can tell a sorted result from the input order. By time they come out as 10 for quick, 60 for
    // the failed one and 120 for slow.
    const auto probes = probeMirrors({slow.url(), dead, quick.url()});
    // One probe at a time, under one lock: their times add up.
    EXPECT_GE(wall.elapsed(), 130);
    // ASSERT stops the test here if the size is wrong, before the indexes below would read past
    // the end.
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].url, quick.url());
    EXPECT_GE(probes[0].pingTime, 10);
    EXPECT_EQ(probes[1].url, dead);
    EXPECT_EQ(probes[1].pingTime, kFailedProbeMs);
    EXPECT_EQ(probes[2].url, slow.url());
    EXPECT_GE(probes[2].pingTime, 120);
    // chooseMirror is given the list afresh, and its value must be the first entry of the sorted
    // probes.
    EXPECT_EQ(chooseMirror({slow.url(), dead, quick.url()}).value, quick.url());

    // All failing: the first to finish is taken, and the request says why it failed.
    const QStringList deadOnly = {deadMirror(), deadMirror(), deadMirror()};
    const auto all = probeMirrors(deadOnly);
    for (const auto& p : all)
        EXPECT_EQ(p.pingTime, kFailedProbeMs);
    auto [text, err] = GetNewVersion(deadOnly);
    EXPECT_TRUE(err);
    EXPECT_TRUE(text.isEmpty());
    // It names the server it could not reach.
    EXPECT_TRUE(err.text().startsWith("server can't connect (update server 127.0.0.1:"))
        << err.text().toStdString();
    // None configured: every operation says so at once.
    EXPECT_EQ(GetNewVersion({}).error.text(), "No update server is configured");
    EXPECT_EQ(GetHeader({}, "flax").error.text(), "No update server is configured");
}

TEST_F(MirrorsTest, TheVersionListAndAPackagesSize) {
    // The body starts with a space and holds one entry for each case: good texts, bare numbers, an
    // unknown fork, an empty version, a version with a quote in it, and chia twice, the second
    // time with a line break in the value.
    Mirror good(0, 200,
                " {\"flax\": \"1.2.4\", \"chia\": 2.4, \"nosuchfork\": \"9\", \"sit\": \"\", "
                "\"chives\": 1.10, \"ssd\": \"a \\\" 2.5\", \"hddcoin\": 3, "
                "\"chia\": \"2.4.4\\n12-31 00:00:00 forged line\", \"nchain\": \"1.0.0rc2\"} \n");
    auto [text, err] = GetNewVersion({good.url()});
    ASSERT_FALSE(err);
    // The served body begins with a space but the returned text begins with the brace, so
    // GetNewVersion has trimmed it.
    EXPECT_TRUE(text.startsWith("{\"flax\""));
    EXPECT_TRUE(good.server.requests().last().contains("/update/blockchain.txt?num="));
    const auto known = [](const QString& n) { return findFork(n) != nullptr; };
    // Numbers keep the text they were written with (1.10 is not 1.1); what
    // is no version text (the list is not signed) offers nothing.
    const std::map<QString, QString> want = {
        {"flax", "1.2.4"}, {"chives", "1.10"}, {"hddcoin", "3"}, {"nchain", "1.0.0rc2"}};
    // Four of the entries remain. chia is missing altogether: its second value has a line break,
    // and the plain 2.4 given first is not used in its place.
    EXPECT_EQ(readVersionList(text, known), want);
    // Text that is not a JSON object, whether empty, an array, broken or a lone string, gives an
    // empty map.
    for (const char* body : {"", "[1,2]", "not json", "\"flax\""})
        EXPECT_TRUE(readVersionList(body, known).empty()) << body;

    // A 404 is an answer, not a connection failure, so there is no error and the text is empty
    // instead of "gone". A caller must therefore treat an empty text as no list.
    Mirror missing(0, 404, "gone");
    auto [none, err404] = GetNewVersion({missing.url()});
    EXPECT_FALSE(err404);
    EXPECT_EQ(none, "");

    auto [size, headErr] = GetHeader({good.url()}, "flax");
    ASSERT_FALSE(headErr);
    EXPECT_DOUBLE_EQ(size, 123456.0);
    EXPECT_TRUE(GetHeader({deadMirror()}, "flax").error);
}

TEST(VersionTextTest, WhatAVersionIsAndHowTwoCompare) {
    // Letters, digits, points and the signs + - _ ~ may appear, and the first character is a
    // letter or digit in all of these.
    for (const char* ok :
         {"2.4.4", "1.8.2rc1", "v4.0.11", "3", "1.0.0+local.1", "0_9-b", "2.0~beta1"})
        EXPECT_TRUE(isVersionText(QString::fromLatin1(ok))) << ok;
    // Spaces, line breaks, quotes, slashes and escape characters are refused, and so is a sign or
    // point at the start. The long row has 65 digits and is refused for its length alone.
    for (const char* bad :
         {"", " 2.4", "2.4 ", "2.4\n", "a \" 2.5", ".1", "-1", "2/4", "2..\\4",
          "12345678901234567890123456789012345678901234567890123456789012345", "2.4\x1b[31m"})
        EXPECT_FALSE(isVersionText(QString::fromLatin1(bad))) << bad;
    // U+2028 is a line separator outside Latin-1, so this text has to be built from UTF-8 instead
    // of joining the list above.
    EXPECT_FALSE(isVersionText(QString::fromUtf8("2.4\u2028")));
    // A program version is stricter: a small v must come first and a digit after it.
    EXPECT_TRUE(isProgramVersionText("v4.0.11"));
    for (const char* bad : {"4.0.11", "v", "vx.1", "V4.0.11", "v4.0.11\r"})
        EXPECT_FALSE(isProgramVersionText(QString::fromLatin1(bad))) << bad;
    // Fork names allow fewer signs than versions, without + and ~. The package path contains the
    // name, as in blockchain_list/flax.zip, so a slash or leading points would lead to another
    // path.
    EXPECT_TRUE(isForkNameText("flax"));
    EXPECT_TRUE(isForkNameText("chia-2"));
    for (const char* bad : {"", "../x", "a/b", "a\\b", ".flax", "fl ax", "flax\n", "a+b", "a~b"})
        EXPECT_FALSE(isForkNameText(QString::fromLatin1(bad))) << bad;

    struct Order {
        const char* older;
        const char* newer;
    };
    // Parts are compared as numbers, so 2.4.10 is newer than 2.4.4 and rc10 newer than rc9, where
    // comparing text would say the opposite. A beta comes before a release candidate, and both
    // come before the release itself.
    for (const Order& o :
         {Order{"1.0.0", "2.4.4"}, Order{"2.4.4", "2.4.10"}, Order{"2.4", "2.4.1"},
          Order{"1.8.2rc1", "1.8.2"}, Order{"1.8.2b3", "1.8.2rc1"}, Order{"1.8.2rc9", "1.8.2rc10"},
          Order{"v4.0.9", "v4.0.10"}, Order{"1.9", "1.10"}}) {
        // Both directions are checked, so swapping the arguments must also swap the sign.
        EXPECT_LT(compareVersions(o.older, o.newer), 0) << o.older << " " << o.newer;
        EXPECT_GT(compareVersions(o.newer, o.older), 0) << o.newer << " " << o.older;
    }
    // Missing parts count as 0, and a leading v does not matter.
    EXPECT_EQ(compareVersions("2.4", "2.4.0"), 0);
    EXPECT_EQ(compareVersions("v4.0.10", "4.0.10"), 0);
}

TEST_F(MirrorsTest, MirrorsComeFromTheSettings) {
    ASSERT_FALSE(Init());
    // In a fresh home no mirrors are set, and the result is an empty list, not an error.
    EXPECT_EQ(updateMirrors(), QStringList());
    ASSERT_FALSE(saveConfigItem(
        "mirrors", QString("[\"http://a.example:26699\", \"http://b.example:26699/\", "
                           "\"ftp://c.example\", 5, \"https://d.example:26699\", "
                           "\"http://e.example:26699\", \"http://f.example:26699\"]")));
    // The address ending in a slash, the ftp address and the number 5 are dropped. Of the four
    // that remain the first three are kept in their order, so f.example is left out although its
    // form is good.
    EXPECT_EQ(updateMirrors(), QStringList({"http://a.example:26699", "https://d.example:26699",
                                            "http://e.example:26699"}));
}

}  // namespace
}  // namespace pw
