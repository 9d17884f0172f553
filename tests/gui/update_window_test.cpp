// The self-update window against a test server: its texts, its progress, one
// download at a time, and a release whose signature does not match.
#include "update_window/update_window.h"
#include "main_window_fixture.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "ui_form_update.h"
#include "update/mirrors.h"
#include "update/signature.h"

#include <QLabel>
#include <QProgressBar>

#include <atomic>
#include <thread>

namespace pw::gui {
namespace {

class UpdateWindowTest : public MainWindowTest {};

TEST_F(UpdateWindowTest, TextsProgressOneDownloadAndABadRelease) {
    // A release of 2 MiB served slowly, with a sidecar for other bytes.
    const std::string release(2 << 20, 'r');
    writeFile("other", "not the release");
    auto [key, keyErr] = generateSigningKey(homePath("key.pem"));
    ASSERT_FALSE(keyErr);
    auto [sidecar, sigErr] =
        signFile(homePath("other"), "plotWarden", "v4.0.11", homePath("key.pem"));
    ASSERT_FALSE(sigErr);
    std::atomic<int> gets{0};
    test::TestHttpServer srv;
    srv.http.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    srv.http.Get("/update/linux/plotWarden.txt",
                 [](const httplib::Request&, httplib::Response& res) {
                     res.set_content("v4.0.11\n", "text/plain");
                 });
    srv.http.Get("/update/linux/plotWarden.sig",
                 [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(sidecar.toStdString(), "text/plain");
                 });
    srv.http.Get(
        "/update/linux/plotWarden", [&](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Length", std::to_string(release.size()));
            if (req.method == "HEAD") return;
            ++gets;
            res.set_content_provider(release.size(), "application/octet-stream",
                                     [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                         return sink.write(release.data() + offset,
                                                           std::min<size_t>(length, 65536));
                                     });
        });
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
    ASSERT_FALSE(answers_->asked.isEmpty());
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

}  // namespace
}  // namespace pw::gui
