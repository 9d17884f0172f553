#include "main_window/main_window.h"

#include "alerts/alert_store.h"
#include "alerts_window/alerts_window.h"
#include "block_chain_window/block_chain_window.h"
#include "catalog/harvester_item.h"
#include "config_window/config_window.h"
#include "edit_config_window/edit_config_window.h"
#include "farm/fork_runs.h"
#include "history_window/history_window.h"
#include "i18n/lang.h"
#include "notify_window/notify_window.h"
#include "platform/platform.h"
#include "plots_window/plots_window.h"
#include "ssl_down_window/ssl_down_window.h"
#include "store/error_log.h"
#include "store/harvester_cfg.h"
#include "ui_form_main.h"
#include "update/ca_down.h"
#include "update/mirrors.h"
#include "update_window/update_window.h"
#include "widgets/component_lang.h"
#include "widgets/dialogs.h"
#include "widgets/interface_thread.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTextCursor>
#include <QTimer>

#include <cmath>
#include <cstdlib>

namespace pw::gui {

namespace {

// The farm's summary row above the pages, and how often it is read again.
constexpr int kSummaryHeight = 22;
constexpr int kGuideHeight = 40;     // two lines of the first start's banner
constexpr int kLeastLogHeight = 90;  // a few lines of the log box, whatever the screen
constexpr int kSummaryRefreshMs = 5000;

// The tile's tooltip: its plots by format, as the files show them, and
// what its processes use.
QString tileDetailsText(const ForkPlotFigures& files, const HarvesterResources& use) {
    QStringList lines;
    if (files.known)
        lines << IdResF(QStringLiteral("tile.plotsByFormat"),
                        {QString::number(files.oldFormat), QString::number(files.newFormat)});
    if (use.processes > 0) lines << IdResF(QStringLiteral("tile.resources"), {resourcesText(use)});
    return lines.join(QChar('\n'));
}

constexpr int kTileWidth = 321;
constexpr int kTileHeight = 71;
// Tiles made in one event at start: some 2 ms each.
constexpr int kTilesPerEvent = 8;
constexpr int kMaxLogLines = 200000;  // months of messages; older lines go first
const QColor kAlertRed(0xC6, 0x28, 0x28);

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

TFormMain::TFormMain(Server& registry, QWidget* parent)
    : QWidget(parent), ui(new Ui::FormMain), server_(registry) {
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    ui->MemoLog->setMaximumBlockCount(kMaxLogLines);
    QPalette memo = ui->MemoLog->palette();
    memo.setColor(QPalette::Base, Qt::white);
    memo.setColor(QPalette::Text, palette().color(QPalette::Dark).darker(150));
    ui->MemoLog->setPalette(memo);
    setLabelColor(ui->LabelLog, palette().color(QPalette::Highlight));
    ui->PageControlHarvests->setDocumentMode(true);
    for (int i = 1; i < 8; ++i)
        ui->PageControlHarvests->setTabVisible(i, false);

    // Tile configuration.
    widgetConfig_.Form = this;
    widgetConfig_.PanelParent = ui->PanelList;
    widgetConfig_.TabSheet = {ui->TabSheet1, ui->TabSheet2, ui->TabSheet3, ui->TabSheet4,
                              ui->TabSheet5, ui->TabSheet6, ui->TabSheet7, ui->TabSheet8};
    widgetConfig_.PanelWidth = kTileWidth;
    widgetConfig_.PanelHeight = kTileHeight;
    widgetConfig_.BtnStartOrStop = [this](QWidget* s) { btnStartOrStop(s); };
    widgetConfig_.BtnRefreshClick = [this](QWidget* s) { btnRefreshClick(s); };
    widgetConfig_.BtnSetClick = [this](QWidget* s) { btnSetClick(s); };
    widgetConfig_.ImageLogoClick = [this](QWidget* s) { imageClick(s); };
    widgetConfig_.EditIPChange = [this](QWidget* s) { editIPChange(s); };
    widgetConfig_.HistoryClick = [this](const QString& fork) { showHistory(fork); };
    widgetConfig_.PlotsClick = [this](const QString& fork) { showPlots(fork); };
    SetHarvesterWidgetConfig(&widgetConfig_);
    // The farm at a glance, above the pages; each figure opens what explains it.
    summaryRow_ = new QLabel(this);
    summaryRow_->setObjectName(QStringLiteral("LabelFarmSummary"));
    summaryRow_->setTextFormat(Qt::RichText);
    summaryRow_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(summaryRow_, &QLabel::linkActivated, this, [this](const QString& link) {
        const QString fork = selectLog().isEmpty() ? firstShownFork() : selectLog();
        if (link == QLatin1String("alerts")) OnBtnAlertsClick();
        if (link == QLatin1String("disks"))
            showPlots(troubledFork().isEmpty() ? fork : troubledFork());
        if (link == QLatin1String("history") && !fork.isEmpty()) showHistory(fork);
    });
    // The first start's guidance: each step's button opens what takes it.
    guideBanner_ = new QLabel(ui->PanelLog);
    guideBanner_->setObjectName(QStringLiteral("LabelFirstStart"));
    guideBanner_->setTextFormat(Qt::RichText);
    guideBanner_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    guideBanner_->setStyleSheet(QStringLiteral(
        "QLabel { background: #fff4ce; color: #3d3000; border-bottom: 1px solid #e0c060; "
        "padding: 2px 6px; }"));
    guideBanner_->hide();
    connect(guideBanner_, &QLabel::linkActivated, this, [this](const QString& link) {
        if (link == QLatin1String("fork")) OnBtnForkClick();
        if (link == QLatin1String("conf")) OnBtnSetClick();
        if (link == QLatin1String("ssl")) OnBtnSSLDownClick();
        if (link == QLatin1String("start") && ui->BtnStartAll->isEnabled()) OnBtnStartAllClick();
        if (link == QLatin1String("farmer"))
            if (HarvesterWidget* w = widget(firstShownFork())) w->EditIP->setFocus();
    });
    summaryTimer_ = new QTimer(this);
    summaryTimer_->setInterval(kSummaryRefreshMs);
    connect(summaryTimer_, &QTimer::timeout, this, [this] { showFarmSummary(); });
    summaryTimer_->start();
    // The log box's menu also opens the history of the fork whose log it shows.
    ui->MemoLog->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->MemoLog, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        std::unique_ptr<QMenu> menu(ui->MemoLog->createStandardContextMenu());
        const QString fork = selectLog();
        if (!fork.isEmpty()) {
            menu->addSeparator();
            connect(menu->addAction(IdRes(QStringLiteral("history.menu")) + QStringLiteral(" — ") +
                                    fork),
                    &QAction::triggered, this, [this, fork] { showHistory(fork); });
            connect(
                menu->addAction(IdRes(QStringLiteral("plots.menu")) + QStringLiteral(" — ") + fork),
                &QAction::triggered, this, [this, fork] { showPlots(fork); });
        }
        menu->exec(ui->MemoLog->mapToGlobal(at));
    });

    FarmViews views;
    views.log = [this](const QString& f, const QString& t) { addLogBoxThreadSync(f, t); };
    views.totals = [this](const HarvesterTotal& t) { showHarvester(t); };
    views.runState = [this](const QString& f, bool running, const QString& text) {
        showRunState(f, running, text);
    };
    views.busy = [this](const QString& f) {
        runOnUiThread([&] {
            if (HarvesterWidget* w = widget(f)) {
                w->Start->setEnabled(false);
                w->EditIP->setEnabled(false);
            }
        });
    };
    views.activity = [this](const QString& f, bool recent) { showLongTimeUpdate(f, recent); };
    views.startAll = [this](const StartAllState& s) { showStartAll(s); };
    views.stopAllEnded = [this] { runOnUiThread([this] { ui->BtnStopAll->setEnabled(true); }); };
    views.alert = [this](const AlertChange& c) { onAlert(c); };
    views.settingsLoaded = [this] {
        // A hand-over of the self-update that has just ended is finished here.
        formUpdate()->checkSoftUpdate();
        setApplicationTitle();
    };
    views.scanned = [this] {
        // A tile is some twenty widgets: made a few at a time, so that the
        // window keeps answering while 76 of them are built.
        for (bool done = false; !done && !closing_.load();)
            runOnUiThread([&] { done = setHarvester(kTilesPerEvent); });
    };
    views.followersStarted = [this] { resetSelectLog(); };
    views.selfUpdateCheck = [this] { selfUpdateCheck(); };
    views.forkCheck = [this] { forkCheck(); };
    farm_ = std::make_unique<Farm>(server_, std::move(views));

    connect(ui->BtnStartAll, &QPushButton::clicked, this, [this] { OnBtnStartAllClick(); });
    connect(ui->BtnStopAll, &QPushButton::clicked, this, [this] { OnBtnStopAllClick(); });
    connect(ui->BtnClearLog, &QPushButton::clicked, this, [this] { OnBtnClearLogClick(); });
    connect(ui->BtnClearData, &QPushButton::clicked, this, [this] { OnBtnClearDataClick(); });
    connect(ui->CBLineNum, &QComboBox::textActivated, this, [this] { OnCBLineNumChange(); });
    connect(ui->BtnSet, &QPushButton::clicked, this, [this] { OnBtnSetClick(); });
    connect(ui->BtnSSLDown, &QPushButton::clicked, this, [this] { OnBtnSSLDownClick(); });
    connect(ui->BtnFork, &QPushButton::clicked, this, [this] { OnBtnForkClick(); });

    // The standing alerts' count: it stays where the log lines scroll away,
    // and without a system tray it is the notification.
    alertsButton_ = new QPushButton(this);
    alertsButton_->setObjectName(QStringLiteral("BtnAlerts"));
    alertsButton_->setFocusPolicy(Qt::ClickFocus);
    connect(alertsButton_, &QPushButton::clicked, this, [this] { OnBtnAlertsClick(); });
}

void TFormMain::spawn(std::function<void()> task) {
    tasks_.spawn(std::move(task));
}

TFormMain::~TFormMain() {
    closing_ = true;
    // Background tasks may be handing something to this thread: keep serving
    // hand-overs until every one has ended, the farm's first.
    farm_->close();
    tasks_.wait();
    farm_.reset();
    formAlerts_.reset();
    formHistory_.reset();
    formPlots_.reset();
    formNotify_.reset();
    formBlockChain_.reset();
    formUpdate_.reset();
    formSSLDown_.reset();
    formConfig_.reset();
    formEditConfig_.reset();
    SetHarvesterWidgetConfig(nullptr);
    delete ui;
}

// ------------------------------------------------------------------ log box

QString TFormMain::selectLog() const {
    std::lock_guard lock(selectMutex_);
    return selectLog_;
}

void TFormMain::addLogBox(const QString& fork, const QString& text) {
    const QString selected = selectLog();
    if (!fork.isEmpty() && !selected.isEmpty() && fork != selected) return;
    appendLogLine(logLine(fork, text), QColor());
}

void TFormMain::appendLogLine(const QString& line, const QColor& color) {
    // Each line is given its colour: the box's own text colour would
    // otherwise carry on from an alert line before it.
    QTextCharFormat format;
    format.setForeground(color.isValid() ? QBrush(color) : ui->MemoLog->palette().text());
    QPlainTextEdit* box = ui->MemoLog;
    QScrollBar* bar = box->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    if (!box->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line, format);
    if (atEnd) bar->setValue(bar->maximum());  // follows the newest line, as appending does
}

void TFormMain::addLogBoxThreadSync(const QString& fork, const QString& text) {
    const QString selected = selectLog();
    if (!fork.isEmpty() && !selected.isEmpty() && fork != selected)
        return;  // filtered on the caller's task
    runOnUiThread([&] { addLogBox(fork, text); });
}

void TFormMain::setSelectLog(const QString& fork) {
    const QString previous = selectLog();
    if (!previous.isEmpty())
        if (HarvesterWidget* w = widget(previous)) w->Check->hide();
    if (!fork.isEmpty())
        if (HarvesterWidget* w = widget(fork)) w->Check->show();
    std::lock_guard lock(selectMutex_);
    selectLog_ = fork;
}

void TFormMain::imageClick(QWidget* sender) {
    const QString fork = sender->objectName().mid(5);  // less "Image"
    if (fork == selectLog()) {
        if (HarvesterWidget* w = widget(fork)) w->Check->hide();
        std::lock_guard lock(selectMutex_);
        selectLog_.clear();
        return;
    }
    setSelectLog(fork);
}

void TFormMain::resetSelectLog() {
    runOnUiThread([this] {
        {
            std::lock_guard lock(selectMutex_);
            selectLog_.clear();
        }
        for (const auto& [name, w] : widget_)
            w->Check->hide();
        // The first running harvester's log, else the first shown one's.
        QString shown = farm_->firstRunningHarvester();
        for (const HarvesterItemPtr& item : server_.harvesterList())
            if (shown.isEmpty() && item->checked()) shown = item->Name;
        setSelectLog(shown);
    });
}

// ------------------------------------------------------------------ first show and layout

void TFormMain::setApplicationTitle() {
    setWindowTitle(ApplicationTitle());
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    if (!OnFormShow()) {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        return;
    }
    startUp(true);
}

void TFormMain::translate() {
    InitComponentLang(this);
    logHintText_ = ui->LabelLog->text();  // the whole hint, before any shortening
    layoutToolbar();
    placeLogHint();
}

bool TFormMain::OnFormShow() {
    shown_ = true;  // once: a later show (tests show the window after this) brings nothing to life
    translate();
    if (const Error err = farm_->open()) {
        showError(this, err.text());
        return false;
    }
    showAlertCount();
    setupTray();
    const QString layout = harvesterCfg().Layout;
    ui->CBLineNum->setCurrentText(layout);
    changeLayout(layout);
    setHarvesterLoading();
    centreOnScreen();
    return true;
}

void TFormMain::startUp(bool ticker) {
    farm_->startUp(ticker);
}

void TFormMain::changeLayout(const QString& layout) {
    const QStringList parts = layout.split(QChar('X'));
    bool okRow = false, okRows = false;
    int perRow = parts.size() == 2 ? parts[0].toInt(&okRow, 10) : 0;
    int rows = parts.size() == 2 ? parts[1].toInt(&okRows, 10) : 0;
    // Not two decimal numbers, or a grid with no room: the 4X9 grid.
    if (!okRow || !okRows || perRow <= 0 || rows <= 0) {
        perRow = 4;
        rows = 9;
    }
    widgetConfig_.PanelLine = perRow;
    widgetConfig_.TabPanelNum = perRow * rows;
}

void TFormMain::setHarvesterLoading() {
    ui->PanelList->hide();
    int shown = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (item->checked()) ++shown;
    const int perRow = widgetConfig_.PanelLine;
    // Eight pages must hold every shown tile: a grid too small for them gets more rows per page.
    if (perRow > 0 && widgetConfig_.TabPanelNum * 8 < shown) {
        const int rows = static_cast<int>(std::ceil(std::ceil(shown / 8.0) / perRow));
        widgetConfig_.TabPanelNum = rows * perRow;
    }
    int rows = perRow > 0 ? static_cast<int>(std::ceil(std::min(widgetConfig_.TabPanelNum, shown) /
                                                       static_cast<double>(perRow)))
                          : 0;
    // Never taller than the screen: the log box gives up room first (down to
    // a few lines), then a page holds fewer rows (while eight pages still
    // hold every tile).
    constexpr int kLogHeight = 196;
    // The first start's banner takes its room from the log box, never its last lines.
    const int leastLogHeight =
        kLeastLogHeight + (guideBanner_ && !guideBanner_->isHidden() ? kGuideHeight : 0);
    const int room = screenRoom().height();
    int logHeight = kLogHeight;
    const int top = 30 + kSummaryHeight;  // the toolbar and the farm's summary row
    if (room > 0 && top + rows * kTileHeight + 30 + logHeight > room) {
        logHeight = std::max(leastLogHeight, room - top - 30 - rows * kTileHeight);
        const int rowsFit = std::max(1, (room - top - 30 - logHeight) / kTileHeight);
        if (rowsFit < rows && perRow > 0 && rowsFit * perRow * 8 >= shown) {
            widgetConfig_.TabPanelNum = rowsFit * perRow;
            rows = rowsFit;
        }
    }
    showFittedLayout(perRow > 0 ? widgetConfig_.TabPanelNum / perRow : 0);
    const int width = perRow * kTileWidth + 10;
    const int listHeight = rows * kTileHeight + 30;
    const int height = top + listHeight + logHeight;
    setFixedSize(width, height);
    ui->PanelTool->setGeometry(0, 0, width, 30);
    ui->PanelRight->move(width - ui->PanelRight->width(), 0);
    summaryRow_->setGeometry(6, 30, width - 12, kSummaryHeight);
    ui->PanelList->setGeometry(0, top, width, listHeight);
    ui->PageControlHarvests->setGeometry(0, 0, width, listHeight);
    ui->PanelLog->setGeometry(0, top + listHeight, width, height - top - listHeight);
    placeGuideBanner();  // and the log box below it
    layoutToolbar();
    placeLogHint();
    keepOnScreen();
}

QSize TFormMain::screenRoom() const {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return {};
    // The title bar and frame, once the window has them; a usual one before.
    const int frame = isVisible() ? frameGeometry().height() - geometry().height() : 40;
    return s->availableGeometry().size() - QSize(0, std::max(0, frame));
}

void TFormMain::keepOnScreen() {
    if (!isVisible()) return;  // placed when it is first shown
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    const QRect frame = frameGeometry();
    int x = frame.x(), y = frame.y();
    if (frame.right() > area.right()) x = area.right() - frame.width() + 1;
    if (frame.bottom() > area.bottom()) y = area.bottom() - frame.height() + 1;
    x = std::max(x, area.left());
    y = std::max(y, area.top());
    if (x != frame.x() || y != frame.y()) move(x, y);
}

void TFormMain::centreOnScreen() {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    // A window larger than the screen keeps its top left corner on it.
    move(std::max(area.left(), frame.left()), std::max(area.top(), frame.top()));
}

bool TFormMain::setHarvester(int newTilesAtMost) {
    int i = 0;
    int made = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        const bool shown = item->checked();
        auto it = widget_.find(item->Name);
        if (it != widget_.end()) {
            if (!shown) {
                it->second->SetParentPanelVisible(false);
                continue;
            }
            it->second->SetParentPanelCoordinate(i);
        } else {
            if (!shown) continue;
            if (made++ == newTilesAtMost) {
                // The rest in a later call. The list is shown already: the
                // tiles made so far are drawn in between, not all in one go.
                ui->PanelList->show();
                return false;
            }
            auto tile =
                HarvesterWidget::NewHarvesterWidget(item->Name, item->ip(), item->version(), i);
            const auto c = controller(item->Name);
            if (c) {
                tile->SetShape(c->State.load());
                if (c->State.load() > HarvestsInfo::Stopped) tile->SetStartOrStop(item->Name, true);
            }
            widget_[item->Name] = std::move(tile);
            // The stored figures from the start, also of a harvester that is
            // stopped (a running one's follower brings its own soon after).
            if (c) showHarvester(c->GetTotal());
            showAlertsOnTile(item->Name);
            farm_->setShown(item->Name);
        }
        ++i;
    }
    const int perPage = std::max(1, widgetConfig_.TabPanelNum);
    const int pages = (i + perPage - 1) / perPage;
    for (int j = 1; j < 8; ++j)
        ui->PageControlHarvests->setTabVisible(j, j < pages);
    ui->PanelList->show();
    // Tabs changed while the list was hidden: the tab bar keeps the size it
    // had (one tab) until the page control lays it out again.
    ui->PageControlHarvests->tabBar()->adjustSize();
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(ui->PageControlHarvests, &relayout);
    placeLogHint();
    if (!guideBegun_) {
        // Once the tiles are there: the versions and addresses are known.
        guideBegun_ = true;
        if (guide_.begin(farm_->firstStartSteps()))
            for (const QString& line : firstStartLines(guide_.steps()))
                addLogBox({}, line);
    }
    showFarmSummary();
    return true;
}

void TFormMain::showFarmSummary() {
    if (!farm_ || closing_.load()) return;
    const FarmSummary f = farm_->summary();
    const auto link = [](const char* target, const QString& text, bool alarm) {
        return QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>")
            .arg(QLatin1String(target),
                 alarm ? QStringLiteral("#b00000") : QStringLiteral("#1565c0"),
                 text.toHtmlEscaped());
    };
    const QString text = IdResF(
        QStringLiteral("FormMain.farmSummary"),
        {qint64(f.farming), qint64(f.shown), qint64(f.connected), f.plots,
         QString::number(f.tib, 'f', 3),
         link("history", IdResF(QStringLiteral("FormMain.proofsToday"), {f.proofsToday}), false),
         link("history", IdResF(QStringLiteral("FormMain.slowToday"), {f.slowToday}),
              f.slowToday > 0),
         link("alerts", IdResF(QStringLiteral("FormMain.alertsNow"), {qint64(f.alerts)}),
              f.alerts > 0),
         link("disks",
              IdResF(QStringLiteral("FormMain.disksTrouble"), {qint64(f.troubledDirectories)}),
              f.troubledDirectories > 0)});
    if (summaryRow_->text() != text) summaryRow_->setText(text);
    showFirstStart();
}

void TFormMain::showFirstStart() {
    if (!guideBegun_) return;
    const bool wasActive = guide_.active();
    const int before = nextFirstStartStep(guide_.steps());
    if (wasActive && guide_.update(farm_->firstStartSteps())) {
        if (!guide_.active())
            addLogBox({}, IdRes(QStringLiteral("guide.finished")));
        else if (const int next = nextFirstStartStep(guide_.steps()); next != before)
            addLogBox({}, IdResF(QStringLiteral("guide.next"), {firstStartStepText(next)}));
    }
    if (!guide_.active()) {
        if (!guideBanner_->isHidden()) {
            guideBanner_->hide();
            placeGuideBanner();
        }
        return;
    }
    const FirstStartSteps& steps = guide_.steps();
    static const char* const targets[] = {"fork", "conf", "farmer", "ssl", "start"};
    const int next = nextFirstStartStep(steps);
    QStringList chain;
    for (int i = 0; i < 5; ++i) {
        const bool done = i < 4 && firstStartStepDone(steps, i);
        const QString name = firstStartStepName(i).toHtmlEscaped();
        const QString link = QStringLiteral("<a href=\"%1\" style=\"color:#1565c0\">%2</a>")
                                 .arg(QLatin1String(targets[i]), name);
        chain << (done        ? QStringLiteral("✓ ") + name
                  : i == next ? QStringLiteral("<b>%1</b>").arg(link)
                              : link);
    }
    const QString text = IdResF(QStringLiteral("guide.banner"),
                                {qint64(next + 1), firstStartStepText(next).toHtmlEscaped()}) +
                         QStringLiteral("<br>") + chain.join(QStringLiteral(" &rarr; "));
    if (guideBanner_->text() != text) guideBanner_->setText(text);
    if (guideBanner_->isHidden()) {
        guideBanner_->show();
        // On a small screen the window is laid out again for the banner's room.
        if (ui->PanelLog->height() - kGuideHeight < kLeastLogHeight) {
            setHarvesterLoading();
            setHarvester();
        } else {
            placeGuideBanner();
        }
    }
}

void TFormMain::placeGuideBanner() {
    // Atop the log box: the window keeps its size, the log gives up two lines.
    QWidget* panel = ui->PanelLog;
    const int banner = guideBanner_ && !guideBanner_->isHidden() ? kGuideHeight : 0;
    if (banner) {
        guideBanner_->setGeometry(1, 1, panel->width() - 2, banner);
        guideBanner_->raise();
    }
    ui->MemoLog->setGeometry(1, 1 + banner, panel->width() - 2, panel->height() - 2 - banner);
}

QString TFormMain::firstShownFork() const {
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (item->checked()) return item->Name;
    return {};
}

QString TFormMain::troubledFork() const {
    if (const PlotHealth* h = farm_->plotHealth())
        for (const PlotHealth::Directory& d : h->directories())
            if (!d.trouble.isEmpty() && !d.forks.isEmpty()) return d.forks.front();
    return {};
}

void TFormMain::showFittedLayout(int rowsPerPage) {
    // The layout box says the grid the pages show: the chosen one, or the one
    // the screen (or eight pages for every tile) made of it, which is not saved.
    const QString chosen = harvesterCfg().Layout;
    const QString shown = QStringLiteral("%1X%2").arg(widgetConfig_.PanelLine).arg(rowsPerPage);
    const QSignalBlocker block(ui->CBLineNum);
    if (fittedItem_ >= 0) {
        ui->CBLineNum->removeItem(fittedItem_);
        fittedItem_ = -1;
    }
    const bool fitted = rowsPerPage > 0 && shown != chosen && chosen.contains(QChar('X'));
    int at = ui->CBLineNum->findText(fitted ? shown : chosen);
    if (fitted && at < 0) {
        ui->CBLineNum->addItem(shown);
        at = fittedItem_ = ui->CBLineNum->count() - 1;
    }
    if (at >= 0) ui->CBLineNum->setCurrentIndex(at);
    ui->CBLineNum->setToolTip(
        fitted ? IdResF(QStringLiteral("FormMain.layoutFitted"), {chosen, shown}) : QString());
}

void TFormMain::OnCBLineNumChange() {
    const QString text = ui->CBLineNum->currentText();
    if (SetLayout(text)) return;  // not written: the grid stays as it was
    changeLayout(text);
    setHarvesterLoading();
    setHarvester();
}

HarvesterWidget* TFormMain::widget(const QString& fork) const {
    const auto it = widget_.find(fork);
    return it == widget_.end() ? nullptr : it->second.get();
}

// ------------------------------------------------------------------ statistics and ticker

void TFormMain::showHarvester(const HarvesterTotal& total) {
    // Followers report after every challenge (and for every line while they
    // catch up): only the latest figures of each harvester reach the window,
    // and no follower waits for it.
    std::lock_guard lock(pendingMutex_);
    pendingTotals_[total.Name] = total;
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(
        this, [this] { applyPendingTotals(); }, Qt::QueuedConnection);
}

void TFormMain::applyPendingTotals() {
    std::map<QString, HarvesterTotal> totals;
    {
        std::lock_guard lock(pendingMutex_);
        totals.swap(pendingTotals_);
        refreshQueued_ = false;
    }
    const qint64 now = nowSeconds();
    bool stateChanged = false;
    for (const auto& [name, t] : totals) {
        HarvesterWidget* w = widget(name);
        const auto c = controller(name);
        if (!w || !c) continue;
        const int state = c->State.load();
        w->SetShape(state);
        if (auto [it, added] = shownStates_.try_emplace(name, state);
            added || it->second != state) {
            it->second = state;
            stateChanged = true;
        }
        setLabelText(w->Plots, QString::number(t.Plots));
        setLabelText(w->PlotsErr, QString::number(t.PlotsErr));
        const ForkPlotFigures files =
            farm_->plotHealth() ? farm_->plotHealth()->figures(name) : ForkPlotFigures{};
        setLabelText(w->PlotsSize, plotSizeText(t, files));
        w->Panel->setToolTip(tileDetailsText(files, farm_->resources().of(name)));
        setLabelText(w->Proofs, QString::number(t.ProofsSum));
        setLabelText(w->Eligible, QString::number(t.EligibleSum));
        setLabelText(w->Count, QString::number(t.HarvestsCount));
        if (t.HarvestsCount <= 0) {
            setLabelText(w->CountAvgTime, QStringLiteral("0.000s"));
            setLabelText(w->EligibleAvgTime, QStringLiteral("0.000s"));
            w->SetLastTimeColor(false);
            setLabelText(w->LastTime, QStringLiteral("-"));
        } else {
            setLabelText(w->CountAvgTime,
                         QString::number(t.HarvestsTimeSum / t.HarvestsCount, 'f', 3) + QChar('s'));
            if (t.EligibleCount > 0)
                setLabelText(
                    w->EligibleAvgTime,
                    QString::number(t.EligibleTimeSum / (t.EligibleCount * t.EligibleSum), 'f', 3) +
                        QChar('s'));
            w->SetLastTimeColor(t.Timestamp + 60 < now);
            setLabelText(w->LastTime, QDateTime::fromSecsSinceEpoch(t.Timestamp)
                                          .toString(QStringLiteral("MM-dd HH:mm:ss")));
        }
        setLabelText(w->Version, c->Item->version());
        w->SetStartOrStop(name, c->State.load() > HarvestsInfo::Stopped);
    }
    // A harvester began or stopped farming: the summary row says so with its tile.
    if (stateChanged) showFarmSummary();
}

void TFormMain::showLongTimeUpdate(const QString& fork, bool recent) {
    runOnUiThread([&] {
        if (HarvesterWidget* w = widget(fork)) w->setBackground(recent ? kActiveGreen : kStaleRed);
    });
}

void TFormMain::showStartAll(const StartAllState& state) {
    runOnUiThread([&] {
        switch (state.phase) {
            case StartAllState::Phase::Countdown:
                setStartAllCaption(IdResF(QStringLiteral("start_all_time"), {state.secondsLeft}));
                break;
            case StartAllState::Phase::Running:
                if (forkWindowWaits_) offerForkWindow(formBlockChain());
                ui->BtnStartAll->setEnabled(false);
                if (state.total > 0)
                    setStartAllCaption(IdResF(QStringLiteral("start_all_progress"),
                                              {qint64(state.done), qint64(state.total)}));
                break;
            case StartAllState::Phase::Idle:
                if (forkWindowWaits_) offerForkWindow(formBlockChain());
                setStartAllCaption(msg("oneStart"));
                ui->BtnStartAll->setEnabled(true);
                break;
        }
    });
}

void TFormMain::showRunState(const QString& fork, bool running, const QString& text) {
    runOnUiThread([&] {
        if (HarvesterWidget* w = widget(fork)) {
            if (const auto c = controller(fork); c && !running) w->SetShape(c->State.load());
            w->SetStartOrStop(fork, running);
        }
        addLogBox(fork, text);
    });
}

void TFormMain::setStartAllCaption(const QString& text) {
    QPushButton* b = ui->BtnStartAll;
    // The countdown is longer than the button in some languages: the button
    // grows up to the layout label, and beyond that the text is shortened.
    const int room = ui->PanelRight->x() + ui->LabelLayout->x() - 4 - b->x();
    const int padding = b->sizeHint().width() - b->fontMetrics().horizontalAdvance(b->text());
    // A smaller type first (down to 9 px), so the countdown keeps its number.
    QFont font = ui->BtnStopAll->font();
    const int normal = QFontInfo(font).pixelSize();
    for (int px = normal; px >= 9; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(text) <= room - padding) break;
    }
    b->setFont(font);
    const QString shown =
        QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(20, room - padding));
    b->setText(shown);
    b->setToolTip(shown == text ? QString() : text);
    b->resize(std::clamp(b->sizeHint().width(), 75, std::max(75, room)), 25);
}

void TFormMain::layoutToolbar() {
    // The layout label takes the width its text needs; the right-hand group
    // grows to the left for it.
    QLabel* label = ui->LabelLayout;
    const int need = label->fontMetrics().horizontalAdvance(label->text()) + 4;
    const int comboX = ui->CBLineNum->x() - panelRightGrow_;  // where the form has it
    const int grow = std::max(0, need - comboX);
    const int base = 440;
    ui->PanelRight->setGeometry(width() - base - grow, 0, base + grow, 30);
    const int shift = grow - panelRightGrow_;
    if (shift != 0)
        for (QWidget* c : ui->PanelRight->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            c->move(c->x() + shift, c->y());
    panelRightGrow_ = grow;
    label->setGeometry(ui->CBLineNum->x() - need, label->y(), need, label->height());
    setStartAllCaption(ui->BtnStartAll->toolTip().isEmpty() ? ui->BtnStartAll->text()
                                                            : ui->BtnStartAll->toolTip());
}

void TFormMain::placeLogHint() {
    // The hint floats right of the page tabs, never over them: with many
    // pages in a narrow window it is shortened (its whole text as a tooltip).
    QTabBar* bar = ui->PageControlHarvests->tabBar();
    const int tabsRight = ui->PageControlHarvests->x() + bar->x() + bar->sizeHint().width();
    const int left = std::max(438, tabsRight + 6);
    // The alert count keeps the row's right end, in every layout (the
    // toolbar has no room left in the narrow ones).
    const int alertsWidth = std::max(64, alertsButton_->sizeHint().width());
    alertsButton_->setGeometry(width() - alertsWidth - 4, 32 + kSummaryHeight, alertsWidth, 22);
    alertsButton_->raise();
    const QString& full = logHintText_;
    const int room = std::max(0, alertsButton_->x() - left - 12);
    const QString shown = ui->LabelLog->fontMetrics().elidedText(full, Qt::ElideRight, room);
    ui->LabelLog->setText(shown);
    ui->LabelLog->setToolTip(shown == full ? QString() : full);
    const int w = ui->LabelLog->fontMetrics().horizontalAdvance(shown) + 4;
    ui->LabelLog->setGeometry(8, 0, w, 18);
    ui->PanelTip->setGeometry(left, 34 + kSummaryHeight, w + 8, 18);
    ui->PanelTip->setVisible(!shown.isEmpty());
    ui->PanelTip->raise();
}

// ------------------------------------------------------------------ farmer IP, configuration,
// language

void TFormMain::editIPChange(QWidget* sender) {
    confirmIp(static_cast<QLineEdit*>(sender));
}

bool TFormMain::confirmIp(QLineEdit* edit) {
    const QString fork = edit->objectName().mid(6);  // less "EditIp"
    const auto c = controller(fork);
    if (!c) return false;
    const QString text = edit->text();
    const QString inUse = c->Item->ip();
    if (text == inUse) return true;
    if (!text.isEmpty() && !isIpAddress(text)) {
        ipRefusedAt_[fork] = QDateTime::currentMSecsSinceEpoch();
        // The box goes back to the address the harvester uses, so that what
        // it shows is what a start would use.
        edit->setText(inUse);
        showInformation(this, msg("FormMain.ipErr"));
        return false;
    }
    configChange_ = server_.SetServerIP(fork, text);
    return true;
}

bool TFormMain::ipJustRefused(const QString& fork) const {
    // A click whose press moved the focus out of a bad address: the refusal
    // belongs to this click, which must not go ahead.
    const auto it = ipRefusedAt_.find(fork);
    return it != ipRefusedAt_.end() && QDateTime::currentMSecsSinceEpoch() - it->second < 1000;
}

void TFormMain::saveConfig() {
    if (!configChange_.exchange(false)) return;
    server_.SaveConfigIP();  // a failure leaves the records marked for a later save
}

void TFormMain::btnSetClick(QWidget* sender) {
    const QString fork = sender->objectName().mid(6);  // less "BtnSet"
    const auto c = controller(fork);
    if (!c) return;
    if (c->CheckExe()) {
        showInformation(this, msg("first_down_fork") + fork);
        return;
    }
    TFormEditConfig* edit = formEditConfig();
    edit->harvestsInfo = c;
    centreOver(edit);
    edit->exec();
}

void TFormMain::OnBtnSetClick() {
    TFormConfig* config = formConfig();
    centreOver(config);
    if (config->exec() != QDialog::Accepted) return;
    setHarvesterLoading();
    setHarvester();
}

TFormConfig* TFormMain::formConfig() {
    if (!formConfig_) {
        formConfig_ = std::make_unique<TFormConfig>(server_, this);
        formConfig_->editConfig = formEditConfig();
        formConfig_->onLanguageChanged = [this] { ChangeLang(); };
        TFormUpdate* update = formUpdate();
        formConfig_->needUpdate = [update] { return update->needUpdate(true); };
        formConfig_->olderRelease = [update](const QString& offered) {
            return update->autoUpdate().olderThanRunning(offered);
        };
        formConfig_->goUpdate = [this, update] { spawn([update] { update->goUpdate(); }); };
        formConfig_->openNotifications = [this] {
            TFormNotify* w = formNotify();
            w->load();
            w->exec();
        };
    }
    return formConfig_.get();
}

TFormNotify* TFormMain::formNotify() {
    if (!formNotify_) {
        // Over the settings window, which is modal.
        QWidget* parent = formConfig_ ? static_cast<QWidget*>(formConfig_.get()) : this;
        formNotify_ = std::make_unique<TFormNotify>(parent);
        formNotify_->onSaved = [this] { farm_->restartNotifier(); };
    }
    return formNotify_.get();
}

TFormEditConfig* TFormMain::formEditConfig() {
    if (!formEditConfig_) {
        formEditConfig_ = std::make_unique<TFormEditConfig>(server_, this);
        formEditConfig_->restart = [this](const QString& fork, bool configureFarmer,
                                          std::function<void(const Error&)> done) {
            return farm_->restartHarvester(
                fork, configureFarmer,
                [done = std::move(done)](const Error& err, const QString&) { done(err); });
        };
        formEditConfig_->tileAddress = [this](const QString& fork) -> QLineEdit* {
            HarvesterWidget* w = widget(fork);
            return w && !w->Panel->isHidden() ? w->EditIP : nullptr;
        };
    }
    return formEditConfig_.get();
}

TFormSSLDown* TFormMain::formSSLDown() {
    if (!formSSLDown_) formSSLDown_ = std::make_unique<TFormSSLDown>(server_, this);
    return formSSLDown_.get();
}

void TFormMain::OnBtnSSLDownClick() {
    TFormSSLDown* sync = formSSLDown();
    // Laid out first: its size follows the shown harvesters.
    sync->setWidget();
    centreOver(sync);
    sync->exec();
}

TFormUpdate* TFormMain::formUpdate() {
    if (!formUpdate_) {
        formUpdate_ = std::make_unique<TFormUpdate>(this);
        formUpdate_->log = [this](const QString& text) { addLogBoxThreadSync(QString(), text); };
        // The updater copy runs: this program ends as a closed window does.
        formUpdate_->handOver = [this] {
            QMetaObject::invokeMethod(
                this, [this] { endProgram(0); }, Qt::QueuedConnection);
        };
    }
    return formUpdate_.get();
}

void TFormMain::selfUpdateCheck() {
    if (closing_.load() || updateMirrors().isEmpty())
        return;  // the farm asks only with autoUpdate on
    TFormUpdate* update = nullptr;
    runOnUiThread([&] { update = formUpdate(); });
    update->checkUpdate();
}

TFormBlockChain* TFormMain::formBlockChain() {
    if (!formBlockChain_) {
        formBlockChain_ = std::make_unique<TFormBlockChain>(server_, this);
        formBlockChain_->versionShown = [this](const QString& fork, const QString& installed,
                                               const QString& offered) {
            setVersionColor(fork, installed, offered);
        };
        formBlockChain_->mainLog = [this](const QString& fork, const QString& text) {
            addLogBox(fork, text);
        };
    }
    return formBlockChain_.get();
}

namespace {

// The offers, as "fork version" (a newer version of the same fork is a new offer).
QStringList offeredForks(const HarvesterList& list) {
    QStringList names;
    for (const HarvesterItemPtr& item : list)
        if (!item->newVersion().isEmpty()) names << item->Name + QChar(' ') + item->newVersion();
    return names;
}

// The offers the window was last shown with, kept across starts: the
// window opens by itself only for an offer the farmer has not seen.
QStringList offersShownBefore() {
    return readConfigItem(QStringLiteral("forkOffersShown"))
        .value.split(QChar(','), Qt::SkipEmptyParts);
}

void rememberOffersShown(const QStringList& offers) {
    saveConfigItem(QStringLiteral("forkOffersShown"), offers.join(QChar(',')));
}

}  // namespace

void TFormMain::OnBtnForkClick() {
    ui->BtnFork->setEnabled(false);
    TFormBlockChain* forks = formBlockChain();
    spawn([this, forks] {
        const auto [count, err] = forks->checkUpdate();
        runOnUiThread([&] {
            if (err) {
                showError(this, msg("error") + QChar(':') + err.text());
            } else if (count > 0) {
                rememberOffersShown(offeredForks(server_.harvesterList()));
                showForkWindow(forks);
            } else {
                // Offers that are there but not installable say why.
                QStringList why;
                for (const HarvesterItemPtr& item : server_.harvesterList()) {
                    const ForkOffer o = forkOffer(*item);
                    if (item->checked() && o.refused)
                        why << IdResF(QStringLiteral("FormMain.offerRefused"),
                                      {item->Name, o.offered,
                                       o.reason.isEmpty() ? msg("unknown") : o.reason});
                }
                showInformation(this, why.isEmpty() ? msg("FormBlockChain.noUpdate")
                                                    : msg("FormBlockChain.noUpdate") +
                                                          QStringLiteral("\n\n") + why.join('\n'));
            }
            ui->BtnFork->setEnabled(true);
        });
    });
}

void TFormMain::forkCheck() {
    if (closing_.load() || updateMirrors().isEmpty()) return;
    TFormBlockChain* forks = nullptr;
    runOnUiThread([&] { forks = formBlockChain(); });
    const auto [count, err] = forks->checkUpdate();
    if (err) {
        addLogBoxThreadSync(QString(), msg("error") + QChar(':') + err.text());
        return;
    }
    // Offers are shown in the download window here: an offer alert the
    // headless program raised on this home ends.
    if (AlertEngine* engine = alerts())
        for (const HarvesterItemPtr& item : server_.harvesterList())
            engine->setOffer(item->Name, item->version(), QString(), nowSeconds());
    if (count == 0) return;
    runOnUiThread([&] { offerForkWindow(forks); });
}

void TFormMain::offerForkWindow(TFormBlockChain* forks) {
    if (closing_.load()) return;
    // Offers already shown once (in this run or an earlier one) are not
    // pushed in front of the farmer again; one that is new is, but not over
    // the tiles while the automatic start counts down: after it.
    const QStringList offered = offeredForks(server_.harvesterList());
    const QStringList seen = offersShownBefore();
    bool fresh = false;
    for (const QString& offer : offered)
        fresh = fresh || !seen.contains(offer);
    if (!fresh) return;
    if (farm_->startAllState().phase == StartAllState::Phase::Countdown) {
        forkWindowWaits_ = true;
        return;
    }
    forkWindowWaits_ = false;
    rememberOffersShown(offered);
    showForkWindow(forks);
}

void TFormMain::showForkWindow(TFormBlockChain* forks) {
    // Laid out first: its size follows the offered forks.
    forks->setWidget();
    if (!forks->isVisible()) centreOver(forks);
    forks->show();
    forks->raise();
}

void TFormMain::centreOver(QWidget* dialog) const {
    QRect frame = dialog->frameGeometry();
    frame.moveCenter(frameGeometry().center());
    dialog->move(frame.topLeft());
}

void TFormMain::setVersionColor(const QString& fork, const QString& installed,
                                const QString& newest) {
    HarvesterWidget* w = widget(fork);
    if (!w) return;
    // The same offer the download window and the checks see: red only for
    // one the farmer can install; a refused one says why on its tooltip.
    const auto c = controller(fork);
    const ForkOffer o = c ? forkOffer(*c->Item) : ForkOffer{};
    w->SetNewVersion(installed, o.refused || o.older ? installed : newest);
    w->Version->setToolTip(
        o.refused ? IdResF(QStringLiteral("FormMain.offerRefused"),
                           {fork, o.offered, o.reason.isEmpty() ? msg("unknown") : o.reason})
        : o.older ? IdResF(QStringLiteral("FormMain.offerOlder"), {fork, o.offered})
                  : QString());
}

void TFormMain::ChangeLang() {
    translate();
    if (trayShowHide_) trayShowHide_->setText(msg("tray.showHide"));
    ui->PanelList->hide();
    // Every tile, also those hidden now: shown again later, they speak the new language.
    for (const auto& [name, w] : widget_) {
        w->ChangeLang();
        showAlertsOnTile(name);
    }
    ui->PanelList->show();
    showAlertCount();
    if (formAlerts_) formAlerts_->ChangeLang();
    if (formHistory_) formHistory_->ChangeLang();
    if (formPlots_) formPlots_->ChangeLang();
    if (formNotify_) formNotify_->ChangeLang();
    showFarmSummary();
    // A window open during the switch (the fork download window opens by
    // itself) takes it at once; hidden ones take it when shown.
    if (formBlockChain_ && formBlockChain_->isVisible()) formBlockChain_->OnFormShow();
    setApplicationTitle();
}

// ------------------------------------------------------------------ alerts

void TFormMain::onAlert(const AlertChange& change) {
    if (closing_.load()) return;
    // Not waiting for the interface: the engine's caller may be a follower.
    QMetaObject::invokeMethod(
        this,
        [this, change] {
            // Rendered here, in the language of this moment.
            addAlertLine(change.raised ? alertText(change) : alertEndedText(change));
            showAlertsOnTile(change.fork);
            showAlertCount();
            if (formAlerts_ && formAlerts_->isVisible()) formAlerts_->refresh();
            if (!change.raised || change.quiet) return;
            if (tray_)
                tray_->showMessage(msg("alert.title"), alertText(change), QSystemTrayIcon::Warning);
            else
                QApplication::alert(this);  // the taskbar's mark, where there is no tray
        },
        Qt::QueuedConnection);
}

void TFormMain::addAlertLine(const QString& text) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss"));
    appendLogLine(stamp + QChar(' ') + text, kAlertRed);
}

void TFormMain::showAlertCount() {
    const qint64 count = alerts() ? qint64(alerts()->standing().size()) : 0;
    alertsButton_->setText(IdResF(QStringLiteral("FormMain.alerts"), {count}));
    alertsButton_->setToolTip(msg("FormMain.alertsTip"));
    alertsButton_->setStyleSheet(
        count > 0 ? QStringLiteral("QPushButton { background: #B71C1C; color: white; font-weight: "
                                   "bold; border: 1px solid #7F0000; border-radius: 3px; "
                                   "padding: 0 6px; }")
                  : QString());
    placeLogHint();
}

TFormAlerts* TFormMain::formAlerts() {
    if (!formAlerts_) {
        formAlerts_ = std::make_unique<TFormAlerts>(
            [this] { return alerts() ? alerts()->standing() : std::vector<AlertChange>{}; }, this);
        formAlerts_->causeOf = [this](const AlertChange& a) {
            if (a.kind != AlertKind::FarmerLost) return QString();
            const auto c = controller(a.fork);
            return c ? c->Item->ip() + QChar(':') + QString::number(c->Item->port()) : QString();
        };
    }
    return formAlerts_.get();
}

TFormPlots* TFormMain::showPlots(const QString& fork) {
    if (!formPlots_) formPlots_ = std::make_unique<TFormPlots>(*farm_, this);
    QStringList forks;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (item->checked()) forks << item->Name;
    formPlots_->setForks(forks);
    const bool shown = formPlots_->isVisible();
    formPlots_->showFork(fork);
    if (!shown) centreOver(formPlots_.get());
    formPlots_->show();
    formPlots_->raise();
    formPlots_->activateWindow();
    return formPlots_.get();
}

TFormHistory* TFormMain::showHistory(const QString& fork) {
    if (!formHistory_) formHistory_ = std::make_unique<TFormHistory>(this);
    QStringList forks;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (item->checked()) forks << item->Name;
    formHistory_->setForks(forks);
    const bool shown = formHistory_->isVisible();
    formHistory_->showFork(fork);
    if (!shown) centreOver(formHistory_.get());
    formHistory_->show();
    formHistory_->raise();
    formHistory_->activateWindow();
    return formHistory_.get();
}

void TFormMain::OnBtnAlertsClick() {
    TFormAlerts* list = formAlerts();
    list->refresh();
    if (!list->isVisible()) centreOver(list);
    list->show();
    list->raise();
    list->activateWindow();
}

void TFormMain::showAlertsOnTile(const QString& fork) {
    HarvesterWidget* w = widget(fork);
    if (!w || !alerts()) return;
    QStringList messages;
    for (const AlertChange& a : alerts()->standing(fork))
        messages << alertText(a);
    w->setAlert(messages.join(QChar('\n')));
}

void TFormMain::setupTray() {
    if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The program's mark: a green disc with "pW".
    QPixmap icon(64, 64);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(kDotGreen);
        p.setPen(Qt::NoPen);
        p.drawEllipse(2, 2, 60, 60);
        QFont f = font();
        f.setBold(true);
        f.setPixelSize(28);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(icon.rect(), Qt::AlignCenter, QStringLiteral("pW"));
    }
    setWindowIcon(QIcon(icon));
    tray_ = new QSystemTrayIcon(QIcon(icon), this);
    auto* menu = new QMenu(this);
    trayShowHide_ = menu->addAction(msg("tray.showHide"));
    const auto toggle = [this] {
        if (isVisible() && !isMinimized()) {
            hide();
        } else {
            showNormal();
            raise();
            activateWindow();
        }
    };
    connect(trayShowHide_, &QAction::triggered, this, toggle);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [toggle](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::Trigger) toggle();
            });
    tray_->setContextMenu(menu);
    tray_->setToolTip(ApplicationTitle());
    tray_->show();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    event->accept();
    endProgram(1);
}

void TFormMain::endProgram(int status) {
    setHarvesterLoading();
    // Addresses typed but not yet confirmed: kept when they are addresses,
    // dropped without a dialog over a closing window when they are not.
    for (const auto& [fork, w] : widget_) {
        const QString text = w->EditIP->text();
        if (const auto c = controller(fork);
            c && text != c->Item->ip() && (text.isEmpty() || isIpAddress(text)))
            configChange_ = server_.SetServerIP(fork, text) || configChange_.load();
    }
    saveConfig();
    // The same end as the headless program's: the farm's tasks get a moment,
    // then the process ends whatever still runs.
    if (farm_) farm_->shutDown();
    // The harvesters keep running; the next start finds them again.
    std::fflush(nullptr);
    pw::platform::endProcessNow(status);
}

}  // namespace pw::gui
