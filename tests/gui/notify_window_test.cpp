// The notification settings window: a channel added from its template,
// tried against a receiver on loopback, saved and put to use; a secret
// shown masked and kept; bad input refused in the user's words; both
// languages.
#include "notify_window/notify_window.h"
#include "config_window/config_window.h"
#include "main_window_fixture.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <mutex>

namespace pw::gui {
namespace {

class NotifyWindowTest : public MainWindowTest {};

TEST_F(NotifyWindowTest, AChannelIsAddedTriedSavedAndPutToUse) {
    test::TestHttpServer receiver;
    std::mutex m;
    QStringList got;
    receiver.http.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        got << QString::fromStdString(req.body);
        res.set_content("{\"ok\":true}", "application/json");
    });
    receiver.start();
    ASSERT_FALSE(saveConfigItem(
        "notifyChannels",
        R"([{"kind": "telegram", "name": "phone", "token": "123:SECRET", "chat": "42"}])"));
    open(1);
    TFormConfig* config = window_->formConfig();
    EXPECT_EQ(config->notificationsButton()->text(), "Notifications…");
    TFormNotify* w = window_->formNotify();
    w->load();
    w->show();
    ASSERT_EQ(w->channelList()->topLevelItemCount(), 1);
    // The inline token is shown masked.
    EXPECT_TRUE(w->channelEdit()->toPlainText().contains("\"token\": \"********\""))
        << w->channelEdit()->toPlainText().toStdString();
    EXPECT_FALSE(w->channelEdit()->toPlainText().contains("SECRET"));

    w->kindBox()->setCurrentText("webhook");
    QTest::mouseClick(w->findChild<QPushButton*>("BtnAdd"), Qt::LeftButton);
    ASSERT_EQ(w->channelList()->topLevelItemCount(), 2);
    EXPECT_EQ(w->channelList()->topLevelItem(1)->text(1), "webhook");
    w->channelEdit()->setPlainText(
        QString(R"({"kind": "webhook", "name": "hook", "url": "%1"})").arg(receiver.url("/hook")));
    QTest::mouseClick(w->findChild<QPushButton*>("BtnTest"), Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w->result()->text().startsWith("hook: sent (200"); }, 10000))
        << w->result()->text().toStdString();
    {
        std::lock_guard lock(m);
        ASSERT_EQ(got.size(), 1);
        EXPECT_TRUE(got[0].contains("\"event\":\"test\""));
    }
    // Bad input is refused with the reason, and nothing is written.
    w->quietHours()->setText("late");
    EXPECT_FALSE(w->save());
    EXPECT_EQ(w->result()->text(),
              "Quiet hours are two hours of the day, for example 23-7, not \"late\"");
    w->quietHours()->setText("23-7");
    w->heartbeatUrl()->setText(receiver.url("/ping"));
    ASSERT_TRUE(w->save()) << w->result()->text().toStdString();
    const QJsonArray saved =
        QJsonDocument::fromJson(readConfigItem("notifyChannels").value.toUtf8()).array();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[0].toObject()["token"].toString(), "123:SECRET");  // kept as it was
    EXPECT_EQ(saved[1].toObject()["name"].toString(), "hook");
    EXPECT_EQ(readConfigItem("notifyQuietHours").value, "23-7");
    // In use at once: the farm's channels are the saved ones.
    const auto notifier = window_->farm().notifier();
    ASSERT_NE(notifier, nullptr);
    ASSERT_EQ(notifier->settings().channels.size(), 2u);
    EXPECT_EQ(notifier->settings().channels[1].name, "hook");
    EXPECT_EQ(notifier->settings().quietFrom, 23);
    screenshot(w, "notify-en");

    // Chinese.
    ChangeLang(kLangChinese);
    window_->ChangeLang();
    EXPECT_EQ(w->windowTitle(), "通知");
    EXPECT_EQ(w->findChild<QPushButton*>("BtnTest")->text(), "发送测试(&T)");
    EXPECT_EQ(w->channelList()->headerItem()->text(1), "类型");
    config->show();  // a hidden window takes the language when shown
    EXPECT_EQ(config->notificationsButton()->text(), "通知设置…");
    config->hide();
    w->channelEdit()->setPlainText("{ not json");
    EXPECT_TRUE(w->result()->text().startsWith("渠道不是 JSON 对象"))
        << w->result()->text().toStdString();
    screenshot(w, "notify-zh");
    ChangeLang(kLangEnglish);
    window_->ChangeLang();
    w->close();
}

}  // namespace
}  // namespace pw::gui
