#pragma once

#include "common/error.h"
#include "common/task_group.h"
#include "store/harvester_history.h"

#include <QWidget>

#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

class QKeyEvent;

namespace pw::gui {

class HistoryChart;

// One harvester's history over the last day, week, month or 90 days, as
// charts; the harvester is chosen in the window. The store is read on a
// background task, so neither opening nor switching waits for it.
class TFormHistory : public QWidget {
  public:
    explicit TFormHistory(QWidget* parent = nullptr);
    ~TFormHistory() override;

    // The harvesters to choose from, in the main window's order.
    void setForks(const QStringList& forks);
    // Shows `fork`'s history (reading it afresh).
    void showFork(const QString& fork);
    QString fork() const;

    enum Range { Day = 0, Week = 1, Month = 2, Quarter = 3 };
    void setRange(Range range);
    Range range() const { return range_; }
    static qint64 rangeSeconds(Range range);

    // Reads the shown harvester's range afresh; `done` runs on the
    // interface thread once the chart has it.
    void reload(std::function<void()> done = {});
    // Writes the buckets of the shown range as CSV (one row per ten minutes
    // recorded), all or nothing.
    Error exportCsv(const QString& path) const;
    // The texts of the current language.
    void ChangeLang();

    HistoryChart* chart() const { return chart_; }
    QLabel* summary() const { return summary_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void applyLoaded(std::vector<HistoryBucket> rows, const Error& err, qint64 from, qint64 to);
    void onExport();
    void updateSummary();

    QComboBox* forks_ = nullptr;
    QButtonGroup* ranges_ = nullptr;
    QPushButton* export_ = nullptr;
    QLabel* summary_ = nullptr;
    HistoryChart* chart_ = nullptr;
    QTimer* refresh_ = nullptr;
    Range range_ = Week;
    std::vector<HistoryBucket> rows_;  // the shown range, as read
    qint64 from_ = 0;
    qint64 to_ = 0;
    Error loadError_;
    int generation_ = 0;  // the newest read; older ones are dropped
    TaskGroup tasks_;
};

}  // namespace pw::gui
