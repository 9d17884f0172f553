/*
 * Draws harvester history as three stacked bands over a shared time axis: lookup times on a log
 * scale, eligible plots per challenge, and plot count with total size. New data or a resize goes
 * through regroup(), which merges the rows into time slots, about one per pixel column at most,
 * and everything drawn or counted reads those slots. The finished chart is kept in a pixmap that
 * redraw() drops and the next paint event rebuilds. The hover line and its text box are painted
 * over the pixmap, so pointer movement does not repaint the series.
 */
#include "history_window/history_chart.h"

#include "i18n/lang.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace pw::gui {

namespace {

// Margins around the plot area: the left one holds the value labels, the right one the size
// labels, the bottom one the time labels. kGap separates the bands, so it is taken twice from the
// height.
constexpr int kLeft = 60, kRight = 66, kTop = 6, kBottom = 22, kGap = 18;
// Shares of the plot area's height: lookup times, eligible, plots.
constexpr double kShares[] = {0.46, 0.22, 0.32};
// Band::y() raises smaller values to this, so a lookup of 0 never reaches log10.
constexpr double kLookupFloor = 0.001;  // seconds: the log scale's bottom

const QColor kP50(0x15, 0x65, 0xC0), kP95(0xEF, 0x6C, 0x00), kMax(0x9E, 0x9E, 0x9E),
    kProof(0x2E, 0x7D, 0x32), kEligible(0x6A, 0x1B, 0x9A), kPlots(0x00, 0x89, 0x7B),
    kSize(0x79, 0x55, 0x48), kLost(0xE5, 0x39, 0x35), kStopped(0x45, 0x5A, 0x64);

// The smallest of 1, 2, 5 times a power of ten that is at least `v`.
double niceCeil(double v) {
    // Written as a negation so that NaN, which fails every comparison, also gets 1.
    if (!(v > 0)) return 1;
    // For 23 the power is 10; 10 and 20 are too small, so the result is 50.
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    // The slight tolerance keeps a value that rounding pushed a hair above a step on that step,
    // instead of jumping to the next one.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v * 0.999999) return m * p;
    return 10 * p;
}

QString figure(double v, int decimals) {
    return QString::number(v, 'f', decimals);
}

// Precision falls as the value grows: 0.05 gives "0.050", 2.5 gives "2.50" and 12.34 gives "12.3".
QString seconds(double s) {
    return s < 0.1 ? figure(s, 3) : s < 10 ? figure(s, 2) : figure(s, 1);
}

// Keeps labels short enough for the margins: 1500000 becomes "1.5M", 12000000 "12M", 25000 "25k",
// while 5000 stays "5000" and 0.001 keeps its decimals.
QString axisNumber(double v) {
    if (v >= 1e6) return figure(v / 1e6, v >= 1e7 ? 0 : 1) + QLatin1Char('M');
    if (v >= 1e4) return figure(v / 1e3, 0) + QLatin1Char('k');
    if (v == std::floor(v)) return figure(v, 0);
    return QString::number(v, 'g', 3);
}

// A strip of the chart with its own value scale. hi must differ from lo, and a log band needs lo
// above zero, or y() divides by zero or takes the log of zero.
struct Band {
    QRect rect;
    double lo = 0, hi = 1;
    bool log = false;
    double y(double v) const {
        double f = 0;
        if (log) {
            // On a scale from 0.001 to 10, a value of 0.1 gives (-1 + 3) / (1 + 3) = 0.5, the
            // middle of the band.
            const double l = std::log10(std::max(v, kLookupFloor));
            f = (l - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
        } else {
            f = (v - lo) / (hi - lo);
        }
        // Pixel rows grow downwards, so the share is taken off the bottom. The clamp pins values
        // outside the scale to the band's edges.
        return rect.bottom() - std::clamp(f, 0.0, 1.0) * rect.height();
    }
};

}  // namespace

// Cuts the half-open range from..to into slots of `group` buckets and merges each row into the
// slot holding its start. Rows should come oldest first, because the last known plot figure in a
// slot wins. A group below 1 counts as 1, and an empty or reversed range gives no slots.
std::vector<HistorySlot> historySlots(const std::vector<HistoryBucket>& rows, qint64 from,
                                      qint64 to, int group) {
    std::vector<HistorySlot> slots;
    const qint64 width = HistoryBucket::kSeconds * std::max(group, 1);
    if (to <= from) return slots;
    // Rounded up for a shorter last slot: a range of 1500 seconds with a width of 600 needs three
    // slots, the last 300 seconds long.
    slots.reserve(size_t((to - from + width - 1) / width));
    for (qint64 t = from; t < to; t += width) {
        HistorySlot s;
        s.from = t;
        s.to = std::min(t + width, to);
        s.sum.start = t;
        slots.push_back(s);
    }
    for (const HistoryBucket& b : rows) {
        // Rows outside the range must go before the division below, which would otherwise index
        // outside the vector.
        if (b.start < from || b.start >= to) continue;
        HistorySlot& s = slots[size_t((b.start - from) / width)];
        s.sum.merge(b);
        // Counts merged rows. Zero marks a slot without any record, which is different from a
        // recorded slot with no challenges.
        ++s.buckets;
        // A negative figure means unknown and must not overwrite one already found in the same
        // slot.
        if (b.plots >= 0) s.plots = b.plots;
        if (b.plotsSize >= 0) s.plotsSize = b.plotsSize;
    }
    // Plots stay what they were until a line says otherwise, across the
    // slots that recorded something.
    qint64 plots = -1;
    // Known figures are carried forward: 10, unknown, 12 becomes 10, 10, 12. Slots before the
    // first known figure stay negative and draw no point.
    double size = -1;
    for (HistorySlot& s : slots) {
        // A slot without records is passed over but does not reset the carried figures, so the
        // line breaks there and resumes at the old level.
        if (s.buckets == 0) continue;
        if (s.plots < 0) s.plots = plots;
        if (s.plotsSize < 0) s.plotsSize = size;
        plots = s.plots;
        size = s.plotsSize;
    }
    return slots;
}

HistoryChart::HistoryChart(QWidget* parent) : QWidget(parent) {
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setMinimumSize(420, 300);
    // Qt no longer clears the background before painting, so the chart has to cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void HistoryChart::setData(std::vector<HistoryBucket> rows, qint64 from, qint64 to) {
    rows_ = std::move(rows);
    from_ = from;
    to_ = to;
    regroup();
}

// The result is a power of ten in seconds and at least 1, which keeps it above the scale's bottom.
// With a highest lookup of 0.8 s and a limit of 5 s, the need is max(1.6, 7.5, 1) = 7.5 and the
// top becomes 10.
double HistoryChart::lookupAxisTop() const {
    double highest = 0;
    for (const HistorySlot& s : slots_)
        highest = std::max(highest, double(s.sum.lookupMaxUs) / 1e6);
    // A decade boundary at least twice the highest lookup (the lines keep
    // clear of the top) and above the slow-lookup limit (its line in view).
    const double need = std::max({highest * 2, slowLimit_ * 1.5, 1.0});
    return std::pow(10.0, std::ceil(std::log10(need)));
}

// Zero, negative, NaN and infinite limits leave the old one in force, since the axis top is
// computed from it. The slots do not depend on the limit, so a redraw is enough.
void HistoryChart::setSlowLimit(double seconds) {
    if (seconds > 0 && std::isfinite(seconds)) slowLimit_ = seconds;
    redraw();
}

// The minimum of 10 pixels keeps the width usable as a divisor in slotAt() and regroup(), even in
// a tiny widget.
QRect HistoryChart::plotArea() const {
    return QRect(kLeft, kTop, std::max(10, width() - kLeft - kRight),
                 std::max(10, height() - kTop - kBottom));
}

// Picks the smallest whole number of buckets per slot that fits the slots into the pixel columns.
// For 2016 buckets on 600 columns that is (2016 + 599) / 600 = 4, giving 504 slots.
void HistoryChart::regroup() {
    const qint64 buckets = std::max<qint64>(1, (to_ - from_) / HistoryBucket::kSeconds);
    const int columns = std::max(1, plotArea().width());
    const int group = int((buckets + columns - 1) / columns);
    slots_ = historySlots(rows_, from_, to_, group);
    // The old index would point at another period in the new slots.
    hovered_ = -1;
    redraw();
}

// A null pixmap is the signal for paintEvent() to paint the chart anew; update() alone would show
// the old picture again.
void HistoryChart::redraw() {
    chart_ = QPixmap();
    update();
}

// Colours and font are baked into the pixmap, so a change of either makes it stale.
void HistoryChart::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange ||
        event->type() == QEvent::StyleChange)
        redraw();
}

// The number of columns follows the width, so the slots have to be rebuilt and not just redrawn.
void HistoryChart::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    regroup();
}

namespace {

enum class Series { P50, P95, Max, Eligible, Proofs, Plots, Size, Lost, NotRunning };

// What a series shows for a slot; below zero: no point there. Drawing and
// counting read the same values.
double seriesValue(const HistorySlot& s, Series series) {
    // Without challenges there are no lookups to measure. Such a slot gets a gap in the line, not
    // a misleading zero.
    const bool farming = s.sum.challenges > 0;
    switch (series) {
        case Series::P50:
            return farming ? s.sum.lookupQuantile(0.5) : -1;
        case Series::P95:
            return farming ? s.sum.lookupQuantile(0.95) : -1;
        case Series::Max:
            return farming ? double(s.sum.lookupMaxUs) / 1e6 : -1;
        case Series::Eligible:
            return farming ? s.sum.eligiblePerChallenge() : -1;
        // Proofs, lost and stopped time are events, so zero means no point. For plots, zero is a
        // real figure and is drawn, while an unknown one passes through as negative.
        case Series::Proofs:
            return s.sum.proofs > 0 ? double(s.sum.proofs) : -1;
        case Series::Plots:
            return s.buckets > 0 ? double(s.plots) : -1;
        case Series::Size:
            return s.buckets > 0 ? s.plotsSize : -1;
        case Series::Lost:
            return s.sum.farmerLost > 0 ? double(s.sum.farmerLost) : -1;
        case Series::NotRunning:
            return s.sum.notRunning > 0 ? double(s.sum.notRunning) : -1;
    }
    return -1;
}

}  // namespace

// Counts the slots in which the named series has a point; an unknown name gives 0. For proofs this
// can exceed the number of marks drawn, because close slots share a mark.
int HistoryChart::pointCount(const QString& name) const {
    static const std::pair<const char*, Series> kNames[] = {
        {"p50", Series::P50},           {"p95", Series::P95},
        {"max", Series::Max},           {"eligible", Series::Eligible},
        {"proofs", Series::Proofs},     {"plots", Series::Plots},
        {"size", Series::Size},         {"lost", Series::Lost},
        {"stopped", Series::NotRunning}};
    for (const auto& [text, series] : kNames)
        if (name == QLatin1String(text))
            return int(std::count_if(
                slots_.begin(), slots_.end(),
                [series = series](const HistorySlot& s) { return seriesValue(s, series) >= 0; }));
    return 0;
}

// Returns a fractional position, so callers choose their own rounding. The range's end maps to the
// left edge plus the full width, one past the last pixel column.
double HistoryChart::xOf(qint64 t) const {
    const QRect a = plotArea();
    if (to_ <= from_) return a.left();
    return a.left() + double(t - from_) * a.width() / double(to_ - from_);
}

// The inverse of xOf(): pixel to time, then time to slot. Returns -1 outside the plot area or
// without slots, which hover() takes as nothing hovered.
int HistoryChart::slotAt(int x) const {
    const QRect a = plotArea();
    if (slots_.empty() || x < a.left() || x > a.right()) return -1;
    // Slots are equally wide (the last may be cut short by the range's end).
    const qint64 t = from_ + qint64(double(x - a.left()) * double(to_ - from_) / a.width());
    // Measured on the first slot because only the last one can be shorter. The clamp below keeps
    // the index valid at the right edge.
    const qint64 width = std::max<qint64>(1, slots_.front().to - slots_.front().from);
    return int(std::clamp<qint64>((t - from_) / width, 0, qint64(slots_.size()) - 1));
}

// Builds the hover box's text in local time, one fact per line. The end shows its date only when
// it falls on another day than the start. An index outside the slots gives an empty text.
QString HistoryChart::slotText(int index) const {
    if (index < 0 || index >= int(slots_.size())) return {};
    const HistorySlot& s = slots_[size_t(index)];
    const QDateTime a = QDateTime::fromSecsSinceEpoch(s.from);
    const QDateTime b = QDateTime::fromSecsSinceEpoch(s.to);
    const QString fmt = QStringLiteral("yyyy-MM-dd HH:mm");
    QStringList lines{
        IdResF(QStringLiteral("history.slotTime"),
               {a.toString(fmt),
                b.date() == a.date() ? b.toString(QStringLiteral("HH:mm")) : b.toString(fmt)})};
    if (s.buckets == 0) {
        lines << IdRes(QStringLiteral("history.slotNoData"));
        return lines.join(QLatin1Char('\n'));
    }
    const HistoryBucket& h = s.sum;
    lines << IdResF(QStringLiteral("history.slotChallenges"), {h.challenges, h.proofs});
    // Same condition as in seriesValue(), so the text gives lookup figures exactly where the lines
    // have points.
    if (h.challenges > 0) {
        lines << IdResF(QStringLiteral("history.slotLookup"),
                        {seconds(h.lookupQuantile(0.5)), seconds(h.lookupQuantile(0.95)),
                         seconds(double(h.lookupMaxUs) / 1e6)});
        lines << IdResF(QStringLiteral("history.slotEligible"),
                        {figure(h.eligiblePerChallenge(), 2)});
    }
    if (s.plots >= 0)
        lines << IdResF(QStringLiteral("history.slotPlots"),
                        {s.plots, s.plotsSize >= 0 ? figure(s.plotsSize, 2) : QStringLiteral("?")});
    // Seconds are rounded up to minutes: 61 gives 2, and a single second gives 1, so a short loss
    // never reads as 0.
    if (h.farmerLost > 0)
        lines << IdResF(QStringLiteral("history.slotLost"), {(h.farmerLost + 59) / 60});
    if (h.notRunning > 0)
        lines << IdResF(QStringLiteral("history.slotNotRunning"), {(h.notRunning + 59) / 60});
    return lines.join(QLatin1Char('\n'));
}

// Moves within one slot return early and cost no repaint. A real change calls update() and not
// redraw(), which keeps the cached chart.
void HistoryChart::hover(int index) {
    if (index == hovered_) return;
    hovered_ = index;
    update();
}

void HistoryChart::mouseMoveEvent(QMouseEvent* event) {
    hover(slotAt(int(event->position().x())));
}

void HistoryChart::leaveEvent(QEvent*) {
    hover(-1);
}

void HistoryChart::paintEvent(QPaintEvent*) {
    const qreal dpr = devicePixelRatioF();
    // Compared in device pixels, so the pixmap is also rebuilt when the window moves to a screen
    // with another scale factor.
    if (chart_.isNull() || chart_.size() != size() * dpr) {
        chart_ = QPixmap(size() * dpr);
        // Set before the painter is created, so paintChart() can work in widget coordinates at
        // full screen resolution.
        chart_.setDevicePixelRatio(dpr);
        QPainter cp(&chart_);
        paintChart(cp);
    }
    QPainter p(this);
    p.drawPixmap(0, 0, chart_);
    paintHover(p);
}

// Paints from back to front: background, shading, grid and axes, series, then legends. Later parts
// cover earlier ones, so the order matters.
void HistoryChart::paintChart(QPainter& p) {
    p.fillRect(rect(), palette().base());
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRect area = plotArea();
    const QColor text = palette().color(QPalette::Text);
    QColor grid = palette().color(QPalette::Mid);
    grid.setAlpha(90);
    const QFontMetrics fm(font());

    // Bands, top to bottom.
    Band bands[3];
    {
        int y = area.top();
        // For an area 372 pixels high, 336 remain after the two gaps: the first band gets 154 and
        // the second 73. The last takes whatever is left down to the bottom, so rounding leaves no
        // unused strip.
        const int usable = area.height() - 2 * kGap;
        // Each band's legend has a strip of its own above it: no line runs under it.
        const int legend = fm.height() + 4;
        for (int i = 0; i < 3; ++i) {
            const int h = i == 2 ? area.bottom() - y : int(usable * kShares[i]);
            bands[i].rect = QRect(area.left(), y + legend, area.width(), std::max(4, h - legend));
            y += h + kGap;
        }
    }
    double maxEligible = 0, maxPlots = 0, maxSize = 0;
    for (const HistorySlot& s : slots_) {
        // The maxima start at 0, so unknown, negative plot figures cannot lower them.
        maxEligible = std::max(maxEligible, s.sum.eligiblePerChallenge());
        if (s.buckets > 0) {
            maxPlots = std::max(maxPlots, double(s.plots));
            maxSize = std::max(maxSize, s.plotsSize);
        }
    }
    Band& look = bands[0];
    look.log = true;
    look.lo = kLookupFloor;
    look.hi = lookupAxisTop();
    Band& elig = bands[1];
    // A tenth of headroom, then a round number: 4.2 becomes 4.62 and the axis ends at 5. The
    // minimum of 1 keeps the scale from collapsing when all values are zero.
    elig.hi = niceCeil(std::max(maxEligible * 1.1, 1.0));
    Band& plots = bands[2];
    plots.hi = niceCeil(std::max(maxPlots * 1.1, 10.0));
    // Shares the plots band's rectangle but has its own scale, labelled on the right.
    Band size = plots;
    size.hi = niceCeil(std::max(maxSize * 1.1, 1.0));

    // Time without a farmer, and time the harvester did not run (another
    // cause, another colour), shaded through every band.
    for (const HistorySlot& s : slots_) {
        const std::pair<qint64, QColor> shades[] = {{s.sum.farmerLost, kLost},
                                                    {s.sum.notRunning, kStopped}};
        for (auto [seconds, c] : shades) {
            if (seconds <= 0) continue;
            // The more of the slot was affected, the stronger the colour: 300 of 600 seconds gives
            // a share of 0.5 and an alpha of 85. The clamp holds the alpha in range if the seconds
            // exceed a cut-off last slot.
            const double share = double(seconds) / double(s.to - s.from);
            c.setAlpha(int(40 + 90 * std::clamp(share, 0.0, 1.0)));
            // Edges rounded the same way for neighbours, so shaded slots meet
            // without overlapping; a short stretch still shows.
            const int x0 = int(std::lround(xOf(s.from))), x1 = int(std::lround(xOf(s.to)));
            for (const Band& b : bands)
                p.fillRect(QRect(x0, b.rect.top(), std::max(2, x1 - x0), b.rect.height()), c);
        }
    }

    // Grids and axes.
    p.setFont(font());
    auto yLabel = [&](const Band& b, double v, bool right) {
        const int y = int(b.y(v));
        p.setPen(grid);
        p.drawLine(b.rect.left(), y, b.rect.right(), y);
        p.setPen(text);
        const QString t = axisNumber(v);
        const QRect r = right ? QRect(b.rect.right() + 4, y - 8, kRight - 6, 16)
                              : QRect(0, y - 8, kLeft - 6, 16);
        p.drawText(r, (right ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter, t);
    };
    // One line per decade. The tolerance saves the top line, which repeated multiplication by 10
    // could otherwise push just past the limit.
    for (double v = look.lo; v <= look.hi * 1.0001; v *= 10)
        yLabel(look, v, false);
    for (int i = 0; i <= 2; ++i)
        yLabel(elig, elig.hi * i / 2, false);
    // Both scales are split into quarters, so plots and size labels share the same grid lines:
    // with tops of 200 and 5, the first line above zero reads 50 and 1.25.
    for (int i = 0; i <= 4; ++i) {
        yLabel(plots, plots.hi * i / 4, false);
        p.setPen(kSize);
        const int y = int(size.y(size.hi * i / 4));
        p.drawText(QRect(area.right() + 4, y - 8, kRight - 6, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   axisNumber(size.hi * i / 4));
    }
    // Time ticks: the smallest step that leaves room for its labels.
    const qint64 span = std::max<qint64>(1, to_ - from_);
    const qint64 steps[] = {3600,      3 * 3600,  6 * 3600,  12 * 3600,  86400,
                            2 * 86400, 5 * 86400, 7 * 86400, 15 * 86400, 30 * 86400};
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("00-00 00:00")) + 16;
    // The longest step is the fallback when none leaves enough room. A week on 700 pixels with
    // labels 90 wide gives 50 pixels for 12 hours and 100 for a day, so the ticks are daily.
    qint64 step = steps[std::size(steps) - 1];
    for (qint64 s : steps)
        if (double(s) * area.width() / double(span) >= labelWidth) {
            step = s;
            break;
        }
    {
        // Ticks fall on local hours and midnights.
        QDateTime t = QDateTime::fromSecsSinceEpoch(from_);
        // Starts at the midnight before the range and walks forward to the first tick inside it.
        // From 10:30 with a 6-hour step that is 12:00.
        t.setTime(QTime(0, 0));
        if (step < 86400) {
            while (t.toSecsSinceEpoch() < from_)
                t = t.addSecs(step);
        } else {
            const int days = int(step / 86400);
            while (t.toSecsSinceEpoch() < from_)
                t = t.addDays(1);
            // Multi-day steps are anchored to the Julian day number and not to the range's start,
            // so ticks stay on the same dates as the range moves on.
            while (t.date().toJulianDay() % days != 0)
                t = t.addDays(1);
        }
        // Whole days are added by calendar, which keeps ticks on midnight across a clock change,
        // when a day is not 86400 seconds long.
        for (; t.toSecsSinceEpoch() < to_;
             t = step < 86400 ? t.addSecs(step) : t.addDays(int(step / 86400))) {
            const int x = int(xOf(t.toSecsSinceEpoch()));
            p.setPen(grid);
            for (const Band& b : bands)
                p.drawLine(x, b.rect.top(), x, b.rect.bottom());
            p.setPen(text);
            // With hourly steps, the midnight tick shows the date so that the days can be told
            // apart.
            const QString label = step < 86400 && t.time() != QTime(0, 0)
                                      ? t.toString(QStringLiteral("HH:mm"))
                                      : t.toString(QStringLiteral("MM-dd"));
            p.drawText(QRect(x - labelWidth / 2, area.bottom() + 3, labelWidth, kBottom - 3),
                       Qt::AlignHCenter | Qt::AlignTop, label);
        }
    }
    // A rectangle drawn with a pen extends one pixel further right and down than its size, hence
    // the adjustment that keeps the frame inside the band.
    p.setPen(grid);
    for (const Band& b : bands)
        p.drawRect(b.rect.adjusted(0, 0, -1, -1));

    // The series: smoothed while the points are few; many points close
    // together look the same without, at half the drawing time.
    p.setRenderHint(QPainter::Antialiasing, int(slots_.size()) * 3 <= area.width());
    // Draws one series as a path that breaks wherever a slot has no point. Stepped lines hold the
    // value across the whole slot, which suits levels such as the plot count; the others join the
    // slots' centres.
    auto line = [&](const Band& b, const QColor& c, qreal w, Qt::PenStyle style, auto value,
                    bool stepped) {
        QPainterPath path;
        bool open = false;
        for (const HistorySlot& s : slots_) {
            const double v = value(s);
            // Negative and NaN values both end the current stretch, and the next valid slot starts
            // a new one.
            if (!(v >= 0)) {
                open = false;
                continue;
            }
            const double y = b.y(v);
            if (stepped) {
                if (!open)
                    path.moveTo(xOf(s.from), y);
                else
                    path.lineTo(xOf(s.from), y);
                path.lineTo(xOf(s.to), y);
            } else {
                const double x = (xOf(s.from) + xOf(s.to)) / 2;
                if (!open)
                    path.moveTo(x, y);
                else
                    path.lineTo(x, y);
                if (!open) path.lineTo(x + 0.5, y);  // a lone point still shows
            }
            open = true;
        }
        p.setPen(QPen(c, w, style, Qt::RoundCap, Qt::RoundJoin));
        // drawPath() also fills with the current brush, which would turn the lines into solid
        // shapes.
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    auto of = [](Series series) {
        // The series is captured by value because the returned function outlives this call's
        // parameter.
        return [series](const HistorySlot& s) { return seriesValue(s, series); };
    };
    p.save();
    p.setClipRect(look.rect);
    // Drawn from the highest to the lowest quantile, so the median ends up on top where the lines
    // meet.
    line(look, kMax, 1, Qt::SolidLine, of(Series::Max), false);
    line(look, kP95, 1.5, Qt::SolidLine, of(Series::P95), false);
    line(look, kP50, 1.5, Qt::SolidLine, of(Series::P50), false);
    // The alerts' slow-lookup limit, across the band.
    if (slowLimit_ > look.lo && slowLimit_ < look.hi) {
        QColor limit = kLost;
        limit.setAlpha(170);
        p.setPen(QPen(limit, 1, Qt::DashLine));
        const int y = int(look.y(slowLimit_));
        p.drawLine(look.rect.left(), y, look.rect.right(), y);
        p.setPen(limit);
        p.drawText(QRect(look.rect.right() - 200, y - fm.height() - 1, 196, fm.height()),
                   Qt::AlignRight | Qt::AlignBottom,
                   IdResF(QStringLiteral("history.slowLimit"), {axisNumber(slowLimit_)}));
    }
    // Proofs: a mark at the foot of the band, below any lookup time. Slots
    // too close for marks of their own share one, with their count, so that
    // a week does not turn into a solid band.
    proofMarks_.clear();
    {
        constexpr double kMarkWidth = 12;
        double groupX = -1, lastX = -1;
        int count = 0;
        // Closes the current group: one triangle midway between its first and last slot, with the
        // number of proofs above it when there is more than one. It does nothing when no group is
        // open.
        const auto mark = [&] {
            if (count <= 0) return;
            const double x = (groupX + lastX) / 2;
            const double y = look.rect.bottom() - 2;
            const QPointF tri[3] = {{x, y - 8}, {x - 4.5, y}, {x + 4.5, y}};
            p.setPen(Qt::NoPen);
            p.setBrush(kProof);
            p.drawPolygon(tri, 3);
            if (count > 1) {
                p.setPen(kProof);
                p.drawText(QRectF(x - 20, y - 9 - fm.height(), 40, fm.height()),
                           Qt::AlignHCenter | Qt::AlignBottom, QString::number(count));
            }
            // Records the count behind each drawn mark, from left to right. The list is rebuilt
            // whenever the chart is painted, so it reflects the last painting.
            proofMarks_.push_back(count);
            count = 0;
        };
        for (const HistorySlot& s : slots_) {
            if (s.sum.proofs <= 0) continue;
            const double x = (xOf(s.from) + xOf(s.to)) / 2;
            // The distance is measured from the group's first slot, not its last, so a dense run
            // cannot grow into one endless group. Slots at 100, 104 and 115 give one mark at 102
            // and another at 115.
            if (count > 0 && x - groupX >= kMarkWidth) mark();
            if (count == 0) groupX = x;
            lastX = x;
            count += int(s.sum.proofs);
        }
        // The last group has no later slot to close it.
        mark();
    }
    p.restore();
    p.save();
    p.setClipRect(elig.rect);
    line(elig, kEligible, 1.5, Qt::SolidLine, of(Series::Eligible), false);
    p.restore();
    p.save();
    // Widened by two pixels because a thick line at zero or at the top runs along the band's edge
    // and would lose part of its width.
    p.setClipRect(plots.rect.adjusted(0, -2, 0, 2));
    line(size, kSize, 1.5, Qt::DashLine, of(Series::Size), true);
    line(plots, kPlots, 2, Qt::SolidLine, of(Series::Plots), true);
    p.restore();

    // Band titles with their legends.
    p.setRenderHint(QPainter::Antialiasing, false);
    // Lays the legend parts out from left to right, each in its series' colour on a nearly opaque
    // strip, advancing by the measured text width.
    auto title = [&](const Band& b, const QList<QPair<QString, QColor>>& parts) {
        int x = b.rect.left() + 2;
        const int y = b.rect.top() - fm.height() - 3;
        for (const auto& [t, c] : parts) {
            const int w = fm.horizontalAdvance(t) + 8;
            QColor back = palette().color(QPalette::Base);
            back.setAlpha(210);
            p.fillRect(QRect(x - 2, y, w, fm.height() + 2), back);
            p.setPen(c);
            p.drawText(QRect(x, y, w, fm.height() + 2), Qt::AlignLeft | Qt::AlignVCenter, t);
            x += w + 4;
        }
    };
    title(look, {{IdRes(QStringLiteral("history.lookup")), text},
                 {QStringLiteral("p50"), kP50},
                 {QStringLiteral("p95"), kP95},
                 {QStringLiteral("max"), kMax},
                 {IdRes(QStringLiteral("history.proofs")), kProof},
                 {IdRes(QStringLiteral("history.lost")), kLost},
                 {IdRes(QStringLiteral("history.notRunning")), kStopped}});
    title(elig, {{IdRes(QStringLiteral("history.eligible")), kEligible}});
    title(plots, {{IdRes(QStringLiteral("history.plots")), kPlots},
                  {IdRes(QStringLiteral("history.size")), kSize}});

    // Slots exist even when no row fell into them, so an empty list alone does not tell whether
    // there is anything to show.
    if (slots_.empty() || std::none_of(slots_.begin(), slots_.end(),
                                       [](const HistorySlot& s) { return s.buckets > 0; })) {
        p.setPen(text);
        p.drawText(area, Qt::AlignCenter, IdRes(QStringLiteral("history.noData")));
    }
}

void HistoryChart::paintHover(QPainter& p) {
    const QRect area = plotArea();
    const QColor text = palette().color(QPalette::Text);
    QColor grid = palette().color(QPalette::Mid);
    grid.setAlpha(90);
    const QFontMetrics fm(font());
    if (hovered_ >= 0 && hovered_ < int(slots_.size())) {
        const HistorySlot& s = slots_[size_t(hovered_)];
        const int x = int((xOf(s.from) + xOf(s.to)) / 2);
        p.setPen(QPen(text, 1, Qt::DotLine));
        p.drawLine(x, area.top(), x, area.bottom());
        const QString info = slotText(hovered_);
        // The 600 by 400 rectangle only gives the multi-line text room to be measured. The padding
        // of 8 and 6 added here is taken off again when the text is drawn.
        QRect box =
            fm.boundingRect(QRect(0, 0, 600, 400), Qt::AlignLeft, info).adjusted(-8, -6, 8, 6);
        box.moveTop(area.top() + 24);
        // The box sits to the right of the line and flips to its left when it would run past the
        // plot area.
        box.moveLeft(x + 12 + box.width() <= area.right() ? x + 12 : x - 12 - box.width());
        QColor back = palette().color(QPalette::ToolTipBase);
        back.setAlpha(240);
        p.setPen(grid);
        p.setBrush(back);
        p.drawRect(box);
        p.setPen(palette().color(QPalette::ToolTipText));
        p.drawText(box.adjusted(8, 6, -8, -6), Qt::AlignLeft, info);
    }
}

}  // namespace pw::gui
