/*
 * Shows one fork's plot directories and plots in lists that reload() rebuilds from scratch out of
 * figures the farm holds in memory. A change in either combo box calls reload(), and so does a
 * timer once the health data carry another scan time than shownScan_. The boxes' current items are
 * the only record of what is chosen, so setFilter() and showFork() move the index and leave the
 * rest to the signal. ChangeLang() ends in reload() too, because the title, state names and
 * summary are translated texts.
 */
#include "plots_window/plots_window.h"

#include "farm/farm.h"
#include "i18n/lang.h"
#include "widgets/component_lang.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pw::gui {

namespace {

constexpr int kRefreshMs = 5000;  // a new scan is looked for this often
const QColor kTroubleColour(190, 20, 20);

// The divisor is 2^40, so 108000000000 bytes give "0.098 TiB".
QString tib(qint64 bytes) {
    return QString::number(double(bytes) / 1099511627776.0, 'f', 3) + QStringLiteral(" TiB");
}

// Zero or a negative time gives a dash. With the year first, comparing the texts also orders them
// by date.
QString stamp(qint64 t) {
    return t > 0 ? QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                 : QStringLiteral("-");
}

// `stretch` is the column that takes the spare width while the others follow their contents, so it
// has to be below `columns`.
QTreeWidget* makeList(QWidget* parent, const char* name, int columns, int stretch) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QLatin1String(name));
    list->setColumnCount(columns);
    list->setRootIsDecorated(false);
    list->setAlternatingRowColors(true);
    list->setUniformRowHeights(true);
    list->setSortingEnabled(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->header()->setSectionResizeMode(stretch, QHeaderView::Stretch);
    list->sortByColumn(0, Qt::AscendingOrder);
    list->setTextElideMode(Qt::ElideMiddle);  // a plot's id and suffix both stay in sight
    return list;
}

}  // namespace

// `farm` is kept by reference and has to outlive the window.
TFormPlots::TFormPlots(const Farm& farm, QWidget* parent)
    : QWidget(parent, Qt::Window), farm_(farm) {
    setObjectName(QStringLiteral("FormPlots"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* top = new QHBoxLayout;
    auto* forkLabel = new QLabel(this);
    forkLabel->setObjectName(QStringLiteral("LabelFork"));
    forks_ = new QComboBox(this);
    forks_->setObjectName(QStringLiteral("CBFork"));
    forks_->setMinimumContentsLength(10);
    forks_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    forkLabel->setBuddy(forks_);
    auto* filterLabel = new QLabel(this);
    filterLabel->setObjectName(QStringLiteral("LabelFilter"));
    filter_ = new QComboBox(this);
    filter_->setObjectName(QStringLiteral("CBFilter"));
    // One empty item per Filter value; ChangeLang() fills in the texts. They are added before the
    // signals are connected, so the first one becoming current does not call reload().
    for (int i = 0; i < 5; ++i)
        filter_->addItem(QString());
    filterLabel->setBuddy(filter_);
    top->addWidget(forkLabel);
    top->addWidget(forks_);
    top->addSpacing(12);
    top->addWidget(filterLabel);
    top->addWidget(filter_);
    top->addStretch(1);
    layout->addLayout(top);
    dirs_ = makeList(this, "TreeDirs", 8, 0);
    dirs_->setMaximumHeight(200);
    layout->addWidget(dirs_);
    plots_ = makeList(this, "TreePlots", 5, 1);
    layout->addWidget(plots_, 1);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("LabelSummary"));
    summary_->setWordWrap(true);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(summary_);

    connect(forks_, &QComboBox::currentIndexChanged, this, [this] { reload(); });
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] { reload(); });
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMs);
    // A hidden window is not rebuilt; the first tick after it is shown again catches up with a
    // scan made meanwhile.
    connect(refresh_, &QTimer::timeout, this, [this] {
        const PlotHealth* health = farm_.plotHealth();
        if (isVisible() && health && health->lastScan() != shownScan_) reload();
    });
    refresh_->start();

    // Leaves 40 by 60 pixels of the parent's screen free, with 640 by 400 as the lower bound: an
    // available area of 1024 by 768 gives 984 by 640.
    QSize size(1180, 640);
    if (const QScreen* screen = parent ? parent->screen() : nullptr)
        size = size.boundedTo(screen->availableSize() - QSize(40, 60));
    resize(size.expandedTo(QSize(640, 400)));
    ChangeLang();
}

void TFormPlots::keyPressEvent(QKeyEvent* event) {
    // Esc closes it, as it closes the program's other windows.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFormPlots::ChangeLang() {
    InitComponentLang(this);
    // The order has to match Filter, whose values are these items' indexes.
    const char* keys[] = {"plots.filter.all", "plots.state.farmed", "plots.state.failed",
                          "plots.state.leftOut", "plots.state.duplicate"};
    for (int i = 0; i < 5; ++i)
        filter_->setItemText(i, IdRes(QLatin1String(keys[i])));
    layout()->activate();  // the new captions' widths at once, not at the next event
    reload();
}

// Keeps the chosen fork if it is still among `forks`; otherwise the first one becomes current. The
// rows themselves change at the next reload().
void TFormPlots::setForks(const QStringList& forks) {
    const QString shown = fork();
    // clear() and the first item added each change the index, and each change would rebuild the
    // lists.
    const QSignalBlocker block(forks_);
    forks_->clear();
    forks_->addItems(forks);
    const int at = forks_->findText(shown);
    if (at >= 0) forks_->setCurrentIndex(at);
}

void TFormPlots::showFork(const QString& fork) {
    int at = forks_->findText(fork);
    if (at < 0) {
        forks_->addItem(fork);
        at = forks_->count() - 1;
    }
    // Setting the index the box already has emits no signal, so this case reloads directly.
    if (forks_->currentIndex() == at)
        reload();
    else
        forks_->setCurrentIndex(at);
}

QString TFormPlots::fork() const {
    return forks_->currentText();
}

void TFormPlots::setFilter(Filter filter) {
    filter_->setCurrentIndex(int(filter));
}

void TFormPlots::reload() {
    setWindowTitle(IdRes(QStringLiteral("plots.title")) +
                   (fork().isEmpty() ? QString() : QStringLiteral(" — ") + fork()));
    // Emptied before the checks, so an early return cannot leave another fork's rows standing.
    dirs_->clear();
    plots_->clear();
    const PlotHealth* health = farm_.plotHealth();
    const auto controller = farm_.registry().controller(fork());
    if (!health || !controller || fork().isEmpty()) {
        summary_->clear();
        return;
    }
    // Noted before the return below, so the timer stays quiet until the scan time moves on from 0.
    shownScan_ = health->lastScan();
    if (shownScan_ == 0) {
        summary_->setText(IdRes(QStringLiteral("plots.notScanned")));
        return;
    }
    // With sorting on, rows could move while they are being filled. Switching it on again sorts by
    // the column and order the header still holds, so the user's choice outlives a refresh.
    dirs_->setSortingEnabled(false);
    for (const PlotHealth::Directory& d : health->directories(fork())) {
        const PlotDirectory& s = *d.scan;
        auto* row = new QTreeWidgetItem(
            dirs_, {s.path, s.volume.device.isEmpty() ? QStringLiteral("-") : s.volume.device,
                    QString::number(s.plots), tib(s.bytes), plotFormatsText(s),
                    s.volume.ok ? tib(s.volume.freeBytes) : QStringLiteral("-"),
                    stamp(s.lastChange), plotTroubleText(d.trouble)});
        row->setData(2, Qt::UserRole, s.plots);
        row->setToolTip(0, s.error.isEmpty() ? s.path : s.path + QStringLiteral(": ") + s.error);
        // The bound repeats the column count given to makeList(); a new column needs both changed.
        if (!d.trouble.isEmpty())
            for (int c = 0; c < 8; ++c)
                row->setForeground(c, kTroubleColour);
    }
    dirs_->setSortingEnabled(true);

    const std::vector<PlotListEntry> all = health->plotList(fork(), controller->plotFindings());
    const int filter = filter_->currentIndex();
    // Indexed by the state's value, so the states have to stay within 0 to 3.
    qint64 counts[4] = {};
    QList<QTreeWidgetItem*> rows;
    for (const PlotListEntry& e : all) {
        // Counted before the filter, so the summary covers the whole fork whatever the list shows.
        ++counts[int(e.state)];
        // A filter value is the state's value plus one, as 0 means all: filter 2 lets through the
        // entries whose state has the value 1.
        if (filter != All && int(e.state) != filter - 1) continue;
        const QString reason = plotReasonText(e);
        auto* row = new QTreeWidgetItem(
            {plotStateText(e.state), e.file.path,
             e.file.plot.k > 0 ? QString::number(e.file.plot.k) : QStringLiteral("-"),
             e.file.size > 0 ? tib(e.file.size) : QStringLiteral("-"), reason});
        row->setToolTip(4, reason);
        if (e.state != PlotListEntry::State::Farmed)
            for (int c = 0; c < 5; ++c)
                row->setForeground(c, kTroubleColour);
        rows << row;
    }
    plots_->setSortingEnabled(false);
    // The tree owns the rows from here on, and clear() deletes them at the next reload.
    plots_->addTopLevelItems(rows);
    plots_->setSortingEnabled(true);
    summary_->setText(IdResF(QStringLiteral("plots.summary"),
                             {counts[0], counts[1], counts[2], counts[3], stamp(shownScan_)}));
}

}  // namespace pw::gui
