#include "main_window/main_window.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "ui_form_main.h"
#include "widgets/dialogs.h"
#include "widgets/harvester_widget.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pw::gui {
namespace {

TEST(TilePlaceTest, IndexToPageAndPosition) {
    struct Case {
        int index, page, left, top;
    };
    const Case cases[] = {{0, 0, 0, 0},  {5, 0, 321, 71}, {39, 0, 963, 639},
                          {40, 1, 0, 0}, {41, 1, 321, 0}, {79, 1, 963, 639}};
    for (const Case& c : cases) {
        const TilePlace p = tilePlace(c.index, 4, 40, 321, 71);
        EXPECT_EQ(p.page, c.page) << c.index;
        EXPECT_EQ(p.left, c.left) << c.index;
        EXPECT_EQ(p.top, c.top) << c.index;
    }
}

TEST(SingleInstanceTest, ASecondProcessIsRefused) {
    const QString name = QStringLiteral("pw-test-%1").arg(QCoreApplication::applicationPid());
    EXPECT_FALSE(platform::singleInstanceTaken(name));
    ASSERT_TRUE(platform::acquireSingleInstance(name));
    EXPECT_TRUE(platform::acquireSingleInstance(name));  // the holder itself
    const pid_t child = fork();
    if (child == 0) _exit(platform::singleInstanceTaken(name) ? 7 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Answers the window's dialogs and remembers them.
class Answers : public Prompter {
  public:
    QStringList asked;
    int choice = -1;
    void information(QWidget*, const QString& t) override { asked << t; }
    void error(QWidget*, const QString& t) override { asked << t; }
    bool question(QWidget*, const QString& t) override {
        asked << t;
        return true;
    }
    int chooseItem(QWidget*, const QString& c, const QString&, const QStringList&) override {
        asked << c;
        return choice;
    }
};

class MainWindowTest : public test::ForkSimTest {
  protected:
    void SetUp() override {
        ForkSimTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        resetHarvesterTotalCache();
        auto answers = std::make_unique<Answers>();
        answers_ = answers.get();
        setPrompter(std::move(answers));
        ASSERT_FALSE(Init());
        ASSERT_FALSE(InitHarvesterCfg());
        ASSERT_FALSE(HarvesterListGet().error);
    }
    void TearDown() override {
        window_.reset();
        setPrompter(nullptr);
        ForkSimTest::TearDown();
    }

    // Shows `count` harvesters (the first in display order) and opens the window.
    TFormMain& open(int shown, const QString& layout = "4X10") {
        Database& db = Database::instance();
        db.exec("UPDATE harvester_list SET checked = 0");
        db.exec(
            "UPDATE harvester_list SET checked = 1 WHERE name IN (SELECT name FROM harvester_list "
            "ORDER BY sort, "
            "name LIMIT ?)",
            {qint64(shown)});
        SetLayout(layout);
        window_ = std::make_unique<TFormMain>(server_);
        window_->scanProcesses = [this] { return ownProcessScan(); };
        EXPECT_TRUE(window_->OnFormShow());
        window_->startUp(false);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !window_->findChildren<QFrame*>(QRegularExpression("^PanelHarvester"))
                            .isEmpty() ||
                       shown == 0;
            },
            10000));
        QTest::qWait(50);
        return *window_;
    }

    QStringList logLines() const {
        return window_->ui->MemoLog->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    Server server_;
    std::unique_ptr<TFormMain> window_;
    Answers* answers_ = nullptr;
};

TEST_F(MainWindowTest, GridSizesTheWindowAndShowsPages) {
    TFormMain& w = open(50, "4X10");
    EXPECT_EQ(w.width(), 1294);
    EXPECT_EQ(w.height(), 966);
    EXPECT_EQ(w.ui->PanelList->height(), 740);
    QTabWidget* tabs = w.ui->PageControlHarvests;
    EXPECT_TRUE(tabs->isTabVisible(1));
    for (int i = 2; i < 8; ++i)
        EXPECT_FALSE(tabs->isTabVisible(i)) << i;
    EXPECT_EQ(w.ui->TabSheet1->findChildren<QFrame*>(QRegularExpression("^PanelHarvester")).size(),
              40);
    EXPECT_EQ(w.ui->TabSheet2->findChildren<QFrame*>(QRegularExpression("^PanelHarvester")).size(),
              10);

    struct Case {
        const char* layout;
        int perRow, perPage;
    };
    for (const Case& c : {Case{"abc", 4, 36}, Case{"3X", 4, 36}, Case{"3X8", 3, 24},
                          Case{"0X5", 4, 36}, Case{"2X-1", 4, 36}}) {
        w.changeLayout(c.layout);
        EXPECT_EQ(w.tilesPerRow(), c.perRow) << c.layout;
        EXPECT_EQ(w.tilesPerPage(), c.perPage) << c.layout;
    }
}

TEST_F(MainWindowTest, NothingShownAndTooManyForEightPages) {
    TFormMain& w = open(0);
    EXPECT_EQ(w.height(), 256);
    for (int i = 1; i < 8; ++i)
        EXPECT_FALSE(w.ui->PageControlHarvests->isTabVisible(i));
    EXPECT_TRUE(w.selectLog().isEmpty());

    // 76 tiles on a 1X1 grid would need 76 pages: the page grows to fit eight.
    for (const HarvesterItemPtr& item : server_.harvesterList())
        item->setChecked(true);
    w.changeLayout("1X1");
    w.setHarvesterLoading();
    w.setHarvester();
    EXPECT_GE(w.tilesPerPage() * 8, 76);
    EXPECT_TRUE(w.ui->PageControlHarvests->isTabVisible(7));
}

TEST_F(MainWindowTest, LogBoxFollowsTheSelection) {
    TFormMain& w = open(3);
    const QString a = server_.harvesterList()[0]->Name, b = server_.harvesterList()[1]->Name;
    w.setSelectLog(b);
    EXPECT_FALSE(w.widget(b)->Check->isHidden());
    w.addLogBox(a, "for a");
    w.addLogBox(b, "for b");
    w.addLogBox(QString(), "general");
    QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(" " + b + QChar(0xFF1A) + "for b")) << lines[0].toStdString();
    EXPECT_TRUE(QRegularExpression(QString("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ") + QChar(0xFF1A) +
                                   "general$")
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    // A click on the selected logo deselects: every harvester's messages show again.
    QTest::mouseClick(w.widget(b)->Image, Qt::LeftButton);
    EXPECT_TRUE(w.selectLog().isEmpty());
    EXPECT_TRUE(w.widget(b)->Check->isHidden());
    w.addLogBox(a, "for a again");
    EXPECT_TRUE(logLines().last().endsWith("for a again"));
}

TEST_F(MainWindowTest, FarmerAddressEdit) {
    TFormMain& w = open(2);
    const QString fork = server_.harvesterList()[0]->Name;
    FocusLineEdit* edit = w.widget(fork)->EditIP;
    edit->setText("300.1.1.1");
    w.editIPChange(edit);
    EXPECT_EQ(answers_->asked, QStringList({"ip address is incorrect"}));
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_TRUE(server_.controller(fork)->Item->ip().isEmpty());

    edit->setText("fe80::1");
    w.editIPChange(edit);
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "fe80::1");
    edit->setText("");
    w.editIPChange(edit);  // empty is accepted
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "");
    EXPECT_EQ(answers_->asked.size(), 1);
}

TEST_F(MainWindowTest, StartButtonNameCarriesTheState) {
    TFormMain& w = open(1);
    const QString fork = server_.harvesterList()[0]->Name;
    HarvesterWidget* tile = w.widget(fork);
    EXPECT_EQ(tile->Start->objectName(), "BtnStart" + fork);
    EXPECT_EQ(tile->Start->text(), "start");
    tile->SetStartOrStop(fork, true);
    EXPECT_EQ(tile->Start->objectName(), "BtnStop" + fork);
    EXPECT_FALSE(tile->EditIP->isEnabled());
    EXPECT_EQ(tile->background(), kActiveGreen);
    ChangeLang(kLangChinese);
    w.ChangeLang();
    EXPECT_EQ(tile->Start->text(), "停止");
    EXPECT_EQ(tile->Plots->x(), 160);
    ChangeLang(kLangEnglish);
    w.ChangeLang();
    EXPECT_EQ(tile->Start->text(), "stop");
    EXPECT_EQ(tile->Plots->x(), 158);
    EXPECT_EQ(tile->PlotsSize->x(), 275);
    tile->SetStartOrStop(fork, false);
    EXPECT_EQ(tile->Start->objectName(), "BtnStart" + fork);
    EXPECT_FALSE(tile->background().isValid());

    tile->SetNewVersion("1.2.3", "1.2.3");
    EXPECT_EQ(tile->Version->palette().color(QPalette::WindowText), kTitleColour);
    tile->SetNewVersion("1.2.3", "");
    EXPECT_EQ(tile->Version->palette().color(QPalette::WindowText), kRed);

    // A fork whose client is missing: the start only says so.
    QTest::mouseClick(tile->Start, Qt::LeftButton);
    EXPECT_EQ(answers_->asked, QStringList({"Please download the fork first: " + fork}));
}

TEST_F(MainWindowTest, CountdownAndItsCancel) {
    ASSERT_FALSE(SetAutoRun(true));
    TFormMain& w = open(2);
    EXPECT_FALSE(w.autoRunDone());
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    w.startTicker(t0);
    w.timeTick(t0);  // ticks run on a background task in the program; here on this thread
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Starting in 10 seconds");
    w.timeTick(t0 + 9);
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Starting in 1 seconds");
    QTest::mouseClick(w.ui->BtnStartAll, Qt::LeftButton);
    EXPECT_TRUE(w.autoRunDone());
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Start All");
    EXPECT_TRUE(answers_->asked.isEmpty());  // no interval dialog
    w.timeTick(t0 + 10);
    EXPECT_TRUE(w.ui->BtnStartAll->isEnabled());
}

TEST_F(MainWindowTest, StatisticsOnTheTileAndActivityColours) {
    TFormMain& w = open(1);
    const QString fork = server_.harvesterList()[0]->Name;
    HarvesterWidget* tile = w.widget(fork);
    auto c = server_.controller(fork);
    c->State = HarvestsInfo::Farming;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    HarvesterTotal t;
    t.Name = fork;
    t.Plots = 120;
    t.PlotsSize = 12.3456;
    t.ProofsSum = 2;
    t.EligibleSum = 3;
    t.EligibleCount = 2;
    t.EligibleTimeSum = 6.0;
    t.HarvestsCount = 4;
    t.HarvestsTimeSum = 1.0;
    t.Timestamp = now - 180;  // three minutes old
    w.showHarvester(t);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile->Plots->text() == "120"; }, 5000));
    EXPECT_EQ(tile->PlotsSize->text(), "12.346T");
    EXPECT_EQ(tile->EligibleAvgTime->text(), "1.000s");  // 6.0 / (2 x 3)
    EXPECT_EQ(tile->CountAvgTime->text(), "0.250s");
    EXPECT_EQ(tile->Proofs->text(), "2");
    EXPECT_EQ(tile->Count->text(), "4");
    EXPECT_EQ(tile->LastTime->palette().color(QPalette::WindowText), kRed);  // older than 60 s
    EXPECT_EQ(tile->Shape->brush(), kDotGreen);
    EXPECT_EQ(tile->Start->objectName(), "BtnStop" + fork);

    // The ticker paints a farming harvester without recent activity stale red;
    // it reads the controller's own figures, which a log line sets here.
    w.startTicker(now - 10);
    c->handleLogLine(
        QDateTime::fromSecsSinceEpoch(now - 180).toString("yyyy-MM-ddTHH:mm:ss.zzz").toUtf8() +
        " harvester chia.harvester.harvester: INFO     0 plots were eligible for farming "
        "5e6f7a8b9c... "
        "Found 0 proofs. Time: 0.1 s. Total 120 plots");
    w.timeTick(now);
    EXPECT_EQ(tile->background(), kStaleRed);
    EXPECT_FALSE(c->Update.load());
}

TEST_F(MainWindowTest, ClearLogLeavesItsResultFirst) {
    TFormMain& w = open(1);
    w.addLogBox(QString(), "old line");
    QTest::mouseClick(w.ui->BtnClearLog, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w.ui->BtnClearLog->isEnabled() && !logLines().isEmpty(); }, 5000));
    EXPECT_TRUE(logLines().first().endsWith("Clear the log file successfully"));
    EXPECT_FALSE(w.ui->MemoLog->toPlainText().contains("old line"));
}

// Installs the simulated client for the first `count` shown forks, pointed at a farmer.
class MainWindowSimTest : public MainWindowTest {
  protected:
    QStringList installShown(int count, const QMap<QString, QString>& scenario = {}) {
        const int port = startFarmer();
        QStringList names;
        auto [list, err] = HarvesterListGet();
        for (int i = 0; i < count; ++i) {
            const QString name = list[i]->Name;
            installFork(name, scenario);
            writeFile("ssl/" + name + "/ca/private_ca.crt", "CA");
            Database::instance().exec(
                "UPDATE harvester_list SET ip = '127.0.0.1', port = ? WHERE name = ?",
                {qint64(port), name});
            names << name;
        }
        return names;
    }
};

TEST_F(MainWindowSimTest, StartFromTheTileFarmThenStop) {
    const QStringList names = installShown(1, {{"challenge_ms", "200"}, {"retry_ms", "200"}});
    TFormMain& w = open(1);
    const QString fork = names[0];
    HarvesterWidget* tile = w.widget(fork);
    QTest::mouseClick(tile->Start, Qt::LeftButton);
    EXPECT_TRUE(logLines().last().endsWith(fork + QChar(0xFF1A) + "starting..."));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return logLines().join('\n').contains("start success"); }, 20000))
        << logLines().join('\n').toStdString();
    EXPECT_EQ(tile->Start->objectName(), "BtnStop" + fork);
    EXPECT_EQ(tile->background(), kActiveGreen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile->Count->text().toInt() >= 2; }, 20000));
    EXPECT_EQ(tile->Shape->brush(), kDotGreen);
    EXPECT_NE(tile->LastTime->text(), "00-00 00:00:00");

    QTest::mouseClick(tile->Start, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tile->Start->objectName() == "BtnStart" + fork; }, 20000));
    EXPECT_TRUE(logLines().last().endsWith("Successfully stop all"));
    EXPECT_EQ(server_.controller(fork)->State.load(), HarvestsInfo::Stopped);
    EXPECT_TRUE(processesUnder(server_.controller(fork)->Item->GetExePath()).isEmpty());
}

TEST_F(MainWindowSimTest, StartAllThenStopAllTakeEachHarvesterOnce) {
    const QStringList names = installShown(7, {{"challenge_ms", "500"}});
    TFormMain& w = open(7);
    w.setIntervalScaleMs(20);   // a "10 s" interval lasts 0.2 s here
    answers_->choice = 0;       // "10"
    w.setSelectLog(QString());  // every harvester's lines in the log box
    QTest::mouseClick(w.ui->BtnStartAll, Qt::LeftButton);
    EXPECT_FALSE(w.ui->BtnStartAll->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->BtnStartAll->isEnabled(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logLines().join('\n').count("All started successfully") >= names.size(); },
        30000));
    const QString all = logLines().join('\n');
    for (const QString& n : names)
        EXPECT_EQ(all.count(n + QChar(0xFF1A) + "All started successfully"), 1) << n.toStdString();
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Start All");

    w.setSelectLog(QString());
    QTest::mouseClick(w.ui->BtnStopAll, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return logLines().join('\n').count("Successfully stop all") >= names.size() &&
                   w.ui->BtnStopAll->isEnabled();
        },
        60000));
    for (const QString& n : names)
        EXPECT_EQ(server_.controller(n)->State.load(), HarvestsInfo::Stopped) << n.toStdString();
    const QString after = logLines().join('\n');
    for (const QString& n : names)
        EXPECT_EQ(after.count(n + QChar(0xFF1A) + "Successfully stop all"), 1) << n.toStdString();
}

}  // namespace
}  // namespace pw::gui
