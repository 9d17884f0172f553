// The history window: opened from a tile and the log box, its series and
// their points, hovering, ranges, languages and the CSV export.
#include "history_window/history_window.h"
#include "history_window/history_chart.h"
#include "main_window_fixture.h"
#include "store/harvester_history.h"
#include "widgets/harvester_widget.h"

#include <QApplication>
#include <QDateTime>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

namespace pw::gui {
namespace {

// A busy harvester's last `days`: a bucket every ten minutes, a proof now and
// then, slow lookups one afternoon, two hours without a farmer, three hours
// stopped, and plots added on the way.
std::vector<HistoryBucket> busyDays(qint64 now, int days) {
    std::vector<HistoryBucket> out;
    const qint64 last = HistoryBucket::startOf(now);
    for (qint64 start = last - qint64(days) * 86400 + 600, i = 0; start <= last;
         start += 600, ++i) {
        HistoryBucket b;
        b.start = start;
        const bool away = start > last - 10 * 3600 && start <= last - 8 * 3600;
        const bool stopped = start > last - 20 * 3600 && start <= last - 17 * 3600;
        if (away) {
            b.farmerLost = 600;
        } else if (stopped) {
            b.notRunning = 600;
        } else {
            for (int c = 0; c < 64; ++c) {
                const bool slow = start > last - 15 * 3600 && start <= last - 12 * 3600;
                b.addChallenge(slow && c % 4 == 0 ? 7.5 : 0.05 + 0.01 * (c % 30),
                               c % 5 == 0 ? 1 : 0, (i % 37 == 0 && c == 0) ? 1 : 0);
            }
        }
        b.plots = start < last - 3 * 86400 ? 2000 : 2150;
        b.plotsSize = double(b.plots) * 0.0989;
        out.push_back(b);
    }
    return out;
}

class HistoryWindowTest : public MainWindowTest {
  protected:
    void fill(const QString& fork, const std::vector<HistoryBucket>& buckets) {
        ASSERT_FALSE(Database::instance().execAll(historyAddStatements(fork, buckets)));
    }
    // Waits for the window's read of the store to reach its chart.
    static void reloaded(TFormHistory* w) {
        bool done = false;
        w->reload([&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    }
    const qint64 now_ = QDateTime::currentSecsSinceEpoch();
};

TEST_F(HistoryWindowTest, OpensFromATileWithEverySeriesAndReadsInBothLanguages) {
    const auto buckets = busyDays(now_, 90);
    fill("chia", buckets);
    open(3, "2X5");
    HarvesterWidget* tile = window_->widget("chia");
    ASSERT_NE(tile, nullptr);

    // The logo's double click opens the harvester's history.
    QTest::mouseDClick(tile->Image, Qt::LeftButton);
    TFormHistory* w = window_->formHistory();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->fork(), "chia");
    w->setRange(TFormHistory::Day);
    reloaded(w);
    HistoryChart* chart = w->chart();
    // A day is 144 ten-minute buckets, one point each: 12 of them without a
    // farmer (no lookups, shaded), one with the ten minutes under way to come.
    ASSERT_EQ(chart->slots().size(), 144u);
    const qint64 dayStart = HistoryBucket::startOf(now_) + 600 - 86400;
    int farming = 0, proofs = 0, lost = 0, stopped = 0, recorded = 0;
    for (const HistoryBucket& b : buckets) {
        if (b.start < dayStart) continue;
        ++recorded;
        farming += b.challenges > 0;
        proofs += b.proofs > 0;
        lost += b.farmerLost > 0;
        stopped += b.notRunning > 0;
    }
    EXPECT_EQ(lost, 12);
    EXPECT_EQ(stopped, 18);
    EXPECT_EQ(chart->pointCount("stopped"), stopped);
    for (const char* s : {"p50", "p95", "max", "eligible"})
        EXPECT_EQ(chart->pointCount(s), farming) << s;
    EXPECT_EQ(chart->pointCount("proofs"), proofs);
    EXPECT_EQ(chart->pointCount("lost"), lost);
    EXPECT_EQ(chart->pointCount("plots"), recorded);
    EXPECT_EQ(chart->pointCount("size"), recorded);

    // Hovering over the first slot without a farmer tells so, and its time.
    int away = -1;
    for (size_t i = 0; i < chart->slots().size(); ++i)
        if (chart->slots()[i].sum.farmerLost > 0) {
            away = int(i);
            break;
        }
    ASSERT_GE(away, 0);
    chart->hover(away);
    const QString text = chart->slotText(away);
    EXPECT_TRUE(text.contains("Without a farmer: 10 min")) << text.toStdString();
    EXPECT_TRUE(text.contains(
        QDateTime::fromSecsSinceEpoch(chart->slots()[size_t(away)].from).toString("HH:mm")));
    // A stretch the harvester did not run is told apart from a lost farmer.
    for (size_t i = 0; i < chart->slots().size(); ++i)
        if (chart->slots()[i].sum.notRunning > 0) {
            const QString stoppedText = chart->slotText(int(i));
            EXPECT_TRUE(stoppedText.contains("Not running: 10 min")) << stoppedText.toStdString();
            EXPECT_FALSE(stoppedText.contains("Without a farmer")) << stoppedText.toStdString();
            break;
        }
    screenshot(w, "history-busy-day-en");

    // 90 days fit the width: slots merge buckets, none is lost on the way.
    w->setRange(TFormHistory::Quarter);
    reloaded(w);
    EXPECT_LE(int(chart->slots().size()), chart->plotArea().width());
    qint64 challenges = 0, all = 0;
    for (const HistorySlot& s : chart->slots())
        challenges += s.sum.challenges;
    for (const HistoryBucket& b : buckets)
        all += b.challenges;
    EXPECT_EQ(challenges, all);
    EXPECT_TRUE(w->summary()->text().contains(QString::number(all)))
        << w->summary()->text().toStdString();
    // Proofs of slots too close for a mark each share one with their count:
    // every proof is in a mark, and the marks stay apart.
    qint64 proofsAll = 0, marked = 0;
    for (const HistorySlot& s : chart->slots())
        proofsAll += s.sum.proofs;
    chart->grab();  // painted
    for (int n : chart->proofMarks())
        marked += n;
    EXPECT_EQ(marked, proofsAll);
    EXPECT_LE(int(chart->proofMarks().size()), chart->plotArea().width() / 12 + 1);
    chart->hover(int(chart->slots().size()) - 30);
    screenshot(w, "history-busy-90d-en");

    // An idle harvester: nothing recorded, said so.
    w->showFork("chives");
    reloaded(w);
    EXPECT_EQ(chart->pointCount("p50"), 0);
    EXPECT_EQ(w->summary()->text(), "Nothing recorded in this range yet.");
    screenshot(w, "history-idle-en");

    // Chinese: the window's texts follow the switch.
    ChangeLang(kLangChinese);
    window_->ChangeLang();
    EXPECT_EQ(w->findChild<QPushButton*>("BtnRangeDay")->text(), "24 小时");
    EXPECT_EQ(w->summary()->text(), "此时间范围内尚无记录。");
    screenshot(w, "history-idle-zh");
    w->showFork("chia");
    w->setRange(TFormHistory::Week);
    reloaded(w);
    EXPECT_TRUE(w->summary()->text().startsWith("此范围内")) << w->summary()->text().toStdString();
    chart->hover(int(chart->slots().size()) / 2);
    EXPECT_TRUE(chart->slotText(int(chart->slots().size()) / 2).contains("挑战"));
    screenshot(w, "history-busy-week-zh");
    // Beside the narrow two-column main window.
    const QSize size = w->size();
    w->resize(w->minimumSizeHint().expandedTo(QSize(640, 440)));
    EXPECT_LE(w->width(), window_->width()) << "no wider than the 2X5 main window";
    screenshot(w, "history-busy-week-zh-narrow");
    w->resize(size);
    ChangeLang(kLangEnglish);
    window_->ChangeLang();
}

// Lookups of about 0.9 s keep clear of the axis's top, and the alerts'
// slow-lookup limit is in view.
TEST_F(HistoryWindowTest, TheLookupAxisHasRoomAboveTheHighestLookup) {
    std::vector<HistoryBucket> day;
    const qint64 last = HistoryBucket::startOf(now_);
    for (int i = 0; i < 144; ++i) {
        HistoryBucket b;
        b.start = last - i * 600;
        for (int c = 0; c < 60; ++c)
            b.addChallenge(c % 20 == 0 ? 0.95 : 0.85, 1, 0);
        day.push_back(b);
    }
    fill("chia", day);
    open(1);
    TFormHistory* w = window_->showHistory("chia");
    w->setRange(TFormHistory::Day);
    reloaded(w);
    EXPECT_GE(w->chart()->lookupAxisTop(), 10.0);  // 0.95 s well below, 5 s in view
    w->chart()->setSlowLimit(12);
    EXPECT_GE(w->chart()->lookupAxisTop(), 100.0);
    w->chart()->setSlowLimit(5);
    screenshot(w, "history-09s-en");
}

TEST_F(HistoryWindowTest, TheTileMenuAndTheLogBoxOpenTheHistoryToo) {
    open(3);
    HarvesterWidget* tile = window_->widget("chives");
    ASSERT_NE(tile, nullptr);
    // The tile's menu holds "History": chosen, it opens flax's.
    QTimer::singleShot(200, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions()[0]->text(), "History");
        menu->actions()[0]->trigger();
        menu->close();
    });
    tile->showMenu(QPoint(5, 5));
    ASSERT_NE(window_->formHistory(), nullptr);
    EXPECT_EQ(window_->formHistory()->fork(), "chives");

    // The log box's menu offers the history of the fork whose log it shows.
    window_->setSelectLog("chia");
    QTimer::singleShot(200, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        QAction* history = menu->actions().at(menu->actions().size() - 2);
        EXPECT_EQ(history->text(), "History — chia");
        history->trigger();
        menu->close();
    });
    Q_EMIT window_->ui->MemoLog->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(window_->formHistory()->fork(), "chia");
    // Esc closes it, as it does the other windows.
    ASSERT_TRUE(window_->formHistory()->isVisible());
    window_->formHistory()->activateWindow();
    QTest::keyClick(window_->formHistory(), Qt::Key_Escape);
    EXPECT_FALSE(window_->formHistory()->isVisible());
}

TEST_F(HistoryWindowTest, TheShownRangeExportsAsCsvThatReadsBackTheSame) {
    fill("chia", busyDays(now_, 8));
    open(1);
    TFormHistory* w = window_->showHistory("chia");
    w->setRange(TFormHistory::Week);
    reloaded(w);
    const QString path = homePath("export/chia.csv");
    QDir().mkpath(homePath("export"));
    ASSERT_FALSE(w->exportCsv(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    const qint64 to = HistoryBucket::startOf(now_) + 600;
    auto [rows, err] = historyLoad("chia", to - 7 * 86400, to);
    ASSERT_FALSE(err);
    ASSERT_EQ(lines.size(), qsizetype(rows.size()) + 2);  // the header and the final newline
    EXPECT_TRUE(lines[0].startsWith("start,end,start_unix,challenges,"));
    for (size_t i = 0; i < rows.size(); ++i) {
        const QList<QByteArray> c = lines[qsizetype(i) + 1].split(',');
        ASSERT_EQ(c.size(), 15);
        const HistoryBucket& b = rows[i];
        EXPECT_EQ(QDateTime::fromString(QString::fromUtf8(c[0]), Qt::ISODate).toSecsSinceEpoch(),
                  b.start);
        EXPECT_EQ(c[2].toLongLong(), b.start);
        EXPECT_EQ(c[3].toLongLong(), b.challenges);
        EXPECT_EQ(c[4].toLongLong(), b.eligible);
        EXPECT_EQ(c[5].toLongLong(), b.proofs);
        EXPECT_NEAR(c[6].toDouble(), b.lookupMean(), 1e-6);
        EXPECT_NEAR(c[8].toDouble(), b.lookupQuantile(0.95), 1e-6);
        EXPECT_NEAR(c[9].toDouble(), double(b.lookupMaxUs) / 1e6, 1e-6);
        EXPECT_EQ(c[10].toLongLong(), b.plots);
        EXPECT_EQ(c[12].toLongLong(), b.farmerLost);
        EXPECT_EQ(c[13].toLongLong(), b.notRunning);
        EXPECT_EQ(c[14].toLongLong(), b.proofsDropped);
    }

    // A file that cannot be written is an error, and nothing half-written is left.
    const QString blocked = homePath("export/blocked");
    QDir().mkpath(blocked + "/x.csv");
    EXPECT_TRUE(w->exportCsv(blocked + "/x.csv"));
    EXPECT_TRUE(QFileInfo(blocked + "/x.csv").isDir());
}

}  // namespace
}  // namespace pw::gui
