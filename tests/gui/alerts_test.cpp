// Alerts against the simulated client: a harvester that slows down, loses
// plots, goes silent and loses its farmer, seen in the log box, on its tile
// and in the alerts table.
#include "alerts/alert_store.h"
#include "main_window_fixture.h"
#include "widgets/harvester_widget.h"

#include <QApplication>
#include <QDateTime>
#include <QPainter>
#include <QToolTip>

namespace pw::gui {
namespace {

class AlertsTest : public MainWindowTest {
  protected:
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }
    // Runs the ticker until `pred` holds.
    bool tickUntil(const std::function<bool()>& pred, int ms = 20000) {
        return QTest::qWaitFor(
            [&] {
                window_->timeTick(now());
                return pred();
            },
            ms);
    }
    QString log() const { return window_->ui->MemoLog->toPlainText(); }
    static qint64 rows(const char* where) {
        return Database::instance()
            .queryInt(QStringLiteral("SELECT COUNT(*) FROM alert_list WHERE ") + where)
            .value;
    }
};

TEST_F(AlertsTest, FourAlertsRiseAndClearAgainstTheSimulatedClient) {
    const QString fork = "flax";
    installFork(fork, {{"challenge_ms", "200"},
                       {"retry_ms", "200"},
                       {"extra_plots", "100"},
                       {"slow_every", "2"},
                       {"slow_s", "12.4"},
                       {"plots_drop_after", "6"},
                       {"plots_drop_by", "3"},
                       {"silent_after", "12"}});
    writeFile("ssl/" + fork + "/ca/private_ca.crt", "CA");
    for (const char* key : {"alertSilentSeconds", "alertFarmerSeconds", "alertLookupCount"})
        ASSERT_FALSE(saveConfigItem(key, qint64(2)));
    ASSERT_FALSE(saveConfigItem("alertClearSeconds", qint64(1)));
    int farmer = startFarmer();
    TFormMain& w = open(1);
    ASSERT_TRUE(startFollowed(fork, farmer, true));
    HarvesterWidget* tile = w.widget(fork);

    const QString slow = "flax: 2 lookups over 5.0 s in 10 minutes, slowest 12.4 s";
    const QString plots = QString::fromUtf8("flax: 100 → 97 plots");
    const QString silent = "flax: no challenge for 2 seconds";
    ASSERT_TRUE(tickUntil([&] { return log().contains(slow) && log().contains(plots); }))
        << log().toStdString();
    ASSERT_TRUE(tickUntil([&] { return log().contains(silent); })) << log().toStdString();
    EXPECT_TRUE(tile->alert().contains(slow));
    EXPECT_TRUE(tile->alert().contains(silent));
    EXPECT_EQ(tile->Shape->toolTip(), tile->alert());
    EXPECT_EQ(rows("cleared = 0"), 3);
    // Each raised once, however long the ticker runs.
    for (int i = 0; i < 10; ++i) {
        w.timeTick(now());
        QTest::qWait(50);
    }
    EXPECT_EQ(log().count(silent), 1);
    EXPECT_EQ(log().count(slow), 1);

    // The farmer goes away and comes back on its port: raised, then cleared,
    // and the challenges that come with the connection end the silence.
    stopFarmer();
    const QString lost = "flax: no farmer connection for 2 seconds";
    ASSERT_TRUE(tickUntil([&] { return log().contains(lost); })) << log().toStdString();
    farmer = startFarmer(farmer);
    ASSERT_GT(farmer, 0);
    ASSERT_TRUE(tickUntil([&] {
        return log().contains("over: " + lost) && log().contains("over: " + silent);
    })) << log().toStdString();
    EXPECT_FALSE(tile->alert().contains(lost));
    EXPECT_EQ(rows("kind = 4 AND cleared != 0"), 1);

    // Stopped: nothing stands, nothing is raised.
    Error stopped;
    server_.StopHarvester(fork, [&](const Error& e) { stopped = e; });
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(tickUntil([&] { return tile->alert().isEmpty(); }));
    EXPECT_EQ(rows("cleared = 0"), 0);
    EXPECT_EQ(tile->Shape->toolTip(), "");
    const qint64 all = rows("1");
    for (int i = 0; i < 5; ++i) {
        w.timeTick(now() + 1000);
        QTest::qWait(20);
    }
    EXPECT_EQ(rows("1"), all);
}

TEST_F(AlertsTest, AStandingAlertIsShownAgainAfterARestartAndLooksRight) {
    // What stood when the program ended, for a shown harvester.
    ASSERT_FALSE(Init());
    TFormMain& first = open(2);
    const QString fork = server_.harvesterList()[0]->Name;
    AlertChange a;
    a.fork = fork;
    a.kind = AlertKind::Silent;
    a.at = now() - 60;
    a.message = fork + ": no challenge for 6 minutes";
    ASSERT_FALSE(saveAlertRaised(a));
    a.kind = AlertKind::SlowLookup;
    a.message = fork + ": 3 lookups over 5.0 s in 10 minutes, slowest 12.4 s";
    ASSERT_FALSE(saveAlertRaised(a));
    (void)first;
    TFormMain& w = open(2);  // a new window: the program started again
    HarvesterWidget* tile = w.widget(fork);
    EXPECT_EQ(tile->alert(), fork + ": no challenge for 6 minutes\n" + a.message);
    EXPECT_EQ(tile->Shape->toolTip(), tile->alert());
    for (const char* lang : {kLangEnglish, kLangChinese}) {
        ChangeLang(lang);
        w.ChangeLang();
        w.addAlertLine(IdResF("alert.silent", {fork, IdResF("alert.minutes", {6})}));
        w.addAlertLine(IdResF("alert.plotsLost", {fork, 1250, 1180}));
        // Messages keep the language they were raised in; the picture shows
        // how those raised in this language read.
        tile->setAlert(IdResF("alert.silent", {fork, IdResF("alert.minutes", {6})}) + "\n" +
                       IdResF("alert.slowLookup", {fork, "3", "5.0", "12.4"}));
        // The window with the dot's tooltip drawn where it shows.
        QToolTip::showText(tile->Shape->mapToGlobal(QPoint(6, 14)), tile->alert(), tile->Shape);
        QTest::qWait(50);
        QPixmap shot = w.grab();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible()) {
                QPainter p(&shot);
                p.drawPixmap(w.mapFromGlobal(top->pos()), top->grab());
            }
        const QString dir = qEnvironmentVariable("PW_SCREENSHOT_DIR");
        if (!dir.isEmpty()) shot.save(dir + QStringLiteral("/alert-tile-%1.png").arg(lang));
        QToolTip::hideText();
    }
    EXPECT_TRUE(w.ui->MemoLog->toPlainText().contains(QString::fromUtf8("没有挑战")));
}

}  // namespace
}  // namespace pw::gui
