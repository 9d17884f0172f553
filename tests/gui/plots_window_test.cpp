// The Plots window: opened from a tile and the log box, the directories and
// plots of the last scan, the filter, and both languages.
#include "plots_window/plots_window.h"
#include "client/command.h"
#include "client/fork_client.h"
#include "main_window_fixture.h"
#include "widgets/harvester_widget.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QTreeWidget>

namespace pw::gui {
namespace {

class PlotsWindowTest : public MainWindowTest {};

TEST_F(PlotsWindowTest, OpensFromTheTileAndTheLogBoxAndReadsInBothLanguages) {
    const HarvesterItemPtr chia = installFork("chia");
    ASSERT_FALSE(runStatus(CommandExecEnv(*chia, {"init"})));
    const QString id = QString(63, QChar('a'));
    QStringList files;
    for (const QString dir : {"plots 1", "plots 2"}) {
        QDir().mkpath(homePath(dir));
        ASSERT_FALSE(runStatus(CommandExecEnv(*chia, {"plots", "add", "-d", homePath(dir)})));
    }
    for (const QString& name : {"plots 1/plot-k32-2023-05-01-08-30-" + id + "1.plot",
                                "plots 1/plot-k32-2023-05-01-08-30-" + id + "2.plot",
                                "plots 2/plot-k32-" + id + "3.plot2"}) {
        QFile f(homePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(101) << 30));
        files << f.fileName();
    }
    open(2);
    // What the client said of one plot, as a live log line.
    server_.controller("chia")->handleLogLine(
        ("2025-06-01T08:30:00.125 2.5.7 harvester chia.plotting.manager   : ERROR    Failed to "
         "open file " +
         files[1] + ". Invalid file: bad magic number.")
            .toUtf8());
    window_->farm().scanPlots();

    // The tile's menu holds "Plots" after "History".
    HarvesterWidget* tile = window_->widget("chia");
    ASSERT_NE(tile, nullptr);
    QTimer::singleShot(200, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions()[1]->text(), "Plots");
        menu->actions()[1]->trigger();
        menu->close();
    });
    tile->showMenu(QPoint(5, 5));
    TFormPlots* w = window_->formPlots();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    EXPECT_EQ(w->fork(), "chia");
    EXPECT_EQ(w->windowTitle(), "Plots — chia");
    ASSERT_EQ(w->directoryList()->topLevelItemCount(), 2);
    QTreeWidgetItem* first =
        w->directoryList()->findItems(homePath("plots 1"), Qt::MatchExactly)[0];
    EXPECT_EQ(first->text(2), "2");
    EXPECT_EQ(first->text(3), "0.197 TiB");
    EXPECT_EQ(first->text(4), "v1 2, v2 0; k32 2");
    EXPECT_EQ(w->plotList()->topLevelItemCount(), 3);
    EXPECT_EQ(w->summary()->text().left(67),
              "2 farmed, 1 could not be opened, 0 left out, 0 duplicates (scanned ");
    w->setFilter(TFormPlots::FailedToOpen);
    ASSERT_EQ(w->plotList()->topLevelItemCount(), 1);
    QTreeWidgetItem* bad = w->plotList()->topLevelItem(0);
    EXPECT_EQ(bad->text(0), "could not be opened");
    EXPECT_EQ(bad->text(1), files[1]);
    EXPECT_EQ(bad->text(4), "Invalid file: bad magic number.");
    screenshot(w, "plots-en");

    // Chinese, switched while it is open.
    ChangeLang(kLangChinese);
    window_->ChangeLang();
    EXPECT_EQ(w->windowTitle(), "农田 — chia");
    EXPECT_EQ(w->plotList()->headerItem()->text(0), "状态");
    EXPECT_EQ(w->directoryList()->headerItem()->text(5), "可用空间");
    EXPECT_EQ(w->plotList()->topLevelItem(0)->text(0), "无法打开");
    EXPECT_TRUE(w->summary()->text().startsWith("耕种中 2，无法打开 1"));
    w->setFilter(TFormPlots::All);
    screenshot(w, "plots-zh");
    ChangeLang(kLangEnglish);
    window_->ChangeLang();

    // The log box's menu offers the plots of the fork whose log it shows;
    // Esc closes the window.
    w->close();
    window_->setSelectLog("chia");
    QTimer::singleShot(200, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        QAction* last = menu->actions().last();
        EXPECT_EQ(last->text(), "Plots — chia");
        last->trigger();
        menu->close();
    });
    Q_EMIT window_->ui->MemoLog->customContextMenuRequested(QPoint(5, 5));
    ASSERT_TRUE(w->isVisible());
    w->activateWindow();
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());

    // The tile's size comes from the files (this client logs only a count).
    EXPECT_TRUE(QTest::qWaitFor([&] { return tile->PlotsSize->text() == "0.296T"; }, 3000))
        << tile->PlotsSize->text().toStdString();
}

}  // namespace
}  // namespace pw::gui
