#pragma once

#include "plots/plot_health.h"

#include <QWidget>

class QComboBox;
class QKeyEvent;
class QLabel;
class QTimer;
class QTreeWidget;

namespace pw {
class Farm;
}

namespace pw::gui {

// One fork's plot directories with their figures, and its plots with their
// states (filterable), from the farm's last plot scan and what the client's
// log said. Everything it shows is in memory: nothing waits for a disk.
class TFormPlots : public QWidget {
  public:
    TFormPlots(const Farm& farm, QWidget* parent = nullptr);

    // The harvesters to choose from, in the main window's order.
    void setForks(const QStringList& forks);
    void showFork(const QString& fork);
    QString fork() const;

    // Which plots the list shows: every one, or those of one state.
    enum Filter { All = 0, Farmed, FailedToOpen, LeftOut, Duplicate };
    void setFilter(Filter filter);

    // Reads the figures afresh.
    void reload();
    void ChangeLang();

    QTreeWidget* directoryList() const { return dirs_; }
    QTreeWidget* plotList() const { return plots_; }
    QLabel* summary() const { return summary_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    const Farm& farm_;
    QComboBox* forks_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLabel* summary_ = nullptr;
    QTreeWidget* dirs_ = nullptr;
    QTreeWidget* plots_ = nullptr;
    QTimer* refresh_ = nullptr;
    qint64 shownScan_ = -1;
};

}  // namespace pw::gui
