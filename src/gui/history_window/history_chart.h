#pragma once

#include "store/harvester_history.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <vector>

namespace pw::gui {

// One column of the chart: the stored buckets of its time merged, so that
// 90 days fit the width and p50/p95 still come from the lookups themselves.
struct HistorySlot {
    qint64 from = 0;
    qint64 to = 0;
    int buckets = 0;  // stored buckets merged in; 0: nothing is known of this time
    HistoryBucket sum;
    qint64 plots = -1;      // the last known within the slot, carried on
    double plotsSize = -1;  // TiB
};

// Slots of `from`..`to` (seconds), each `group` buckets wide, with `rows`
// (oldest first) merged in.
std::vector<HistorySlot> historySlots(const std::vector<HistoryBucket>& rows, qint64 from,
                                      qint64 to, int group);

// Lookup times (p50, p95, max) as lines on a logarithmic scale with proofs
// as marks, eligible plots per challenge, and plots and plot size as steps,
// over one time axis; time without a farmer is shaded. Hovering shows a
// slot's figures. Paints only what fits the width: never more than one
// slot per pixel column.
class HistoryChart : public QWidget {
  public:
    explicit HistoryChart(QWidget* parent = nullptr);

    void setData(std::vector<HistoryBucket> rows, qint64 from, qint64 to);
    const std::vector<HistorySlot>& slots() const { return slots_; }
    // Points drawn of a series: "p50", "p95", "max", "proofs", "eligible",
    // "plots", "size"; shaded slots: "lost".
    int pointCount(const QString& series) const;
    // The figures shown when hovering over slot `index`.
    QString slotText(int index) const;
    // Hovers over slot `index` (-1: none), as the mouse does.
    void hover(int index);
    QRect plotArea() const;
    // The top of the lookup-time axis (seconds), with room above the highest
    // lookup and the alerts' slow-lookup limit in view.
    double lookupAxisTop() const;
    // The slow-lookup limit drawn across the lookup band (the alerts' setting).
    void setSlowLimit(double seconds);
    // The proof marks drawn: one per stretch of slots too narrow for marks of
    // their own, with the proofs it holds.
    const std::vector<int>& proofMarks() const { return proofMarks_; }
    // Draws the chart again (its texts changed language).
    void redraw();

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    void regroup();
    // Everything but the hovered slot, drawn once for each change of data,
    // size or language: hovering repaints only its line and box.
    void paintChart(QPainter& p);
    void paintHover(QPainter& p);
    int slotAt(int x) const;
    double xOf(qint64 t) const;

    double slowLimit_ = 5;
    std::vector<int> proofMarks_;
    std::vector<HistoryBucket> rows_;
    qint64 from_ = 0;
    qint64 to_ = 0;
    std::vector<HistorySlot> slots_;
    int hovered_ = -1;
    QPixmap chart_;  // null: to be drawn
};

}  // namespace pw::gui
