/*
 * Lists the harvesters that have an update on offer, one row each, and downloads and installs
 * those updates singly or one after another. Showing the window lays out the rows and starts a
 * task that asks for the package sizes. A row's button leads through download() to downloadStart()
 * on a task thread, whose callbacks report progress and finish in downloadEnd(); in a run over all
 * forks that in turn starts the next one. Rows and `busy_` are touched on the interface thread
 * only, so the tasks go through runOnUiThread. `inFlight_` counts the runs the destructor has to
 * wait for.
 */
#include "block_chain_window/block_chain_window.h"

#include "farm/fork_runs.h"
#include "i18n/lang.h"
#include "net/capacity.h"
#include "store/harvester_cfg.h"
#include "ui_form_block_chain.h"
#include "update/mirrors.h"
#include "widgets/component_lang.h"
#include "widgets/control_helpers.h"
#include "widgets/dialogs.h"
#include "widgets/interface_thread.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <thread>

namespace pw::gui {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

constexpr int kRowWidth = 285;
constexpr int kRowHeight = 30;
constexpr int kRightWidth = 309;
constexpr int kMaxLogLines = 20000;
const QColor kToolColour(0xB9, 0xD1, 0xEA);  // the active caption's gradient colour

}  // namespace

// What the interface thread knows of one row's download.
struct TFormBlockChain::RowRun {
    bool ended = false;       // its end has been shown
    bool installing = false;  // past the download: no cancel any more
};

TFormBlockChain::TFormBlockChain(Server& registry, QWidget* parent)
    : QDialog(parent), ui(new Ui::FormBlockChain), server_(registry) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setModal(false);
    QPalette tool = ui->PanelTool->palette();
    tool.setColor(QPalette::Window, kToolColour);
    ui->PanelTool->setPalette(tool);
    QPalette memo = ui->MemoLog->palette();
    memo.setColor(QPalette::Base, kToolColour);
    memo.setColor(QPalette::Text, QColor(0x64, 0x64, 0x64));
    ui->MemoLog->setPalette(memo);
    ui->MemoLog->setMaximumBlockCount(kMaxLogLines);
    setLabelColor(ui->LabelDSizeTotal, kValueColour);

    // Rows are given the address of this one config, so it is filled before the first show makes
    // any and must live as long as they do.
    widgetConfig_.PanelLine = 3;
    widgetConfig_.PanelWidth = kRowWidth;
    widgetConfig_.PanelHeight = kRowHeight;
    widgetConfig_.Form = this;
    widgetConfig_.PanelParent = ui->PanelList;
    widgetConfig_.BtnDownload = [this](QWidget* sender) { download(sender); };

    connect(ui->BtnOneUpdate, &QPushButton::clicked, this, [this] { OnBtnOneUpdateClick(); });
    connect(ui->BtnOneCancel, &QPushButton::clicked, this, [this] { OnBtnOneCancelClick(); });
}

TFormBlockChain::~TFormBlockChain() {
    // Downloads still running end here: their completions report to this window.
    closing_ = true;
    // A size lookup stops at its next fork once its run number is out of date, and one still
    // queued does not start.
    ++sizeRun_;
    cancelEach(runs_.cancelAll());
    tasks_.wait();
    // The last callbacks still reach the widgets through this thread, so it goes on handling
    // events while it waits; `ui` may be deleted only when the count is 0.
    while (inFlight_.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    delete ui;
}

// Null when the fork has had no offer while the window was shown, so callers test the result. A
// row once made is kept and only hidden when its offer is gone.
UpdateWidget* TFormBlockChain::row(const QString& fork) const {
    const auto it = widget_.find(fork);
    return it == widget_.end() ? nullptr : it->second.get();
}

std::pair<int, Error> TFormBlockChain::checkUpdate() {
    const auto [count, err] = checkForkOffers(
        server_, [this](const QString& fork, const QString& installed, const QString& offered) {
            if (versionShown) runOnUiThread([&] { versionShown(fork, installed, offered); });
        });
    return {count, err};
}

void TFormBlockChain::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    OnFormShow();
}

void TFormBlockChain::OnFormShow() {
    translateFitted(this, &translatedLanguage_,
                    {ui->BtnOneUpdate, ui->BtnOneCancel, ui->LabelDSizeTitle});
    // Measures the captions just translated, so it has to follow the translation.
    layoutTexts();
    setWindowTitle(ApplicationTitle() + msg("FormBlockChain.Caption"));
    setWidget();
}

void TFormBlockChain::layoutTexts() {
    int x = 2;
    const int least[] = {80, 70};
    int i = 0;
    for (QPushButton* b : {ui->BtnOneUpdate, ui->BtnOneCancel}) {
        // The caption's width is capped at 110 and the button is never narrower than its entry in
        // `least`. A first button of 80 puts the second at 2 + 80 + 7 = 89.
        const int w = std::max(least[i++], fitCaption(b, std::min(captionWidth(b), 110)));
        b->setGeometry(x, 3, w, 25);
        x += w + 7;
    }
    // The size caption ends where the total begins.
    const int title = fitCaption(ui->LabelDSizeTitle, 240);
    // The right edge stays at 246 for a wide caption: 150 wide starts at 96. One of 101 or less
    // starts at 145 and ends earlier.
    ui->LabelDSizeTitle->setGeometry(std::min(145, 246 - title), 8, title, 15);
}

void TFormBlockChain::setWidget() {
    // Qt shows children made under a hidden parent together with that parent, so new rows appear
    // with the show() below, already in place.
    ui->PanelList->hide();
    // Counts the visible rows and is also the next free place in the grid; a hidden row takes
    // none, so the rows after it move up.
    int i = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        const QString offered = item->newVersion();
        if (UpdateWidget* r = row(item->Name)) {
            r->retranslate();
            if (offered.isEmpty()) {
                r->SetParentPanelVisible(false);
            } else if (busy_.count(item->Name)) {
                // A download under way keeps its row as it is, button included.
                r->place(i);
                r->SetParentPanelVisible(true);
                ++i;
            } else {
                // The versions of now, not those the row was made with: a fork
                // offered again after an update shows what is offered now.
                const QString installed = item->version();
                if (installed != r->installedText || offered != r->offeredText)
                    r->setVersions(installed, offered);
                r->SetParentPanelCoordinate(installed, offered, i);
                ++i;
            }
        } else if (!offered.isEmpty()) {
            widget_[item->Name] = UpdateWidget::NewUpdateWidget(item->Name, item->version(),
                                                                offered, i, &widgetConfig_);
            ++i;
        }
    }
    const int width = widgetConfig_.PanelLine * kRowWidth;
    // Rounds up to whole lines: 7 rows at 3 to a line make 3 lines, and the height is 3 * 30 + 186
    // = 276. The 186 holds the tool bar (30), the log (150) and a gap of 6.
    const int lines = i / widgetConfig_.PanelLine + (i % widgetConfig_.PanelLine ? 1 : 0);
    const int height = lines * kRowHeight + 186;
    setFixedSize(width, height);
    ui->PanelTool->setGeometry(0, 0, width, 30);
    ui->PanelRight->setGeometry(width - kRightWidth, 0, kRightWidth, 30);
    ui->PanelList->setGeometry(0, 30, width, lines * kRowHeight);
    ui->PanelLog->setGeometry(0, height - 150, width, 150);
    ui->MemoLog->setGeometry(1, 1, width - 2, 148);
    ui->PanelList->show();
    // Only the newest show gets its sizes: a task that starts after another show finds a higher
    // number and does nothing.
    const int run = ++sizeRun_;
    tasks_.spawn([this, run] {
        if (run == sizeRun_.load()) setSizeShow();
    });
}

// Runs on a task thread and asks for one size after another. The total on screen grows with each
// answer, and a size that could not be had counts as 0.
void TFormBlockChain::setSizeShow() {
    const int run = sizeRun_.load();
    const ChiaUpdate cu;
    double total = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        if (item->newVersion().isEmpty()) continue;
        if (run != sizeRun_.load() || closing_.load()) return;  // a newer show asks again
        const auto [size, err] = cu.GetHeader(item->Name);
        total += err ? 0 : size;
        const QString name = item->Name;
        // Captures locals by reference, as other closures here do, and so relies on runOnUiThread
        // returning only after the closure has run.
        runOnUiThread([&] {
            if (UpdateWidget* r = row(name)) r->setTip(CapacityString(2, err ? 0 : size));
            ui->LabelDSizeTotal->setText(CapacityString(2, total));
        });
    }
}

void TFormBlockChain::addLogBox(const QString& fork, const QString& text) {
    ui->MemoLog->appendPlainText(logLine(fork, text));
}

void TFormBlockChain::download(QWidget* sender) {
    const QString name = sender->objectName().mid(7);  // less "BtnDown"
    // The same button starts and cancels: while a cancel handle is stored for the fork, a click
    // takes it out and uses it instead of starting anything.
    if (const CancelHandle cancel = runs_.takeCancel(name)) {
        cancel();
        return;
    }
    // A row is busy until its run has ended (checking and unpacking included):
    // a click then never starts a second download of the same package.
    if (busy_.count(name)) return;
    // An older release than the installed client is installed only when
    // the farmer says so, each time.
    bool older = false;
    if (const auto c = server_.controller(name); c && olderThanInstalled(*c->Item)) {
        if (!askYesNo(this, IdResF(QStringLiteral("fork.olderQuestion"),
                                   {c->Item->newVersion(), c->Item->version()})))
            return;
        older = true;
    }
    // Marked here, before the task exists, so that a second click is refused even if the task has
    // not started yet.
    busy_.insert(name);
    tasks_.spawn([this, name, older] { downloadStart(name, false, older); });
}

// Runs on a task thread. `next` says that this fork belongs to the run over all forks, which goes
// on to the following one when this ends.
void TFormBlockChain::downloadStart(const QString& name, bool next, bool allowOlder) {
    runOnUiThread([&] {
        // The run over all forks comes straight here without passing download(), so the mark is
        // set again; for a clicked row it changes nothing.
        busy_.insert(name);
        if (UpdateWidget* r = row(name)) r->Download->setEnabled(false);
    });
    auto run = std::make_shared<RowRun>();  // interface thread only
    ForkRunViews views;
    // A negative percent means that only the text is new, and the bar keeps its value.
    views.progress = [this, name](int percent, const QString& text) {
        runOnUiThread([&] {
            if (UpdateWidget* r = row(name))
                r->setProgress(text, percent < 0 ? r->ProgressBar->value() : percent);
        });
    };
    views.cancellable = [this, name](const CancelHandle& cancel) { runs_.putCancel(name, cancel); };
    views.installing = [this, name, run](bool stopping) {
        runs_.takeCancel(name);  // the package is here: nothing to cancel any more
        runOnUiThread([&] {
            run->installing = true;
            if (UpdateWidget* r = row(name); r && stopping) {
                r->Download->setEnabled(false);
                r->setProgress(msg("stopping"), r->ProgressBar->value());
            }
        });
    };
    views.starting = [this, name] {
        runOnUiThread([&] {
            if (UpdateWidget* r = row(name))
                r->setProgress(msg("starting"), r->ProgressBar->value());
        });
    };
    views.ended = [this, name, next, run](const Error& err, bool cancelled,
                                          const QString& installed) {
        // A cancelled download does not go on to the next fork, while a failed one does. The count
        // drops only after downloadEnd(), since the destructor may finish as soon as it reaches 0.
        downloadEnd(name, err, installed, next && !cancelled, run);
        --inFlight_;
    };
    // Raised before the call because the run can end inside it, and views.ended lowers the count.
    ++inFlight_;
    switch (runForkUpdate(server_, name, std::move(views), closing_, allowOlder)) {
        case ForkRunStart::Begun:
            break;
        case ForkRunStart::Ended:
            // Relies on views.ended having reported the end and lowered the count; doing either
            // here would do it twice.
            return;
        case ForkRunStart::NothingOffered:
            --inFlight_;
            runOnUiThread([&] {
                busy_.erase(name);
                if (UpdateWidget* r = row(name)) {
                    r->setProgress(msg("FormConfig.newVer"), r->ProgressBar->value());
                    r->Download->setEnabled(false);
                }
            });
            // The empty name leaves out the report on a row, so this only moves a run over all
            // forks on to its next one.
            downloadEnd(QString(), {}, {}, next);
            return;
    }
    runOnUiThread([&] {
        // The download can be over, or installing, before this closure gets its turn. Without the
        // two flags the row would then get back an enabled cancel button with nothing left to
        // cancel.
        if (run->ended || run->installing) return;  // already further on
        UpdateWidget* r = row(name);
        if (!r) return;
        r->setCancelCaption(true);
        r->Download->setEnabled(true);
    });
}

// Reports the end on the row, in the log and to the main window's callbacks, then starts the next
// fork if `next` is set. The report comes first, so a fork's end is logged before the following
// one begins.
void TFormBlockChain::downloadEnd(const QString& name, const Error& err, const QString& installed,
                                  bool next, const std::shared_ptr<RowRun>& run) {
    if (!name.isEmpty()) {
        const QString text = err ? err.text() : msg("download_over");
        runOnUiThread([&] {
            runs_.takeCancel(name);
            if (run) run->ended = true;
            busy_.erase(name);
            if (UpdateWidget* r = row(name)) {
                if (err) {
                    // After an error the button is enabled again and the bar goes back to 0, so
                    // the farmer can retry; after success it stays disabled.
                    r->setCaption(QStringLiteral("downloadS"));
                    r->Download->setEnabled(true);
                    r->setProgress(text, 0);
                } else {
                    r->setCaption(QStringLiteral("over"));
                    r->Download->setEnabled(false);
                    r->setProgress(text, r->ProgressBar->value());
                }
            }
            // The installed version is passed as the offered one too, which tells the receiver
            // that nothing newer is left.
            if (!err && versionShown) versionShown(name, installed, installed);
            addLogBox(name, text);
            if (mainLog) mainLog(name, text);
        });
    }
    if (!next) return;
    runs_.advance(
        false, closing_.load(), tasks_, [this](const QString& fork) { downloadStart(fork, true); },
        [this] { runOnUiThread([this] { ui->BtnOneUpdate->setEnabled(true); }); });
}

void TFormBlockChain::OnBtnOneUpdateClick() {
    // Stays disabled while the run lasts, so that a second run cannot be started over it; the
    // closure given to begin() and advance() enables it again.
    ui->BtnOneUpdate->setEnabled(false);
    tasks_.spawn([this] {
        QStringList names;
        for (const HarvesterItemPtr& item : server_.harvesterList())
            if (!item->newVersion().isEmpty()) names << item->Name;
        runs_.begin(
            names, tasks_, [this](const QString& fork) { downloadStart(fork, true); },
            [this] { runOnUiThread([this] { ui->BtnOneUpdate->setEnabled(true); }); });
    });
}

void TFormBlockChain::OnBtnOneCancelClick() {
    ui->BtnOneCancel->setEnabled(false);
    cancelEach(runs_.cancelRun());
    ui->BtnOneCancel->setEnabled(true);
    // Needed here because a cancelled download does not call advance(), whose closure would
    // otherwise enable this button.
    ui->BtnOneUpdate->setEnabled(true);
}

}  // namespace pw::gui
