#include "main_window/main_window.h"
#include "client/command.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "main_window_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QTreeWidget>
#include "net/http.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "ui_form_main.h"
#include "widgets/dialogs.h"
#include "widgets/harvester_widget.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace pw::gui {
namespace {

TEST(TilePlaceTest, IndexToPageAndPosition) {
    struct Case {
        int index, page, left, top;
    };
    // With 4 tiles a row, 40 a page and tiles of 321 x 71, index 39 is column 3 of row 9: left 3 x
    // 321 = 963, top 9 x 71 = 639. Index 40 starts over at the corner of page 1. The cases sit on
    // both sides of that page break.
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
    if (qEnvironmentVariableIsSet("PW_PROBE_INSTANCE"))
        std::_Exit(platform::singleInstanceTaken(qEnvironmentVariable("PW_PROBE_INSTANCE")) ? 7
                                                                                            : 0);
    const QString name = QStringLiteral("pw-test-%1").arg(QCoreApplication::applicationPid());
    EXPECT_FALSE(platform::singleInstanceTaken(name));
    ASSERT_TRUE(platform::acquireSingleInstance(name));
    EXPECT_TRUE(platform::acquireSingleInstance(name));  // the holder itself
    // Another process (this test program again, told to only look).
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PW_PROBE_INSTANCE", name);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=SingleInstanceTest.ASecondProcessIsRefused"});
    ASSERT_TRUE(waitForProcessEnd(child, 30000));
    EXPECT_EQ(child.exitCode(), 7);
}

TEST_F(MainWindowTest, GridSizesTheWindowAndShowsPages) {
    TFormMain& w = open(50, "4X10");
    EXPECT_EQ(w.width(), 1294);
    EXPECT_EQ(w.height(), 988);  // the toolbar, the farm's summary row, ten rows, the log box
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

// After any rebuild every page's tab is there to click, not only marked visible.
TEST_F(MainWindowTest, EveryPagesTabCanBeReachedAfterARebuild) {
    // The window starts with one page, 5 tiles of the 24 that fit, so the rebuild below has to add
    // tabs to a bar that was laid out for one.
    TFormMain& w = open(5, "3X8");
    // The window must really be on screen here: the tab rectangles compared below are only
    // meaningful once the bar has been laid out.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTabWidget* tabs = w.ui->PageControlHarvests;
    QTabBar* bar = tabs->tabBar();
    for (const HarvesterItemPtr& item : server_.harvesterList())
        item->setChecked(true);
    // The two calls belong together and in this order, here and in the other tests that rebuild
    // the tiles after a change of the checked harvesters.
    w.setHarvesterLoading();  // as after the settings window's Save
    w.setHarvester();
    QTest::qWait(50);
    // 76 harvesters at 24 a page fill three pages (72) and leave 4 tiles for a fourth, so tabs 0
    // to 3 are expected and tab 4 is not.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(tabs->isTabVisible(i)) << i;
        // isTabVisible only returns a flag. A tab pushed past the end of the bar still has that
        // flag set, so its rectangle is compared with the bar's own.
        EXPECT_TRUE(bar->rect().contains(bar->tabRect(i))) << "page " << i + 1 << " cut off";
    }
    EXPECT_FALSE(tabs->isTabVisible(4));
}

// The window never reaches past the screen's available area (1920 x 1080
// here): the log box shrinks, then a page holds fewer rows; and a rebuild
// keeps it on the screen.
TEST_F(MainWindowTest, TheWindowStaysOnTheScreen) {
    TFormMain& w = open(76, "4X14");
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QRect area = w.screen()->availableGeometry();
    EXPECT_LE(w.frameGeometry().height(), area.height());
    EXPECT_GE(w.ui->MemoLog->height(), 80);  // a few lines still
    EXPECT_GE(w.tilesPerPage() * 8, 76);     // every tile on a page
    // The layout box says what the pages show, not the 4X14 chosen.
    ASSERT_LT(w.tilesPerPage(), 4 * 14);
    EXPECT_EQ(w.ui->CBLineNum->currentText(), QString("4X%1").arg(w.tilesPerPage() / 4));
    EXPECT_EQ(
        w.ui->CBLineNum->toolTip(),
        QString("4X14 is chosen; the screen (or eight pages for every harvester) makes it 4X%1")
            .arg(w.tilesPerPage() / 4));
    // Moved low, then rebuilt (as after the settings window's Save): back on screen.
    w.move(100, area.bottom() - 100);
    w.setHarvesterLoading();
    w.setHarvester();
    EXPECT_TRUE(area.contains(w.frameGeometry())) << w.frameGeometry().y();
}

TEST_F(MainWindowTest, NothingShownAndTooManyForEightPages) {
    TFormMain& w = open(0);
    EXPECT_EQ(w.height(), 278);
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
    w.ui->MemoLog->clear();  // the first start's guidance has spoken there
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

// Calls the window's handler directly after setting the text, so this covers the check itself; the
// next test covers the keys and clicks that lead to it.
TEST_F(MainWindowTest, FarmerAddressEdit) {
    TFormMain& w = open(2);
    const QString fork = server_.harvesterList()[0]->Name;
    FocusLineEdit* edit = w.widget(fork)->EditIP;
    edit->setText("10.0.0.5");
    w.editIPChange(edit);
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "10.0.0.5");
    // Not an address in textual form: refused, and the box shows the address in use again.
    for (const char* bad : {"300.1.1.1", "127.1", "010.0.0.1", " 10.0.0.6"}) {
        // The four texts each break the textual form in their own way: a part above 255, too few
        // parts, a leading zero and a leading blank. The blank is not trimmed away, the address is
        // refused.
        edit->setText(bad);
        w.editIPChange(edit);
        EXPECT_EQ(edit->text(), "10.0.0.5") << bad;
        EXPECT_EQ(server_.controller(fork)->Item->ip(), "10.0.0.5") << bad;
    }
    // One dialog for each refused text. The count is checked again at the end to show that the
    // IPv6 address and the empty text raised none.
    EXPECT_EQ(answers_->asked.size(), 4);
    EXPECT_EQ(answers_->asked.first(), "ip address is incorrect");

    edit->setText("fe80::1");
    w.editIPChange(edit);
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "fe80::1");
    edit->setText("");
    w.editIPChange(edit);  // empty is accepted
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "");
    EXPECT_EQ(answers_->asked.size(), 4);
}

TEST_F(MainWindowTest, TheAddressIsCheckedOnEnterAndBeforeAClickActs) {
    TFormMain& w = open(2);
    // Focus changes and key presses need a window on screen, so unlike the previous test this one
    // shows it first.
    w.show();
    QTest::qWait(50);
    const QString fork = server_.harvesterList()[0]->Name;
    HarvesterWidget* tile = w.widget(fork);
    // Buttons and the log box take the focus on a click (no tab stop).
    EXPECT_EQ(tile->Start->focusPolicy(), Qt::ClickFocus);
    // Taking the focus on a click is what makes the address box lose it, and that loss is what
    // gets the address checked before the button acts. With no focus policy a click would leave
    // the box unchecked.
    EXPECT_EQ(w.ui->BtnStartAll->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(w.ui->MemoLog->focusPolicy(), Qt::ClickFocus);

    // Enter confirms.
    tile->EditIP->setFocus();
    tile->EditIP->setText("10.1.2.3");
    QTest::keyClick(tile->EditIP, Qt::Key_Return);
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "10.1.2.3");

    // A bad address, then a click on the tile's start button: one dialog, no start.
    tile->EditIP->setFocus();
    tile->EditIP->setText("1.2.3");
    QTest::mouseClick(tile->Start, Qt::LeftButton);
    // Comparing the whole list proves two things at once: the bad address was refused once, not
    // twice, and the start did not go on to its own message about the missing client.
    EXPECT_EQ(answers_->asked, QStringList({"ip address is incorrect"}));
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "10.1.2.3");
    EXPECT_FALSE(logLines().join("\n").contains("starting"));
    // A good new address, then the click: the start uses it (here: the client
    // is missing, which the start says, after taking the address).
    tile->EditIP->setFocus();
    tile->EditIP->setText("10.9.9.9");
    QTest::qWait(1100);  // past the refusal of the previous click
    QTest::mouseClick(tile->Start, Qt::LeftButton);
    EXPECT_EQ(server_.controller(fork)->Item->ip(), "10.9.9.9");
    // One message from the refused address before, one from this start. The good address added
    // none.
    EXPECT_EQ(answers_->asked.size(), 2);
    EXPECT_TRUE(answers_->asked.last().startsWith("Please download the fork first"));
}

TEST_F(MainWindowTest, StartAllCancelledStartsNothingAndTheWindowIsCentred) {
    TFormMain& w = open(2, "2X5");
    // The button asks for the interval between starts; this answer stands for closing that dialog
    // without choosing.
    answers_->choice = Prompter::kChoiceCancelled;
    QTest::mouseClick(w.ui->BtnStartAll, Qt::LeftButton);
    EXPECT_EQ(answers_->asked.size(), 1);
    EXPECT_TRUE(w.ui->BtnStartAll->isEnabled());
    // Gives a start that was wrongly under way the time to write its "starting" line before the
    // log is searched.
    QTest::qWait(200);
    EXPECT_FALSE(logLines().join("\n").contains("starting"));

    const QRect screen = w.screen()->availableGeometry();
    // A window larger than the screen cannot be centred within it, so the check applies only when
    // both sides fit.
    if (w.width() <= screen.width() && w.height() <= screen.height()) {
        // One pixel of difference is allowed because the centre is a whole number and an odd
        // remainder cannot be split evenly.
        EXPECT_LE(std::abs(w.frameGeometry().center().x() - screen.center().x()), 1);
        EXPECT_LE(std::abs(w.frameGeometry().center().y() - screen.center().y()), 1);
    }
}

// The button's object name starts with "BtnStart" or "BtnStop" and ends with the fork's name;
// other tests here read it to tell whether a harvester counts as running. SetStartOrStop is called
// directly, so no process is involved.
TEST_F(MainWindowTest, StartButtonNameCarriesTheState) {
    TFormMain& w = open(1);
    const QString fork = server_.harvesterList()[0]->Name;
    HarvesterWidget* tile = w.widget(fork);
    EXPECT_EQ(tile->Start->objectName(), "BtnStart" + fork);
    EXPECT_EQ(tile->Start->text(), "start");
    tile->SetStartOrStop(fork, true);
    EXPECT_EQ(tile->Start->objectName(), "BtnStop" + fork);
    // The farmer's address cannot be edited while the harvester runs.
    EXPECT_FALSE(tile->EditIP->isEnabled());
    EXPECT_EQ(tile->background(), kActiveGreen);
    ChangeLang(kLangChinese);
    // The global call picks the language and this one rewrites the window's texts. The button must
    // come out as "stop" in the new language, so the tile's running state has to survive the
    // rewrite.
    w.ChangeLang();
    EXPECT_EQ(tile->Start->text(), "停止");
    EXPECT_EQ(tile->PlotsT->text(), "农田:");
    ChangeLang(kLangEnglish);
    w.ChangeLang();
    EXPECT_EQ(tile->Start->text(), "stop");
    EXPECT_EQ(tile->PlotsT->text(), "plot:");
    EXPECT_EQ(tile->PlotsSizeT->text(), "plotSize:");
    // Values stand right of their titles, whatever the language.
    EXPECT_GT(tile->Plots->x(), tile->PlotsT->x() + tile->PlotsT->width() - 1);
    // x + width - 1 is the title's last pixel column, so the value may start right after it but
    // not on it.
    EXPECT_GT(tile->PlotsSize->x(), tile->PlotsSizeT->x() + tile->PlotsSizeT->width() - 1);
    tile->SetStartOrStop(fork, false);
    EXPECT_EQ(tile->Start->objectName(), "BtnStart" + fork);
    // A stopped tile has no colour of its own, which shows as an invalid QColor and not as white.
    EXPECT_FALSE(tile->background().isValid());

    // Two equal versions leave the label in the normal title colour; an empty second one turns it
    // red.
    tile->SetNewVersion("1.2.3", "1.2.3");
    EXPECT_EQ(tile->Version->palette().color(QPalette::WindowText), kTitleColour);
    tile->SetNewVersion("1.2.3", "");
    EXPECT_EQ(tile->Version->palette().color(QPalette::WindowText), kRed);

    // A fork whose client is missing: the start only says so.
    QTest::mouseClick(tile->Start, Qt::LeftButton);
    EXPECT_EQ(answers_->asked, QStringList({"Please download the fork first: " + fork}));
}

TEST_F(MainWindowTest, CountdownAndItsCancel) {
    // Set before the window opens, so that the window finds automatic starting switched on.
    ASSERT_FALSE(SetAutoRun(true));
    TFormMain& w = open(2);
    EXPECT_FALSE(w.autoRunDone());
    // The ticks take their time as an argument, so the test moves the clock by hand and runs
    // through the ten seconds without waiting for them.
    const qint64 t0 = QDateTime::currentSecsSinceEpoch();
    w.startTicker(t0);
    w.timeTick(t0);  // ticks run on a background task in the program; here on this thread
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Starting in 10 seconds");
    // The caption shows what is left of ten seconds: 10 - 9 = 1.
    w.timeTick(t0 + 9);
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Starting in 1 seconds");
    // During the countdown a click on this button cancels the automatic start; it does not ask for
    // an interval as it does otherwise.
    QTest::mouseClick(w.ui->BtnStartAll, Qt::LeftButton);
    EXPECT_TRUE(w.autoRunDone());
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Start All");
    EXPECT_TRUE(answers_->asked.isEmpty());  // no interval dialog
    // The moment at which the cancelled countdown would have run out. The button being enabled
    // shows that no run began.
    w.timeTick(t0 + 10);
    EXPECT_TRUE(w.ui->BtnStartAll->isEnabled());

    // "Stop All" during the countdown ends it as well: no start, no stale countdown.
    TFormMain& again = open(2);
    // The setting is still on, so the new window counts down again. The first window is gone by
    // now and w must not be used any more.
    again.startTicker(t0);
    again.timeTick(t0 + 8);
    EXPECT_EQ(again.ui->BtnStartAll->text(), "Starting in 2 seconds");
    QTest::mouseClick(again.ui->BtnStopAll, Qt::LeftButton);
    EXPECT_TRUE(again.autoRunDone());
    EXPECT_EQ(again.ui->BtnStartAll->text(), "Start All");
    // Two seconds past the end of the countdown: neither the old caption nor a late start may come
    // back.
    again.timeTick(t0 + 12);
    EXPECT_EQ(again.ui->BtnStartAll->text(), "Start All");
    EXPECT_TRUE(again.ui->BtnStartAll->isEnabled());
    // Stopping goes on after the click has returned. The button is enabled again when that is
    // over, and the test waits for it before the window is taken down.
    ASSERT_TRUE(QTest::qWaitFor([&] { return again.ui->BtnStopAll->isEnabled(); }, 20000));
}

// Labels of a tile that overlap each other or leave the tile's inside, and
// labels too narrow for their text.
QStringList tileLayoutFaults(const HarvesterWidget& t) {
    QStringList faults;
    // The contents rectangle leaves out the panel's frame, and a child's geometry is given in the
    // panel's coordinates too, so the two can be compared directly.
    const QRect inside = t.Panel->contentsRect();
    QList<QWidget*> parts;
    // Only direct children are collected, since a nested widget's geometry would be relative to
    // another parent. Hidden parts are left out because they may share a place with a shown one.
    for (QWidget* c : t.Panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!c->isHidden()) parts << c;
    for (QWidget* c : parts) {
        if (!inside.contains(c->geometry()))
            faults << QString("%1 leaves the tile (%2,%3 %4x%5)")
                          .arg(c->objectName().isEmpty() ? c->property("text").toString()
                                                         : c->objectName())
                          .arg(c->x())
                          .arg(c->y())
                          .arg(c->width())
                          .arg(c->height());
        // A label holding a picture has no text to measure, so the width test is for text labels
        // only.
        if (auto* l = qobject_cast<QLabel*>(c);
            l && l->pixmap().isNull() && l->fontMetrics().horizontalAdvance(l->text()) > l->width())
            faults << "\"" + l->text() + "\" does not fit its label";
        // A button's caption within what its style leaves inside the frame.
        if (auto* b = qobject_cast<QPushButton*>(c)) {
            // initFrom copies the button's rectangle and state, from which the style works out the
            // inner area. An empty option would give a width that has nothing to do with this
            // button.
            QStyleOptionButton opt;
            opt.initFrom(b);
            const int room =
                b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
            if (b->fontMetrics().horizontalAdvance(b->text()) > room)
                faults << "\"" + b->text() + "\" does not fit its button";
        }
    }
    // j starts behind i, so a pair is compared once and no part with itself. Parts that merely
    // touch pass, as QRect::intersects needs at least one shared pixel.
    for (int i = 0; i < parts.size(); ++i)
        for (int j = i + 1; j < parts.size(); ++j)
            if (parts[i]->geometry().intersects(parts[j]->geometry())) {
                // Names a part by its text, as most readable in a failure message, and by its
                // object name when it has none.
                auto label = [](QWidget* w) {
                    const QString text = w->property("text").toString();
                    return text.isEmpty() ? w->objectName() : text;
                };
                faults << label(parts[i]) + " overlaps " + label(parts[j]);
            }
    return faults;
}

TEST_F(MainWindowTest, EverythingFitsAtFarmScaleInBothLanguages) {
    // 76 harvesters on eight pages, in a wide and in the narrowest window,
    // with the largest figures a real farm shows.
    for (const char* layout : {"5X2", "2X5"}) {
        SCOPED_TRACE(layout);
        TFormMain& w = open(76, layout);
        ASSERT_TRUE(w.ui->PageControlHarvests->isTabVisible(7));
        // One set of long figures serves every tile; only the name changes in the loop below.
        HarvesterTotal big;
        big.Plots = 12345;
        big.PlotsErr = 1234;
        big.PlotsSize = 1234.567;
        big.ProofsSum = 123456;
        big.EligibleSum = 654321;
        big.HarvestsCount = 987654;
        // The sums are built backwards from the averages the tile works out: this one divides by
        // the count to 12.345 s, and the eligible one by 1000 x 654321 to 1.234 s.
        big.HarvestsTimeSum = 987654 * 12.345;
        big.EligibleCount = 1000;
        big.EligibleTimeSum = 1000 * 654321 * 1.234;
        big.Timestamp = QDateTime::currentSecsSinceEpoch();
        for (const HarvesterItemPtr& item : server_.harvesterList()) {
            big.Name = item->Name;
            item->setVersion("2.4.4");
            w.showHarvester(big);
        }
        QTest::qWait(100);
        for (const char* lang : {kLangEnglish, kLangChinese}) {
            SCOPED_TRACE(lang);
            ChangeLang(lang);
            w.ChangeLang();
            QTest::qWait(50);
            for (const HarvesterItemPtr& item : server_.harvesterList()) {
                const QStringList faults = tileLayoutFaults(*w.widget(item->Name));
                EXPECT_TRUE(faults.isEmpty())
                    << item->Name.toStdString() << ": " << faults.join("; ").toStdString();
                // One faulty tile is enough to fail; without the break the same fault could be
                // reported 76 times.
                if (!faults.isEmpty()) break;
            }
            // Page tabs and the hint beside them, for every page count.
            QTabWidget* tabs = w.ui->PageControlHarvests;
            // Sets the tabs' visibility by hand, which tries all page counts without rebuilding
            // the tiles. The last round leaves eight tabs visible, and the picture of page 8
            // further down relies on that.
            for (int pages = 1; pages <= 8; ++pages) {
                for (int i = 0; i < 8; ++i)
                    tabs->setTabVisible(i, i < pages);
                QTest::qWait(10);
                QTabBar* bar = tabs->tabBar();
                // The size hint is the room the tabs ask for. Both rectangles are mapped to the
                // window, because the bar and the hint panel have different parents.
                const QRect barRect(bar->mapTo(&w, QPoint(0, 0)), bar->sizeHint());
                const QRect tip(w.ui->PanelTip->mapTo(&w, QPoint(0, 0)), w.ui->PanelTip->size());
                EXPECT_FALSE(barRect.intersects(tip)) << pages << " pages";
                // Measures the text itself at the label's position, since a label can be wide
                // enough and still be cut off by the panel around it.
                const QRect text(
                    w.ui->LabelLog->mapTo(&w, QPoint(0, 0)),
                    QSize(w.ui->LabelLog->fontMetrics().horizontalAdvance(w.ui->LabelLog->text()),
                          w.ui->LabelLog->height()));
                EXPECT_TRUE(tip.contains(text)) << "the hint is cut";
            }
            // The countdown on the start-all button leaves the layout label alone.
            w.setStartAllCaption(IdResF("start_all_time", {qint64(10)}));
            const QRect button(w.ui->BtnStartAll->mapTo(&w, QPoint(0, 0)),
                               w.ui->BtnStartAll->size());
            const QRect label(w.ui->LabelLayout->mapTo(&w, QPoint(0, 0)),
                              w.ui->LabelLayout->size());
            EXPECT_FALSE(button.intersects(label));
            EXPECT_GE(w.ui->BtnStartAll->width(), w.ui->BtnStartAll->sizeHint().width());
            EXPECT_GE(
                w.ui->LabelLayout->width(),
                w.ui->LabelLayout->fontMetrics().horizontalAdvance(w.ui->LabelLayout->text()));
            tabs->setCurrentIndex(0);
            screenshot(&w, QString("main-76-%1-%2-page1").arg(layout, lang));
            tabs->setCurrentIndex(7);
            screenshot(&w, QString("main-76-%1-%2-page8").arg(layout, lang));
            tabs->setCurrentIndex(0);
            // Puts the normal caption back, so the next language starts its checks without a
            // countdown on the button.
            w.setStartAllCaption(IdRes("oneStart"));
        }
    }
}

TEST_F(MainWindowTest, StatisticsOnTheTileAndActivityColours) {
    TFormMain& w = open(1);
    const QString fork = server_.harvesterList()[0]->Name;
    HarvesterWidget* tile = w.widget(fork);
    auto c = server_.controller(fork);
    // Sets the state by hand: the tile then treats the harvester as running although no client was
    // started, which the green dot and the "BtnStop" name below confirm.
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
    // The figures reach the tile a little later than the call, so the first one is awaited; the
    // others are then read at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile->Plots->text() == "120"; }, 5000));
    // Three decimals, rounded: 12.3456 becomes 12.346.
    EXPECT_EQ(tile->PlotsSize->text(), "12.346T");
    EXPECT_EQ(tile->EligibleAvgTime->text(), "1.000s");  // 6.0 / (2 x 3)
    // The time of all lookups divided by their number: 1.0 / 4.
    EXPECT_EQ(tile->CountAvgTime->text(), "0.250s");
    EXPECT_EQ(tile->Proofs->text(), "2");
    EXPECT_EQ(tile->Count->text(), "4");
    EXPECT_EQ(tile->LastTime->palette().color(QPalette::WindowText), kRed);  // older than 60 s
    EXPECT_EQ(tile->Shape->brush(), kDotGreen);
    EXPECT_EQ(tile->Start->objectName(), "BtnStop" + fork);

    // The ticker paints a farming harvester without recent activity stale red;
    // it reads the controller's own figures, which a log line sets here.
    w.startTicker(now - 10);
    // The line carries a time three minutes back, so what the controller remembers as its last
    // activity is already old when the tick comes.
    c->handleLogLine(
        QDateTime::fromSecsSinceEpoch(now - 180).toString("yyyy-MM-ddTHH:mm:ss.zzz").toUtf8() +
        " harvester chia.harvester.harvester: INFO     0 plots were eligible for farming "
        "5e6f7a8b9c... "
        "Found 0 proofs. Time: 0.1 s. Total 120 plots");
    w.timeTick(now);
    EXPECT_EQ(tile->background(), kStaleRed);
    EXPECT_FALSE(c->Update.load());
}

// A stopped harvester shows what the store holds of it, not zeros.
TEST_F(MainWindowTest, StoredFiguresShowAtStart) {
    QString fork;  // the one open(1) shows
    Database::instance().exec("SELECT name FROM harvester_list ORDER BY sort, name LIMIT 1", {},
                              [&](const SqlRow& r) { fork = r.text(0); });
    ASSERT_FALSE(HarvesterTotalSave({{"name", fork}, {"plots", 321}, {"proofs_sum", 4}}));
    TFormMain& w = open(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.widget(fork)->Plots->text() == "321"; }, 5000))
        << w.widget(fork)->Plots->text().toStdString();
    EXPECT_EQ(w.widget(fork)->Proofs->text(), "4");
    // The farm at a glance: the row above the pages, its figures as links.
    w.showFarmSummary();
    const QString row = w.farmSummaryRow()->text();
    EXPECT_TRUE(row.startsWith("Farming 0/1 · farmer 0 · 321 plots, ")) << row.toStdString();
    EXPECT_TRUE(row.contains("href=\"alerts\"")) << row.toStdString();
    EXPECT_TRUE(w.farmSummaryRow()->isVisibleTo(&w));
    EXPECT_EQ(w.farmSummaryRow()->y(), 30);
    EXPECT_GE(w.ui->PanelList->y(), w.farmSummaryRow()->geometry().bottom());
    Q_EMIT w.farmSummaryRow()->linkActivated("alerts");
    ASSERT_NE(w.findChild<QTreeWidget*>("TreeAlerts"), nullptr);
    EXPECT_TRUE(w.findChild<QTreeWidget*>("TreeAlerts")->window()->isVisible());
    w.findChild<QTreeWidget*>("TreeAlerts")->window()->close();
}

// The window serves the farm's /metrics as the headless program does, and
// a bad address in the settings is said in the log box, not a failure.
TEST_F(MainWindowTest, TheWindowServesTheMetricsTheSettingsAskFor) {
    // Port 0 lets the system choose a free one, so runs side by side do not clash; metricsPort()
    // then tells which it was.
    ASSERT_FALSE(saveConfigItem("metricsListen", "127.0.0.1:0"));
    TFormMain& w = open(2);
    ASSERT_GT(w.farm().metricsPort(), 0);
    std::atomic<bool> done{false};
    QString page;
    // The request blocks its thread, so it runs apart while this thread keeps handling events in
    // qWaitFor. `page` is written there before `done` is set and read here only after the join.
    std::thread get([&] {
        page = RequestGet(QString("http://127.0.0.1:%1/metrics").arg(w.farm().metricsPort())).value;
        done = true;
    });
    // An expectation and not an assertion: returning from here with the thread not joined would
    // end the whole test program.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    get.join();
    EXPECT_TRUE(page.contains("plotwarden_build_info{version=\"v4.0.10\"} 1"));
    // One such line for each harvester shown, and open(2) shows two.
    EXPECT_EQ(page.count("plotwarden_harvester_up{"), 2) << page.toStdString();

    ASSERT_FALSE(saveConfigItem("metricsListen", "not an address"));
    TFormMain& again = open(1);
    // Port 0 is how the farm says that nothing is served. The window opened all the same.
    EXPECT_EQ(again.farm().metricsPort(), 0);
    EXPECT_TRUE(logLines().join('\n').contains(
        "the metrics endpoint is not served: metricsListen: \"not an address\""))
        << logLines().join('\n').toStdString();
}

TEST_F(MainWindowTest, ClearLogLeavesItsResultFirst) {
    TFormMain& w = open(1);
    w.addLogBox(QString(), "old line");
    // Asked first; No keeps everything (the log box and the stored figures).
    answers_->yes = false;
    // The stored figure is a marker: if "No" were ignored, the 7 checked below would be gone.
    const QString fork = server_.harvesterList()[0]->Name;
    ASSERT_FALSE(HarvesterTotalSave({{"name", fork}, {"plots", 7}}));
    QTest::mouseClick(w.ui->BtnClearLog, Qt::LeftButton);
    QTest::mouseClick(w.ui->BtnClearData, Qt::LeftButton);
    ASSERT_EQ(answers_->asked.size(), 2);
    EXPECT_TRUE(answers_->asked[0].contains("deletes the log files"))
        << answers_->asked[0].toStdString();
    EXPECT_TRUE(answers_->asked[1].contains("deletes the statistics of every harvester"))
        << answers_->asked[1].toStdString();
    // Leaves time for a deletion that should not have begun to show its effect.
    QTest::qWait(200);
    EXPECT_TRUE(w.ui->MemoLog->toPlainText().contains("old line"));
    EXPECT_EQ(HarvesterTotalOne(fork).Plots, 7);
    answers_->yes = true;
    QTest::mouseClick(w.ui->BtnClearLog, Qt::LeftButton);
    // Waits for both conditions, as the button alone might be seen enabled before the result line
    // is in the box.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w.ui->BtnClearLog->isEnabled() && !logLines().isEmpty(); }, 5000));
    // The result must be the first line: the box is emptied before the message is written,
    // otherwise the message would be wiped with the rest.
    EXPECT_TRUE(logLines().first().endsWith("Clear the log file successfully"));
    EXPECT_FALSE(w.ui->MemoLog->toPlainText().contains("old line"));
}

// Installs the simulated client for the first `count` shown forks, pointed at a farmer.
class MainWindowSimTest : public MainWindowTest {
  protected:
    // Must run before open(), which then finds the farmer's address in the store. `count` may not
    // exceed the number of harvesters in the list. `scenario` is handed to the simulated client
    // and is the same for all of them.
    QStringList installShown(int count, const QMap<QString, QString>& scenario = {}) {
        const int port = startFarmer();
        QStringList names;
        auto [list, err] = HarvesterListGet();
        for (int i = 0; i < count; ++i) {
            const QString name = list[i]->Name;
            installFork(name, scenario);
            writeFile("ssl/" + name + "/ca/private_ca.crt", "CA");
            // Written straight to the table, as there is no window yet whose address box could be
            // used. All the forks share the one farmer.
            Database::instance().exec(
                "UPDATE harvester_list SET ip = '127.0.0.1', port = ? WHERE name = ?",
                {qint64(port), name});
            names << name;
        }
        return names;
    }
};

// An empty home: a banner atop the log box and the log's lines say what to
// do first. They follow the steps taken, outlive a restart of the program and
// go for good once a harvester farms; the window keeps its size throughout.
TEST_F(MainWindowSimTest, AnEmptyHomeIsGuidedUntilAHarvesterFarms) {
    TFormMain* w = &open(3);
    QLabel* banner = w->firstStartBanner();
    ASSERT_TRUE(banner->isVisibleTo(w));
    const QSize size = w->size();
    EXPECT_TRUE(banner->text().contains("step 1 of 5: install the fork clients"))
        << banner->text().toStdString();
    EXPECT_TRUE(logLines().join('\n').contains("Getting started: the steps to farming"));
    EXPECT_TRUE(logLines().join('\n').contains("  1. install the fork clients"));
    EXPECT_GT(w->ui->MemoLog->y(), banner->geometry().bottom());
    EXPECT_EQ(w->ui->MemoLog->geometry().bottom(), w->ui->PanelLog->height() - 2);
    screenshot(w, "first-start-en");
    ChangeLang(kLangChinese);
    w->ChangeLang();
    EXPECT_TRUE(banner->text().contains("新手指引 · 第 1 步")) << banner->text().toStdString();
    screenshot(w, "first-start-zh");
    ChangeLang(kLangEnglish);
    w->ChangeLang();
    // Each step opens what takes it (the settings dialog is modal: closed from its loop).
    QString opened;
    QTimer::singleShot(300, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = modal->objectName();
            modal->close();
        }
    });
    Q_EMIT banner->linkActivated("conf");
    EXPECT_EQ(opened, "FormConfig");

    // A client installed and pointed at its farmer; the program started again.
    const QStringList names = installShown(1, {{"challenge_ms", "200"}});
    w = &open(3);
    banner = w->firstStartBanner();
    ASSERT_TRUE(banner->isVisibleTo(w));
    for (const char* done : {"\u2713 Clients", "\u2713 Farmer address", "\u2713 Farm CA"})
        EXPECT_TRUE(banner->text().contains(QString::fromUtf8(done)))
            << banner->text().toStdString();
    EXPECT_TRUE(logLines().join('\n').contains("  \u2713 1. install the fork clients"));

    const auto c = server_.controller(names[0]);
    c->setFollowerTiming(5, 50);
    w->farm().startHarvester(names[0]);
    ASSERT_TRUE(farmingSoon(c));
    w->showFarmSummary();
    EXPECT_FALSE(banner->isVisibleTo(w));
    EXPECT_TRUE(logLines().join('\n').contains("the first steps are done"));
    EXPECT_EQ(w->size(), size);
    EXPECT_EQ(w->ui->MemoLog->y(), 1);
    EXPECT_EQ(readConfigItem("firstStartGuide").value, "0");
    w->farm().stopHarvester(names[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->State.load() == HarvestsInfo::Stopped; }, 20000));
}

TEST_F(MainWindowSimTest, StartFromTheTileFarmThenStop) {
    const QStringList names = installShown(1, {{"challenge_ms", "200"}, {"retry_ms", "200"}});
    TFormMain& w = open(1);
    // A home with a client and its farmer is no new farmer's: no guidance.
    EXPECT_FALSE(w.firstStartBanner()->isVisibleTo(&w));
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
    // The summary row says it with the tile, not at its next reading.
    EXPECT_TRUE(w.farmSummaryRow()->text().startsWith("Farming 1/1 · farmer 1"))
        << w.farmSummaryRow()->text().toStdString();
    EXPECT_NE(tile->LastTime->text(), "00-00 00:00:00");

    QTest::mouseClick(tile->Start, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tile->Start->objectName() == "BtnStart" + fork; }, 20000));
    EXPECT_TRUE(logLines().last().endsWith("Successfully stop all"));
    EXPECT_EQ(server_.controller(fork)->State.load(), HarvestsInfo::Stopped);
    EXPECT_TRUE(processesUnder(server_.controller(fork)->Item->GetExePath()).isEmpty());

    // Started from elsewhere (the command line asks the farm): the tile's
    // controls wait for it as they do for a click.
    w.farm().startHarvester(fork);
    EXPECT_FALSE(tile->Start->isEnabled());
    EXPECT_FALSE(tile->EditIP->isEnabled());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tile->Start->objectName() == "BtnStop" + fork; }, 20000));
    EXPECT_TRUE(tile->Start->isEnabled());
    w.farm().stopHarvester(fork);
    EXPECT_FALSE(tile->Start->isEnabled());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tile->Start->objectName() == "BtnStart" + fork; }, 20000));
    EXPECT_TRUE(tile->Start->isEnabled());
}

TEST_F(MainWindowSimTest, StartAllThenStopAllTakeEachHarvesterOnce) {
    const QStringList names = installShown(7, {{"challenge_ms", "500"}});
    TFormMain& w = open(7);
    w.setIntervalScaleMs(20);   // a "10 s" interval lasts 0.2 s here
    answers_->choice = 0;       // "10"
    w.setSelectLog(QString());  // every harvester's lines in the log box
    QTest::mouseClick(w.ui->BtnStartAll, Qt::LeftButton);
    EXPECT_FALSE(w.ui->BtnStartAll->isEnabled());
    // The button tells how far the run is, then says "Start All" again.
    QStringList captions;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString now = w.ui->BtnStartAll->text();
            if (captions.isEmpty() || captions.last() != now) captions << now;
            return w.ui->BtnStartAll->isEnabled();
        },
        60000));
    // Polled, a caption that lasts a few milliseconds may pass unseen (the
    // three chains take their first three at once, and the last start ends the
    // run): what is seen counts up, out of seven, and ends in "Start All".
    const std::string seen = captions.join("|").toStdString();
    ASSERT_GE(captions.size(), 3) << seen;
    EXPECT_EQ(captions.last(), "Start All") << seen;
    int previous = 0;
    for (qsizetype i = 1; i + 1 < captions.size(); ++i) {
        const QRegularExpressionMatch m =
            QRegularExpression("^Starting (\\d)/7$").match(captions[i]);
        ASSERT_TRUE(m.hasMatch()) << seen;
        EXPECT_GT(m.captured(1).toInt(), previous) << seen;
        previous = m.captured(1).toInt();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logLines().join('\n').count("All started successfully") >= names.size(); },
        30000));
    const QString all = logLines().join('\n');
    for (const QString& n : names)
        EXPECT_EQ(all.count(n + QChar(0xFF1A) + "All started successfully"), 1) << n.toStdString();
    EXPECT_EQ(w.ui->BtnStartAll->text(), "Start All");

    w.setSelectLog(QString());
    // Asked first, with how many it stops: No stops nothing.
    answers_->yes = false;
    QTest::mouseClick(w.ui->BtnStopAll, Qt::LeftButton);
    ASSERT_FALSE(answers_->asked.isEmpty());
    EXPECT_TRUE(answers_->asked.last().startsWith("This stops every started harvester (7)"))
        << answers_->asked.last().toStdString();
    EXPECT_TRUE(w.ui->BtnStopAll->isEnabled());
    QTest::qWait(300);
    for (const QString& n : names)
        EXPECT_GT(server_.controller(n)->State.load(), HarvestsInfo::Stopped) << n.toStdString();
    answers_->yes = true;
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
