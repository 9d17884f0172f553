// Alerts against the simulated client: a harvester that slows down, loses
// plots, goes silent and loses its farmer, seen in the log box, on its tile
// and in the alerts table.
#include "alerts/alert_store.h"
#include "main_window_fixture.h"
#include "widgets/harvester_widget.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPainter>
#include <QTextBlock>
#include <QToolTip>
#include <QTreeWidget>

namespace pw::gui {
namespace {

// Drives the main window's ticker by hand and reads the results from the log box and the
// alert_list table. tickUntil(), log() and lineColor() go through window_, so a test opens its
// window before calling them.
class AlertsTest : public MainWindowTest {
  protected:
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }
    // Runs the ticker until `pred` holds.
    bool tickUntil(const std::function<bool()>& pred, int ms = 20000) {
        // qWaitFor keeps calling this lambda and handles events in between, so each poll is one
        // tick followed by one look at `pred`. The result is false when `ms` runs out first.
        return QTest::qWaitFor(
            [&] {
                window_->timeTick(now());
                return pred();
            },
            ms);
    }
    QString log() const { return window_->ui->MemoLog->toPlainText(); }
    // The colour of the last log box line that contains `text`.
    QColor lineColor(const QString& text) const {
        QColor color;
        // A later match overwrites an earlier one, which makes the last line win. Without a match
        // the colour stays invalid. The first fragment stands for the whole line.
        for (QTextBlock b = window_->ui->MemoLog->document()->begin(); b.isValid(); b = b.next())
            if (b.text().contains(text))
                color = b.begin().fragment().charFormat().foreground().color();
        return color;
    }
    // `where` is pasted into the statement as it is, so pass literals; "1" counts the whole table.
    static qint64 rows(const char* where) {
        return Database::instance()
            .queryInt(QStringLiteral("SELECT COUNT(*) FROM alert_list WHERE ") + where)
            .value;
    }
};

TEST_F(AlertsTest, FourAlertsRiseAndClearAgainstTheSimulatedClient) {
    const QString fork = "flax";
    // These settings reappear in the expected texts below: 100 extra plots less a drop of 3 give
    // "100 → 97 plots", and slow_s is the "slowest 12.4 s".
    installFork(fork, {{"challenge_ms", "200"},
                       {"retry_ms", "200"},
                       {"extra_plots", "100"},
                       {"slow_every", "2"},
                       {"slow_s", "12.4"},
                       {"plots_drop_after", "6"},
                       {"plots_drop_by", "3"},
                       {"silent_after", "12"}});
    writeFile("ssl/" + fork + "/ca/private_ca.crt", "CA");
    // Low limits keep the test short and also show up in the messages: "no challenge for 2
    // seconds", "2 lookups". They are saved before the window opens.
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
    // A row has cleared = 0 while its alert stands: here the slow lookups, the plots and the
    // silence.
    EXPECT_EQ(rows("cleared = 0"), 3);
    // Each raised once, however long the ticker runs.
    for (int i = 0; i < 10; ++i) {
        w.timeTick(now());
        QTest::qWait(50);
    }
    // count() finds the text inside longer lines too, so an "ended: " line would make it 2. One
    // match therefore shows that the alert was raised once and has not ended.
    EXPECT_EQ(log().count(silent), 1);
    EXPECT_EQ(log().count(slow), 1);

    // The count stays on the toolbar and opens the list with the times; the
    // alert lines stand out in the log box, the lines after them do not.
    EXPECT_EQ(w.alertsButton()->text(), "Alerts: 3");
    EXPECT_FALSE(w.alertsButton()->styleSheet().isEmpty());
    QTest::mouseClick(w.alertsButton(), Qt::LeftButton);
    // Found by object name below the main window, although the tree sits in a window of its own;
    // hence list->window() for its visibility.
    auto* list = w.findChild<QTreeWidget*>("TreeAlerts");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->window()->isVisible());
    ASSERT_EQ(list->topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->topLevelItem(i)->text(1), fork);
        EXPECT_EQ(list->topLevelItem(i)->text(3), "standing");
        EXPECT_FALSE(list->topLevelItem(i)->text(0).isEmpty());
    }
    // The texts are gathered first and then looked up, which leaves the order of the rows open.
    QStringList listed;
    for (int i = 0; i < 3; ++i)
        listed << list->topLevelItem(i)->text(2);
    EXPECT_TRUE(listed.contains(slow) && listed.contains(plots) && listed.contains(silent))
        << listed.join('|').toStdString();
    w.addLogBox(fork, "a harvester line after the alerts");
    const QColor alertColor = lineColor(silent);
    EXPECT_NE(alertColor, lineColor("a harvester line after the alerts"));
    EXPECT_EQ(alertColor, lineColor(slow));

    // The farmer goes away and comes back on its port: raised, then cleared,
    // and the challenges that come with the connection end the silence.
    stopFarmer();
    const QString lost = "flax: no farmer connection for 2 seconds";
    ASSERT_TRUE(tickUntil([&] { return log().contains(lost); })) << log().toStdString();
    // The old port is passed back in because the harvester is still set up to connect there; on
    // another port the alert would not end.
    farmer = startFarmer(farmer);
    ASSERT_GT(farmer, 0);
    ASSERT_TRUE(tickUntil([&] {
        return log().contains("ended: " + lost) && log().contains("ended: " + silent);
    })) << log().toStdString();
    EXPECT_FALSE(tile->alert().contains(lost));
    EXPECT_EQ(rows("kind = 4 AND cleared != 0"), 1);
    // Ended ones stay in the open list, with their end.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(2) == lost &&
                list->topLevelItem(i)->text(3) != "standing")
                return true;
        return false;
    }));

    // Stopped: nothing stands, nothing is raised.
    Error stopped;
    server_.StopHarvester(fork, [&](const Error& e) { stopped = e; });
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(tickUntil([&] { return tile->alert().isEmpty(); }));
    EXPECT_EQ(rows("cleared = 0"), 0);
    EXPECT_EQ(tile->Shape->toolTip(), "");
    // Counting all rows, cleared or not, also catches an alert that is raised and ended again
    // between two looks.
    const qint64 all = rows("1");
    for (int i = 0; i < 5; ++i) {
        // 1000 seconds ahead is far beyond the 2 second limits, so a stopped harvester that was
        // still being watched would raise an alert here.
        w.timeTick(now() + 1000);
        QTest::qWait(20);
    }
    EXPECT_EQ(rows("1"), all);
}

TEST_F(AlertsTest, AStandingAlertIsShownAgainAfterARestartInTheLanguageInUse) {
    // What stood when the program ended, for a shown harvester.
    ASSERT_FALSE(Init());
    TFormMain& first = open(2);
    const QString fork = server_.harvesterList()[0]->Name;
    AlertChange a;
    a.fork = fork;
    a.kind = AlertKind::Silent;
    a.at = now() - 60;
    // The arguments carry the raw 360 seconds, which the text shows as 6 minutes. The Chinese text
    // expected below can't come from the English `message`.
    a.args = QStringList{fork, "360"};
    a.message = fork + ": no challenge for 6 minutes";
    ASSERT_FALSE(saveAlertRaised(a));
    // `a` is reused, so fork and time carry over, and from here on it holds the slow lookup alert
    // that the expectations and addAlertLine() below use.
    a.kind = AlertKind::SlowLookup;
    a.args = QStringList{fork, "3", "5.0", "12.4"};
    a.message = fork + ": 3 lookups over 5.0 s in 10 minutes, slowest 12.4 s";
    ASSERT_FALSE(saveAlertRaised(a));
    (void)first;
    TFormMain& w = open(2);  // a new window: the program started again
    HarvesterWidget* tile = w.widget(fork);
    EXPECT_EQ(tile->alert(), fork + ": no challenge for 6 minutes\n" + a.message);
    EXPECT_EQ(tile->Shape->toolTip(), tile->alert());
    EXPECT_EQ(w.alertsButton()->text(), "Alerts: 2");
    struct Case {
        const char* lang;
        QString tile, button, firstColumn;
    };
    // Chinese comes first and English last, so the second pass also proves the way back.
    for (const Case& c :
         {Case{kLangChinese,
               fork + QString::fromUtf8("：6 分钟没有挑战\n") + fork +
                   QString::fromUtf8("：10分钟内 3 次查找超过 5.0 秒，最慢 12.4 秒"),
               QString::fromUtf8("警报：2"), QString::fromUtf8("发生时间")},
          Case{kLangEnglish, fork + ": no challenge for 6 minutes\n" + a.message, "Alerts: 2",
               "Raised"}}) {
        // The free function switches the language, then the window's own method renews its
        // captions; the order matters.
        ChangeLang(c.lang);
        w.ChangeLang();
        EXPECT_EQ(tile->alert(), c.tile) << c.lang;
        EXPECT_EQ(w.alertsButton()->text(), c.button);
        w.OnBtnAlertsClick();
        auto* list = w.findChild<QTreeWidget*>("TreeAlerts");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->headerItem()->text(0), c.firstColumn);
        ASSERT_EQ(list->topLevelItemCount(), 2);
        EXPECT_TRUE(c.tile.contains(list->topLevelItem(0)->text(2)));
        w.addAlertLine(alertText(a));
        // The window with the dot's tooltip drawn where it shows, and the list.
        QToolTip::showText(tile->Shape->mapToGlobal(QPoint(6, 14)), tile->alert(), tile->Shape);
        QTest::qWait(50);
        QPixmap shot = w.grab();
        // A tooltip is a top-level window, so w.grab() does not include it. Its class is private
        // to Qt, which is why it is recognised by name and then painted in at its place relative
        // to the window.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible()) {
                QPainter p(&shot);
                p.drawPixmap(w.mapFromGlobal(top->pos()), top->grab());
            }
        const QString dir = qEnvironmentVariable("PW_SCREENSHOT_DIR");
        // Without PW_SCREENSHOT_DIR the pictures are still drawn but no file is written.
        if (!dir.isEmpty()) {
            shot.save(dir + QStringLiteral("/alert-tile-%1.png").arg(c.lang));
            list->window()->grab().save(dir + QStringLiteral("/alert-list-%1.png").arg(c.lang));
        }
        QToolTip::hideText();
        list->window()->close();
    }
    // Checked after the switch back to English: a line already in the log box keeps the language
    // it was written in.
    EXPECT_TRUE(w.ui->MemoLog->toPlainText().contains(QString::fromUtf8("最慢 12.4 秒")));
}

// A farmer lost by three harvesters is one line in the list, naming them;
// each tile still shows its own.
TEST_F(AlertsTest, OneIncidentIsOneLineInTheList) {
    ASSERT_FALSE(Init());
    // Done before the window opens, so that all harvesters are loaded with the same farmer
    // address.
    Database::instance().exec("UPDATE harvester_list SET ip = '10.0.0.2', port = 8447");
    TFormMain& w = open(4);
    const HarvesterList list = server_.harvesterList();
    std::vector<QString> forks;
    for (int i = 0; i < 4; ++i)
        forks.push_back(list[size_t(i)]->Name);
    // The window is open by now, so the fourth harvester's port is changed both in the table and
    // in the loaded item.
    Database::instance().exec("UPDATE harvester_list SET port = 9000 WHERE name = ?", {forks[3]});
    server_.controller(forks[3])->Item->setPort(9000);
    for (const QString& fork : forks) {
        AlertChange a;
        a.fork = fork;
        a.kind = AlertKind::FarmerLost;
        a.at = now() - 30;
        a.args = QStringList{fork, "120"};
        a.message = alertText(a);
        w.alerts()->restore(a);
    }
    w.OnBtnAlertsClick();
    auto* tree = w.findChild<QTreeWidget*>("TreeAlerts");
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->topLevelItemCount(), 2);  // two farmers, two incidents
    QStringList texts;
    for (int i = 0; i < 2; ++i)
        texts << tree->topLevelItem(i)->text(2);
    // The shared line names its harvesters in sorted order, which need not be the order of the
    // harvester list.
    QStringList sharing{forks[0], forks[1], forks[2]};
    sharing.sort();
    const QString three = sharing.join(", ");
    EXPECT_TRUE(texts.contains("farmer 10.0.0.2:8447 unreachable: " + three))
        << texts.join('\n').toStdString();
    // An incident with a single harvester keeps the ordinary wording; its 120 seconds read as 2
    // minutes.
    EXPECT_TRUE(texts.contains(forks[3] + ": no farmer connection for 2 minutes"))
        << texts.join('\n').toStdString();
    // The summary counts incidents, not the four alerts. Comparing one character is enough while
    // the count has one digit.
    EXPECT_EQ(w.findChild<QLabel*>("LabelSummary")->text().left(1), "2");
}

}  // namespace
}  // namespace pw::gui
