// The self-update's steps against a test server on loopback, with small
// scripts standing in for the program (what matters is the files and the
// chain of processes).
#include "update/auto_update.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/test_platform.h"
#include "update/signature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace pw {
namespace {

using namespace std::chrono_literals;

// A program that says it ran, in its working directory. The mark appears
// whole (written, then renamed), so a test that sees it never reads it
// half-written.
const QByteArray kScript = "#!/bin/sh\necho ran > started.part && mv started.part started.txt\n";

class AutoUpdateTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Its programs are shell scripts; the Windows hand-over is tested
        // end to end with the real program (SelfUpdateTest).
        if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        ASSERT_FALSE(Init());
        writeFile("release/plotWarden", kScript);
        auto [key, keyErr] = generateSigningKey(homePath("key.pem"));
        ASSERT_FALSE(keyErr);
        key_ = key;
        sign("plotWarden");
        server_.http.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        server_.http.Get("/update/linux/plotWarden.txt",
                         [this](const httplib::Request&, httplib::Response& res) {
                             std::lock_guard lock(mutex_);
                             res.status = versionStatus_;
                             res.set_content(version_, "text/plain");
                         });
        server_.http.Get("/update/linux/plotWarden.sig",
                         [this](const httplib::Request&, httplib::Response& res) {
                             std::lock_guard lock(mutex_);
                             if (sidecar_.empty()) res.status = 404;
                             res.set_content(sidecar_, "text/plain");
                         });
        server_.http.Get("/update/linux/plotWarden", [this](const httplib::Request& req,
                                                            httplib::Response& res) {
            if (req.method == "HEAD" && stallHead_.load()) std::this_thread::sleep_for(4s);
            std::lock_guard lock(mutex_);
            if (cutAt_ > 0 && req.method != "HEAD") {
                const size_t cut = std::exchange(cutAt_, 0);
                const std::string body = program_;
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [body, cut](size_t offset, size_t, httplib::DataSink& s) {
                                             if (offset >= cut) return false;
                                             s.write(body.data() + offset, cut - offset);
                                             return true;
                                         });
                return;
            }
            test::TestHttpServer::serveBytes(req, res, program_);
        });
        server_.start();
        mirror_ = QStringLiteral("http://127.0.0.1:%1").arg(server_.port());
        QDir().mkpath(homePath("app"));
    }
    // Publishes release/<name> as the program, signed.
    void sign(const QString& name) {
        QFile f(homePath("release/" + name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        auto [sidecar, err] =
            signFile(homePath("release/" + name), "plotWarden", "v4.0.11", homePath("key.pem"));
        ASSERT_FALSE(err);
        std::lock_guard lock(mutex_);
        program_ = f.readAll().toStdString();
        sidecar_ = sidecar.toStdString();
    }
    void offer(const std::string& text, int status = 200) {
        std::lock_guard lock(mutex_);
        version_ = text;
        versionStatus_ = status;
    }
    // The releases here are scripts that stand in for the program: they are
    // not tried as a program would be (the end-to-end test does that).
    AutoUpdate au(const QString& exe = "app/plotWarden") const {
        AutoUpdate a({mirror_}, {key_}, homePath(exe));
        a.tryCopy = nullptr;
        a.beginTrial = nullptr;
        return a;
    }
    QByteArray read(const QString& rel) const {
        QFile f(homePath(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    struct Ended {
        Error error;
        bool done = false;
        bool handedOver = false;
        std::vector<std::pair<int, QString>> progress;
    };
    // Runs Update to its end: a completion, or the hand-over.
    Ended update(const AutoUpdate& a, const QString& version = "v4.0.11") {
        auto ended = std::make_shared<Ended>();
        auto m = std::make_shared<std::mutex>();
        auto cv = std::make_shared<std::condition_variable>();
        const DownloadStart s = a.Update(
            version,
            [=](int p, const QString& t) {
                std::lock_guard lock(*m);
                ended->progress.emplace_back(p, t);
            },
            [=](const Error& e, bool) {
                std::lock_guard lock(*m);
                ended->error = e;
                ended->done = true;
                cv->notify_all();
            },
            [=] {
                std::lock_guard lock(*m);
                ended->handedOver = true;
                ended->done = true;
                cv->notify_all();
            });
        if (s.error) return {s.error, true, false, {}};
        std::unique_lock lock(*m);
        cv->wait_for(lock, 30s, [&] { return ended->done; });
        return *ended;
    }
    static QString setting(const QString& key) { return readConfigItem(key).value; }

    std::mutex mutex_;
    std::string version_ = "v4.0.11", program_, sidecar_;
    int versionStatus_ = 200;
    size_t cutAt_ = 0;
    std::atomic<bool> stallHead_{false};
    QString key_, mirror_;
    test::TestHttpServer server_;  // last: it goes first
};

TEST_F(AutoUpdateTest, VersionTextsOfferAnUpdateOnlyWhenTheyShould) {
    struct Case {
        std::string body;
        int status;
        QString offered;
    };
    const Case cases[] = {
        {"v4.0.10", 200, ""}, {" v4.0.9\n", 200, ""}, {"4.0.11", 200, ""},
        {"", 200, ""},        {"v4.0.11", 404, ""},   {"v4.0.11", 200, "v4.0.11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " " + std::to_string(c.status));
        offer(c.body, c.status);
        writeFile("app/UpdatePlotWarden", "left over");
        QString notified;
        auto [text, err] = au().NeedUpdate([&](const QString& t) { notified = t; });
        EXPECT_FALSE(err) << err.text().toStdString();
        EXPECT_EQ(text, c.offered);
        EXPECT_EQ(notified, c.offered);
        EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));  // deleted first
    }
    // An older release is passed over (and said), unless the user asks for it.
    offer("v4.0.9");
    QString older;
    EXPECT_EQ(au().NeedUpdate(nullptr, nullptr, false, &older).value, "");
    EXPECT_EQ(older, "v4.0.9");
    EXPECT_EQ(au().NeedUpdate(nullptr, nullptr, true, &older).value, "v4.0.9");
    EXPECT_TRUE(au().olderThanRunning("v4.0.9"));
    EXPECT_TRUE(au().olderThanRunning("v3.9.99"));
    EXPECT_FALSE(au().olderThanRunning("v4.0.10"));
    EXPECT_FALSE(au().olderThanRunning("v4.0.100"));
    EXPECT_FALSE(au().olderThanRunning("v4.1"));
    offer("v4.0.11");

    // A network error comes back; with no mirror at all, so does that.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const QString dead = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    EXPECT_TRUE(AutoUpdate({dead}, {key_}, homePath("app/plotWarden")).NeedUpdate(nullptr).error);
    EXPECT_EQ(AutoUpdate({}, {key_}, homePath("app/plotWarden")).NeedUpdate(nullptr).error.text(),
              "No update server is configured");

    // A version that a hand-over has installed already is not offered again.
    ASSERT_FALSE(saveConfigItem("selfUpdateDone", QString("v4.0.11")));
    bool repeated = false;
    auto [again, err] = au().NeedUpdate(nullptr, &repeated);
    EXPECT_FALSE(err);
    EXPECT_TRUE(again.isEmpty());
    EXPECT_TRUE(repeated);

    if (test::canDenyWriting()) {
        QFile::setPermissions(homePath("app"), QFile::ReadOwner | QFile::ExeOwner);
        EXPECT_EQ(au().NeedUpdate(nullptr).error.text(),
                  "installed by the system; update it with the package manager");
        QFile::setPermissions(homePath("app"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

TEST_F(AutoUpdateTest, TheDownloadResumesIsCheckedAndStartsTheUpdaterCopy) {
    // Bigger than a script, so that a cut leaves part of it.
    writeFile("release/plotWarden", kScript + "#" + QByteArray(300000, 'x') + "\n");
    sign("plotWarden");
    cutAt_ = program_.size() * 2 / 5 + 10;
    const Ended cut = update(au());
    EXPECT_TRUE(cut.error);
    EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));

    // Signed by nobody trusted, or not signed: no updater copy, no download left.
    for (const QStringList& keys :
         {QStringList{generateSigningKey(homePath("other.pem")).value}, QStringList{key_}}) {
        if (keys.first() == key_) {
            std::lock_guard lock(mutex_);
            sidecar_.clear();
        }
        const Ended bad = update(AutoUpdate({mirror_}, keys, homePath("app/plotWarden")));
        EXPECT_TRUE(bad.error.text().startsWith("signature check failed"))
            << bad.error.text().toStdString();
        EXPECT_FALSE(bad.handedOver);
        EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));
        EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden.download")));
    }

    // Signed and whole, but no program this machine can run (here a script
    // standing in for one): tried before the hand-over, refused, deleted,
    // and this program runs on.
    {
        sign("plotWarden");
        AutoUpdate tried({mirror_}, {key_}, homePath("app/plotWarden"));
        const Ended refused = update(tried);
        EXPECT_TRUE(refused.error.text().startsWith("the release is not a program"))
            << refused.error.text().toStdString();
        EXPECT_FALSE(refused.handedOver);
        EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));
        EXPECT_EQ(setting("selfUpdatePending"), "");
    }

    // Cut again, then the whole: resumed from where it broke off, checked,
    // made executable and started in this working directory.
    sign("plotWarden");
    cutAt_ = program_.size() * 2 / 5 + 10;
    update(au());
    const Ended good = update(au());
    ASSERT_TRUE(good.handedOver) << good.error.text().toStdString();
    ASSERT_FALSE(good.progress.empty());
    EXPECT_EQ(good.progress.front(), std::make_pair(40, QString("Continue download...")));
    EXPECT_EQ(read("app/UpdatePlotWarden"), QByteArray::fromStdString(program_));
    EXPECT_TRUE(QFileInfo(homePath("app/UpdatePlotWarden")).isExecutable());
    EXPECT_EQ(setting("selfUpdatePending"), "v4.0.11");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!QFile::exists(homePath("started.txt")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read("started.txt"), "ran\n");

    // Cut again, and then the size request fails: the download starts over
    // from its first byte and still ends checked.
    QFile::remove(homePath("app/UpdatePlotWarden"));
    cutAt_ = program_.size() / 2;
    update(au());
    ASSERT_TRUE(QFile::exists(homePath("app/UpdatePlotWarden.download")));
    stallHead_ = true;
    const Ended fresh = update(au());
    ASSERT_TRUE(fresh.handedOver) << fresh.error.text().toStdString();
    EXPECT_EQ(fresh.progress.front(), std::make_pair(-1, QString("Start download...")));
    EXPECT_EQ(read("app/UpdatePlotWarden"), QByteArray::fromStdString(program_));
}

TEST_F(AutoUpdateTest, TheUpdaterCopyReplacesTheProgramAndTheProgramCleansUp) {
    writeFile("app/plotWarden", "OLD PROGRAM");
    writeFile("app/UpdatePlotWarden", kScript);
    QFile::setPermissions(homePath("app/UpdatePlotWarden"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_FALSE(saveConfigItem("selfUpdatePending", QString("v4.0.11")));
    ASSERT_FALSE(
        saveConfigItem("selfUpdatePendingSha256",
                       QString::fromLatin1(sha256File(homePath("app/UpdatePlotWarden")).value)));

    // An ordinary program is no updater: nothing to do there.
    EXPECT_FALSE(au().handOverIfUpdater().value);
    auto [endNow, err] = au("app/UpdatePlotWarden").handOverIfUpdater();
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_TRUE(endNow);
    EXPECT_EQ(read("app/plotWarden"), kScript);
    EXPECT_TRUE(QFileInfo(homePath("app/plotWarden")).isExecutable());
    EXPECT_FALSE(QFile::exists(homePath("app/plotWarden.new")));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!QFile::exists(homePath("started.txt")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read("started.txt"), "ran\n");

    // The new program at its start: the updater copy goes, the version is installed.
    EXPECT_FALSE(au().CheckSoftUpdate());
    EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));
    EXPECT_EQ(setting("selfUpdateDone"), "v4.0.11");
    EXPECT_EQ(setting("selfUpdatePending"), "");

    // A hand-over that could not replace the program: the old program runs
    // and the release is not taken as installed (it is offered again).
    ASSERT_FALSE(saveConfigItem("selfUpdateDone", QString()));
    writeFile("app/plotWarden", "OLD PROGRAM");
    writeFile("app/UpdatePlotWarden", kScript);
    ASSERT_FALSE(saveConfigItem("selfUpdatePending", QString("v4.0.12")));
    ASSERT_FALSE(
        saveConfigItem("selfUpdatePendingSha256",
                       QString::fromLatin1(sha256File(homePath("app/UpdatePlotWarden")).value)));
    EXPECT_FALSE(au().CheckSoftUpdate());
    EXPECT_EQ(setting("selfUpdateDone"), "");
    EXPECT_EQ(setting("selfUpdatePending"), "");

    // A program file that cannot be replaced (here: a folder in its place)
    // leaves the updater to run as it is, after the bounded retries.
    QFile::remove(homePath("app/plotWarden"));
    QDir().mkpath(homePath("app/plotWarden/busy"));
    writeFile("app/UpdatePlotWarden", kScript);
    const auto before = std::chrono::steady_clock::now();
    auto [stays, replaceErr] = au("app/UpdatePlotWarden").handOverIfUpdater(1s);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);  // it kept trying
    EXPECT_TRUE(replaceErr);
    EXPECT_FALSE(stays);
    EXPECT_FALSE(QFile::exists(homePath("app/plotWarden.new")));
}

// A version check while the updater copy is being started (the second
// between its writing and its start) must not delete it.
TEST_F(AutoUpdateTest, AVersionCheckNeverDeletesTheUpdaterCopyBeingStarted) {
    std::atomic<bool> stop{false};
    std::thread checker([&] {
        while (!stop.load()) {
            au().NeedUpdate(nullptr);
            std::this_thread::sleep_for(5ms);
        }
    });
    const Ended ended = update(au());
    stop = true;
    checker.join();
    EXPECT_TRUE(ended.handedOver) << ended.error.text().toStdString();
    EXPECT_FALSE(ended.error) << ended.error.text().toStdString();
}

}  // namespace
}  // namespace pw
