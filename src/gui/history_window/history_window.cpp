/*
 * Shows one harvester's stored buckets as a chart, a summary line and a CSV export. A change of
 * harvester or range, or a tick of the refresh timer, leads to reload(), which reads the store on
 * a background task and hands the rows back to the interface thread. There applyLoaded() replaces
 * rows_ and feeds the chart and the summary from them. The export writes the same rows_, so it
 * holds the last read applied and not a fresh one.
 */
#include "history_window/history_window.h"
#include "common/paths.h"

#include "alerts/alert_engine.h"
#include "common/whole_file.h"
#include "history_window/history_chart.h"
#include "i18n/lang.h"
#include "widgets/component_lang.h"
#include "widgets/interface_thread.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace pw::gui {

namespace {

constexpr int kRefreshMs = 60 * 1000;  // new buckets come every ten minutes

// QString::number ignores the system's locale, so the decimal sign is a point and can't split a
// CSV field; 2.5 becomes "2.500000".
QString csvNumber(double v) {
    return QString::number(v, 'f', 6);
}

}  // namespace

void TFormHistory::keyPressEvent(QKeyEvent* event) {
    // Esc closes it, as it closes the program's other windows (dialogs).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

TFormHistory::TFormHistory(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("FormHistory"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* top = new QHBoxLayout;
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("LabelFork"));
    forks_ = new QComboBox(this);
    forks_->setObjectName(QStringLiteral("CBFork"));
    forks_->setMinimumContentsLength(10);
    forks_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    label->setBuddy(forks_);
    top->addWidget(label);
    top->addWidget(forks_);
    top->addSpacing(12);
    ranges_ = new QButtonGroup(this);
    ranges_->setExclusive(true);
    // In the order of Range: the index becomes the button's id, and idClicked casts it back, so id
    // 2 must be the month.
    const char* names[] = {"BtnRangeDay", "BtnRangeWeek", "BtnRangeMonth", "BtnRangeQuarter"};
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(this);
        b->setObjectName(QLatin1String(names[i]));
        b->setCheckable(true);
        b->setAutoDefault(false);
        ranges_->addButton(b, i);
        top->addWidget(b);
    }
    ranges_->button(range_)->setChecked(true);
    top->addStretch(1);
    layout->addLayout(top);
    chart_ = new HistoryChart(this);
    chart_->setSlowLimit(AlertSettings::load().lookupSeconds);  // the alerts' own line
    chart_->setObjectName(QStringLiteral("ChartHistory"));
    layout->addWidget(chart_, 1);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("LabelSummary"));
    summary_->setWordWrap(true);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The export sits beside the summary: the top row must fit the narrow window.
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(summary_, 1);
    export_ = new QPushButton(this);
    export_->setObjectName(QStringLiteral("BtnExport"));
    export_->setAutoDefault(false);
    bottom->addWidget(export_, 0, Qt::AlignBottom);
    layout->addLayout(bottom);

    connect(forks_, &QComboBox::currentIndexChanged, this, [this] { reload(); });
    connect(ranges_, &QButtonGroup::idClicked, this, [this](int id) { setRange(Range(id)); });
    connect(export_, &QPushButton::clicked, this, [this] { onExport(); });
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMs);
    // The timer keeps running while the window is hidden, but reads nothing then; showFork() reads
    // afresh when the window is wanted again.
    connect(refresh_, &QTimer::timeout, this, [this] {
        if (isVisible()) reload();
    });
    refresh_->start();

    // Readable on a full-HD screen and beside the narrow two-column window.
    QSize size(1180, 720);
    if (const QScreen* screen = parent ? parent->screen() : nullptr)
        size = size.boundedTo(screen->availableSize() - QSize(40, 60));
    // The lower bound is applied last and wins over the screen: 1024x768 available gives 984x708,
    // while a very small screen still gets 640x440.
    resize(size.expandedTo(QSize(640, 440)));
    // Last, because it uses summary_ and chart_, which must exist by then.
    ChangeLang();
}

TFormHistory::~TFormHistory() {
    // The tasks capture this window, so they must end before its members are destroyed.
    tasks_.wait();  // a read under way hands its rows to this window
}

void TFormHistory::ChangeLang() {
    InitComponentLang(this);
    updateSummary();
    chart_->redraw();
}

// Keeps the chosen harvester if it is still listed, else takes the first. Signals stay blocked to
// the end, since clearing and filling the box would each start a read; the caller therefore has to
// follow with showFork() or reload().
void TFormHistory::setForks(const QStringList& forks) {
    const QString current = fork();
    const QSignalBlocker block(forks_);
    forks_->clear();
    forks_->addItems(forks);
    const int at = forks_->findText(current);
    forks_->setCurrentIndex(at >= 0 ? at : 0);
}

QString TFormHistory::fork() const {
    return forks_->currentText();
}

// A harvester missing from the list is added to it, so it can be shown all the same. Choosing the
// index that is already current emits no signal, hence the direct reload() in that case.
void TFormHistory::showFork(const QString& fork) {
    int at = forks_->findText(fork);
    if (at < 0) {
        forks_->addItem(fork);
        at = forks_->count() - 1;
    }
    if (forks_->currentIndex() == at)
        reload();
    else
        forks_->setCurrentIndex(at);  // reloads
}

qint64 TFormHistory::rangeSeconds(Range range) {
    switch (range) {
        case Day:
            return 86400;
        case Week:
            return 7 * 86400;
        case Month:
            return 30 * 86400;
        case Quarter:
            return kHistoryKeepSeconds;
    }
    // Reached only by a value outside the enum, which is treated as a week.
    return 7 * 86400;
}

void TFormHistory::setRange(Range range) {
    range_ = range;
    // Needed when the range is set from code. Checking a button this way doesn't emit idClicked,
    // so it can't call back into setRange().
    if (QAbstractButton* b = ranges_->button(range)) b->setChecked(true);
    reload();
}

// Everything the task needs is taken here, on the interface thread, so the task itself touches no
// widget. Each call gets a new generation: if a week's read is number 5 and a month's is 6, the
// week's rows are dropped even when they arrive last. `done` runs for a dropped read too.
void TFormHistory::reload(std::function<void()> done) {
    const QString name = fork();
    const int generation = ++generation_;
    // To the end of the ten minutes under way, so the newest bucket shows.
    const qint64 to =
        HistoryBucket::startOf(QDateTime::currentSecsSinceEpoch()) + HistoryBucket::kSeconds;
    // At 12:34 the range ends at 12:40, so a day starts at 12:40 the day before.
    const qint64 from = to - rangeSeconds(range_);
    tasks_.spawn([this, name, generation, from, to, done = std::move(done)] {
        auto [rows, err] =
            name.isEmpty() ? Result<std::vector<HistoryBucket>>{} : historyLoad(name, from, to);
        // Capturing by reference relies on runOnUiThread() returning only after the lambda has
        // run; otherwise the rows would be gone.
        runOnUiThread([&] {
            if (generation == generation_) applyLoaded(std::move(rows), err, from, to);
            if (done) done();
        });
    });
}

void TFormHistory::applyLoaded(std::vector<HistoryBucket> rows, const Error& err, qint64 from,
                               qint64 to) {
    rows_ = std::move(rows);
    from_ = from;
    to_ = to;
    loadError_ = err;
    // The chart gets its own copy, as rows_ is still needed for the summary and the export.
    chart_->setData(rows_, from, to);
    updateSummary();
}

void TFormHistory::updateSummary() {
    setWindowTitle(IdRes(QStringLiteral("history.title")) +
                   (fork().isEmpty() ? QString() : QStringLiteral(" — ") + fork()));
    // Checked before the empty case, so a failed read isn't reported as a time without data.
    if (loadError_) {
        summary_->setText(IdRes(QStringLiteral("history.readErr")) + loadError_.text());
        return;
    }
    // The buckets are merged first and the quantile taken from the result: averaging each bucket's
    // p95 would give a quiet ten minutes the weight of a busy one.
    HistoryBucket all;
    for (const HistoryBucket& b : rows_)
        all.merge(b);
    if (rows_.empty()) {
        summary_->setText(IdRes(QStringLiteral("history.noData")));
        return;
    }
    const qint64 lostMinutes = [&] {
        qint64 s = 0;
        for (const HistoryBucket& b : rows_)
            s += b.farmerLost;
        // Rounded up, so even one lost second shows as a minute: 3700 s gives 62 minutes, shown as
        // 1 and 2.
        return (s + 59) / 60;
    }();
    summary_->setText(IdResF(
        QStringLiteral("history.summary"),
        {all.challenges, all.proofs, QString::number(all.eligiblePerChallenge(), 'f', 2),
         QString::number(all.lookupQuantile(0.95), 'f', 2), lostMinutes / 60, lostMinutes % 60}));
}

Error TFormHistory::exportCsv(const QString& path) const {
    QByteArray out =
        "start,end,start_unix,challenges,eligible,proofs,lookup_mean_s,lookup_p50_s,"
        "lookup_p95_s,lookup_max_s,plots,plots_size_tib,farmer_lost_s,not_running_s,proofs_"
        "dropped\n";
    for (const HistoryBucket& b : rows_) {
        const QDateTime a = QDateTime::fromSecsSinceEpoch(b.start);
        // The order must match the header's columns. Dates are local time without an offset, so
        // start_unix is what stays unambiguous when clocks change. Negative plots or size mean
        // unknown and leave the field empty, distinct from 0. Nothing is quoted, as numbers and
        // ISO dates hold no comma.
        const QStringList fields = {
            a.toString(Qt::ISODate),
            a.addSecs(HistoryBucket::kSeconds).toString(Qt::ISODate),
            QString::number(b.start),
            QString::number(b.challenges),
            QString::number(b.eligible),
            QString::number(b.proofs),
            csvNumber(b.lookupMean()),
            csvNumber(b.lookupQuantile(0.5)),
            csvNumber(b.lookupQuantile(0.95)),
            csvNumber(double(b.lookupMaxUs) / 1e6),
            b.plots >= 0 ? QString::number(b.plots) : QString(),
            b.plotsSize >= 0 ? csvNumber(b.plotsSize) : QString(),
            QString::number(b.farmerLost),
            QString::number(b.notRunning),
            QString::number(b.proofsDropped),
        };
        out += fields.join(QLatin1Char(',')).toUtf8() + '\n';
    }
    return writeFileWhole(path, out);
}

void TFormHistory::onExport() {
    const QString suggested =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
        QStringLiteral("/plotwarden-%1-%2.csv")
            .arg(fork(), QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")));
    const QString path =
        QFileDialog::getSaveFileName(this, IdRes(QStringLiteral("history.exportTitle")), suggested,
                                     QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty()) return;
    // The refresh timer can fire while the dialog is open, so the file holds the rows as they are
    // now, not as they were at the click.
    const Error err = exportCsv(path);
    // The message stays only until the next updateSummary(), which the refresh timer's read
    // brings.
    summary_->setText(err ? IdRes(QStringLiteral("history.exportErr")) + err.text()
                          : IdResF(QStringLiteral("history.exported"), {shownPath(path)}));
}

}  // namespace pw::gui
