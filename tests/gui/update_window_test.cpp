// The self-update window against a test server: its texts, its progress, one
// download at a time, and a release whose signature does not match.
#include "update_window/update_window.h"
#include "main_window_fixture.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "ui_form_update.h"
#include "update/mirrors.h"
#include "update/signature.h"

#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>

#include <atomic>

#include <thread>

namespace pw::gui {
namespace {

class UpdateWindowTest : public MainWindowTest {};

// Where the update server keeps this system's release, and its file name.
#ifdef _WIN32
const std::string kReleaseDir = "/update/";
const char* const kReleaseName = "plotWarden.exe";
#else
const std::string kReleaseDir = "/update/linux/";
const char* const kReleaseName = "plotWarden";
#endif

// An update server offering v4.0.11: `release` served slowly (`pauseMs`
// between pieces), with `sidecar` beside it (none when empty).
void serveRelease(test::TestHttpServer& srv, const std::string& release, int pauseMs,
                  std::atomic<int>* gets, const std::string& sidecar) {
    srv.http.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    srv.http.Get(kReleaseDir + "plotWarden.txt",
                 [](const httplib::Request&, httplib::Response& res) {
                     res.set_content("v4.0.11\n", "text/plain");
                 });
    srv.http.Get(kReleaseDir + kReleaseName + ".sig",
                 [sidecar](const httplib::Request&, httplib::Response& res) {
                     if (sidecar.empty()) res.status = 404;
                     res.set_content(sidecar, "text/plain");
                 });
    srv.http.Get(kReleaseDir + kReleaseName, [&release, pauseMs, gets](const httplib::Request& req,
                                                                       httplib::Response& res) {
        res.set_header("Content-Length", std::to_string(release.size()));
        if (req.method == "HEAD") return;
        if (gets) ++*gets;
        res.set_content_provider(
            release.size(), "application/octet-stream",
            [&release, pauseMs](size_t offset, size_t length, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                return sink.write(release.data() + offset, std::min<size_t>(length, 65536));
            });
    });
}

TEST_F(UpdateWindowTest, TextsProgressOneDownloadAndABadRelease) {
    // A release of 2 MiB served slowly, with a sidecar for other bytes.
    const std::string release(2 << 20, 'r');
    writeFile("other", "not the release");
    auto [key, keyErr] = generateSigningKey(homePath("key.pem"));
    ASSERT_FALSE(keyErr);
    auto [sidecar, sigErr] =
        signFile(homePath("other"), kReleaseName, "v4.0.11", homePath("key.pem"));
    ASSERT_FALSE(sigErr);
    std::atomic<int> gets{0};
    test::TestHttpServer srv;
    serveRelease(srv, release, 40, &gets, sidecar.toStdString());
    srv.start();
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + srv.url("") + "\"]"));
    ASSERT_FALSE(saveConfigItem("updateKeys", "[\"" + key + "\"]"));
    QDir().mkpath(homePath("app"));

    TFormUpdate w(nullptr);
    w.autoUpdate = [this] {
        return AutoUpdate(updateMirrors(), trustedUpdateKeys(), homePath("app/plotWarden"));
    };
    bool handedOver = false;
    w.handOver = [&] { handedOver = true; };

    Result<QString> found;
    std::atomic<bool> checked{false};
    std::thread check([&] {
        found = w.needUpdate();
        checked = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.load(); }, 20000));
    check.join();
    ASSERT_FALSE(found.error) << found.error.text().toStdString();
    EXPECT_EQ(found.value, "v4.0.11");
    EXPECT_EQ(w.ui->LabelNewVersion->text(), "v4.0.11");
    EXPECT_EQ(w.ui->LabelCurrVersion->text(), "current version:v4.0.10");

    std::atomic<bool> first{false};
    std::thread download([&] {
        w.goUpdate();
        first = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isVisible() && w.downloading(); }, 20000));
    EXPECT_EQ(w.windowTitle(), ApplicationTitle() + "Update");
    EXPECT_EQ(w.ui->LabelTitleNewVersion->text(), "New:");
    // A second start while it runs does nothing.
    std::thread again([&] { w.goUpdate(); });
    again.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->ProgressBarUpdate->value() > 0; }, 20000));
    EXPECT_TRUE(w.ui->LabelUpdateTip->text().contains("%"))
        << w.ui->LabelUpdateTip->text().toStdString();
    screenshot(&w, "self_update_en");

    // The release does not match its signature: the error, the window gone,
    // nothing to run, and this program goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.downloading(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.load(); }, 5000));
    download.join();
    EXPECT_EQ(gets.load(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers_->asked.isEmpty(); }, 5000));
    EXPECT_TRUE(answers_->asked.last().startsWith(" error:signature check failed"))
        << answers_->asked.last().toStdString();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(handedOver);
    EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));
    EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden.download")));

    ChangeLang(kLangChinese);
    w.show();
    EXPECT_EQ(w.ui->LabelTitleNewVersion->text(), QString::fromUtf8("新版本："));
    screenshot(&w, "self_update_zh");
}

// The automatic check at start and every half hour: a failure is a line in
// the log box, never a dialog that the start-up task would wait for; and a
// window closed with a download in flight ends at once.
TEST_F(UpdateWindowTest, AutomaticUpdatesNeverWaitForAPersonAndEndWithTheProgram) {
    const std::string release(8 << 20, 'r');
    test::TestHttpServer srv;
    serveRelease(srv, release, 50, nullptr, {});
    srv.start();
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + srv.url("") + "\"]"));
    QDir().mkpath(homePath("app"));
    QStringList logged;
    auto make = [&] {
        auto w = std::make_unique<TFormUpdate>(nullptr);
        w->autoUpdate = [this] {
            return AutoUpdate(updateMirrors(), trustedUpdateKeys(), homePath("app/plotWarden"));
        };
        w->log = [&](const QString& text) { logged << text; };
        return w;
    };

    // No trusted key: said in the log box before any download, no dialog.
    auto w = make();
    std::atomic<bool> done{false};
    std::thread check([&] {
        w->checkUpdate();
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
    check.join();
    QTest::qWait(100);
    EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_EQ(logged.last(),
              "signature check failed: no trusted publisher key is set (setting updateKeys)");

    // A download under way when the window goes (the program ends): cancelled, at once.
    // Started while a modal window is open (the settings window's Check), it
    // comes above that window.
    auto [key, keyErr] = generateSigningKey(homePath("key.pem"));
    ASSERT_FALSE(keyErr);
    ASSERT_FALSE(saveConfigItem("updateKeys", "[\"" + key + "\"]"));
    QDialog settings;
    settings.setModal(true);
    settings.show();
    w = make();
    done = false;
    std::thread running([&] {
        w->checkUpdate();
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->downloading() && w->ui->ProgressBarUpdate->value() > 0; }, 20000));
    EXPECT_EQ(QApplication::activeModalWidget(), w.get());
    settings.hide();
    QElapsedTimer clock;
    clock.start();
    w.reset();
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    running.join();
    EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
    EXPECT_FALSE(QFile::exists(homePath("app/UpdatePlotWarden")));
}

// Closing the main window while the automatic self-update is downloading
// ends the program at once: nothing waits for the download or for a hand-over
// to the interface. The close ends the process, so it runs in a child.
TEST_F(UpdateWindowTest, ClosingTheWindowDuringAnAutomaticDownloadEndsTheProgramAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs the test again in a home of its own: the parent's path
    // reaches it through the environment.
    if (qEnvironmentVariableIsEmpty("PW_TEST_CLOSED_AT"))
        qputenv("PW_TEST_CLOSED_AT", homePath("closed-at").toUtf8());
    const QString closedAt = qEnvironmentVariable("PW_TEST_CLOSED_AT");
    const auto closeDuringDownload = [&] {
        const std::string release(64 << 20, 'r');
        test::TestHttpServer srv;
        serveRelease(srv, release, 50, nullptr, {});
        srv.start();
        (void)saveConfigItem("mirrors", "[\"" + srv.url("") + "\"]");
        auto [key, keyErr] = generateSigningKey(homePath("key.pem"));
        (void)keyErr;
        (void)saveConfigItem("updateKeys", "[\"" + key + "\"]");
        QDir().mkpath(homePath("app"));
        TFormMain& w = open(1);
        w.show();
        (void)SetAutoUpdate(true);
        updateHarvesterCfg([](HarvesterCfg& c) { c.AutoUpdate = true; });
        w.formUpdate()->autoUpdate = [this] {
            return AutoUpdate(updateMirrors(), trustedUpdateKeys(), homePath("app/plotWarden"));
        };
        std::thread check([&] { w.selfUpdateCheck(); });
        check.detach();
        if (!QTest::qWaitFor([&] { return w.formUpdate()->downloading(); }, 20000)) std::_Exit(3);
        QTest::qWait(300);  // pieces are being handed over to the window
        QFile stamp(closedAt);
        if (stamp.open(QIODevice::WriteOnly))
            stamp.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
        stamp.close();
        w.close();
        std::_Exit(4);  // close() came back: the program did not end
    };
    EXPECT_EXIT(closeDuringDownload(), ::testing::ExitedWithCode(1), "");
    QFile stamp(closedAt);
    ASSERT_TRUE(stamp.open(QIODevice::ReadOnly));
    EXPECT_LT(QDateTime::currentMSecsSinceEpoch() - stamp.readAll().toLongLong(), 5000);
}

}  // namespace
}  // namespace pw::gui
