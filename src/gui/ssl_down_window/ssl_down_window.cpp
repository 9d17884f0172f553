/*
 * Syncs certificate files for harvesters, one row at a time or all checked ones in turn. A row's
 * button reaches download(), which cancels the running sync or spawns downloadStart(); the
 * sync-all button reaches downloadStart() through runs_, and downloadEnd() then has runs_ advance
 * to the next fork. Work runs in tasks_ and in callbacks, so these touch widgets through
 * runOnUiThread. inFlight_ counts the syncs whose `ended` callback is still due, and the
 * destructor waits for it to reach zero.
 */
#include "ssl_down_window/ssl_down_window.h"

#include "farm/fork_runs.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "ui_form_ssl_down.h"
#include "update/ca_down.h"
#include "widgets/component_lang.h"
#include "widgets/control_helpers.h"
#include "widgets/dialogs.h"
#include "widgets/interface_thread.h"

#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <chrono>
#include <thread>

namespace pw::gui {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

constexpr int kRowWidth = 192;
constexpr int kRowHeight = 30;
constexpr int kMaxLogLines = 20000;
const QColor kToolColour(0xB9, 0xD1, 0xEA);  // the active caption's gradient colour

}  // namespace

// `registry` is kept by reference and has to outlive the window. No rows are made here;
// setWidget() makes them when the window is shown.
TFormSSLDown::TFormSSLDown(Server& registry, QWidget* parent)
    : QDialog(parent), ui(new Ui::FormSSLDown), server_(registry) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    QPalette tool = ui->PanelTool->palette();
    tool.setColor(QPalette::Window, kToolColour);
    ui->PanelTool->setPalette(tool);
    QPalette memo = ui->MemoLog->palette();
    memo.setColor(QPalette::Base, kToolColour);
    memo.setColor(QPalette::Text, QColor(0x64, 0x64, 0x64));
    ui->MemoLog->setPalette(memo);
    ui->MemoLog->setMaximumBlockCount(kMaxLogLines);
    // An empty box passes this validator, so OnBtnOneUpdateClick() still checks the value.
    ui->EditHttpPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));

    // The rows are given a pointer to this configuration, so it is filled before setWidget() makes
    // the first one.
    widgetConfig_.PanelLine = 3;
    widgetConfig_.PanelWidth = kRowWidth;
    widgetConfig_.PanelHeight = kRowHeight;
    widgetConfig_.Form = this;
    widgetConfig_.PanelParent = ui->PanelList;
    widgetConfig_.BtnDownload = [this](QWidget* sender) { download(sender); };

    connect(ui->BtnOneUpdate, &QPushButton::clicked, this, [this] { OnBtnOneUpdateClick(); });
    connect(ui->BtnOneCancel, &QPushButton::clicked, this, [this] { OnBtnOneCancelClick(); });
}

TFormSSLDown::~TFormSSLDown() {
    // Syncs still running end here: their completions report to this window.
    closing_ = true;
    cancelEach(runs_.cancelAll());
    tasks_.wait();
    // The completions go through runOnUiThread, so this thread has to keep processing events for
    // them to finish. `ui` is deleted last because they still write to it.
    while (inFlight_.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    delete ui;
}

// Null until the fork has been shown as a checked harvester, so callers test the result.
UpdateWidget* TFormSSLDown::row(const QString& fork) const {
    const auto it = widget_.find(fork);
    return it == widget_.end() ? nullptr : it->second.get();
}

void TFormSSLDown::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    OnFormShow();
}

void TFormSSLDown::OnFormShow() {
    // The texts are set first because layoutTexts() measures them.
    translateFitted(this, &translatedLanguage_,
                    {ui->LabelHttpPortT, ui->BtnOneUpdate, ui->BtnOneCancel});
    layoutTexts();
    setWindowTitle(ApplicationTitle() + msg("FormSSLDown.Caption"));
    // A port typed earlier but not saved is dropped.
    setPort(harvesterCfg().HttpPort);
    setWidget();
}

void TFormSSLDown::layoutTexts() {
    // The port caption takes what it needs; the box and buttons follow it.
    const int label =
        fitCaption(ui->LabelHttpPortT, std::min(captionWidth(ui->LabelHttpPortT), 120));
    ui->LabelHttpPortT->setGeometry(2, 7, label, 17);
    // A caption fitted to 120 pixels puts the box at 124 and the first button at 124 + 88 + 3 =
    // 215; a short one leaves the box at 93.
    const int editX = std::max(93, 2 + label + 2);
    ui->EditHttpPort->move(editX, 3);
    int x = editX + 88 + 3;
    for (QPushButton* b : {ui->BtnOneUpdate, ui->BtnOneCancel}) {
        const int w = std::max(62, fitCaption(b, std::min(captionWidth(b), 100)));
        b->setGeometry(x, 3, w, 25);
        x += w + 2;
    }
}

void TFormSSLDown::setPort(qint64 port) {
    if (const std::shared_ptr<CADown> ca = caDown()) ca->SetPort(port);
    ui->EditHttpPort->setText(QString::number(port));
}

// Rows are kept between showings: a known one is moved or hidden, and a new one is made only for a
// checked harvester without a row. `i` counts shown rows only, so they fill the slots without
// gaps.
void TFormSSLDown::setWidget() {
    ui->PanelList->hide();
    int i = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        const bool shown = item->checked();
        if (UpdateWidget* r = row(item->Name)) {
            r->retranslate();
            if (shown) {
                r->SetParentPanelCoordinate1(item->ip(), i);
                ++i;
            } else {
                r->SetParentPanelVisible(false);
            }
        } else if (shown) {
            widget_[item->Name] =
                UpdateWidget::NewUpdateWidget1(item->Name, item->ip(), i, &widgetConfig_);
            ++i;
        }
    }
    const int width = widgetConfig_.PanelLine * kRowWidth;
    // Rounds up to whole lines: 7 rows at 3 a line need 3 lines, which makes the window 576 wide
    // and 3 * 30 + 186 = 276 high, with the log starting at 126.
    const int lines = i / widgetConfig_.PanelLine + (i % widgetConfig_.PanelLine ? 1 : 0);
    const int height = lines * kRowHeight + 186;
    setFixedSize(width, height);
    ui->PanelTool->setGeometry(0, 0, width, 30);
    ui->PanelRight->setGeometry(width - 191, 0, 191, 30);
    ui->PanelList->setGeometry(0, 30, width, lines * kRowHeight);
    ui->PanelLog->setGeometry(0, height - 150, width, 150);
    ui->MemoLog->setGeometry(1, 1, width - 2, 148);
    ui->PanelList->show();
}

void TFormSSLDown::addLogBox(const QString& fork, const QString& text) {
    ui->MemoLog->appendPlainText(logLine(fork, text));
}

void TFormSSLDown::download(QWidget* sender) {
    // The object name is the only link from the button to its fork, so the rows' buttons have to
    // keep this prefix.
    const QString name = sender->objectName().mid(7);  // less "BtnDown"
    // A held cancel handle means this fork's sync is under way, so the same button cancels it.
    if (const CancelHandle cancel = runs_.takeCancel(name)) {
        cancel();
        return;
    }
    tasks_.spawn([this, name] { downloadStart(name, false); });
}

void TFormSSLDown::downloadStart(const QString& name, bool next) {
    // Off until the sync has begun, so a second click cannot start another one for this row.
    runOnUiThread([&] {
        if (UpdateWidget* r = row(name)) r->Download->setEnabled(false);
    });
    // Whether this sync has ended; read and written on the interface thread only.
    auto ended = std::make_shared<bool>(false);
    ForkRunViews views;
    views.progress = [this, name](int percent, const QString& text) {
        // `percent` and `text` are captured by reference, which relies on runOnUiThread returning
        // only after the lambda has run.
        runOnUiThread([&] {
            if (UpdateWidget* r = row(name)) r->setProgress(text, percent);
        });
    };
    views.cancellable = [this, name](const CancelHandle& cancel) { runs_.putCancel(name, cancel); };
    // From this step the sync can no longer be cancelled from its row; downloadEnd() switches the
    // button on again.
    views.installing = [this, name](bool) {
        runOnUiThread([&] {
            if (UpdateWidget* r = row(name)) {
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
    views.ended = [this, name, next, ended](const Error& err, bool cancelled, const QString&) {
        // A cancelled sync does not lead on to the next fork, while a failed one does.
        downloadEnd(name, err, next && !cancelled, ended);
        // Lowered last, once downloadEnd() is done with the widgets, because the destructor
        // deletes them when the count is zero.
        --inFlight_;
    };
    // Raised before the call, since `ended` may come before it returns. Only `ended` lowers it, so
    // closing counts on that callback for a sync that did not begin as well.
    ++inFlight_;
    if (runCertificateSync(server_, name, std::move(views), closing_) != ForkRunStart::Begun)
        return;
    runOnUiThread([&] {
        if (*ended) return;  // already over: the row shows its result
        UpdateWidget* r = row(name);
        if (!r) return;
        r->setCancelCaption(true);
        r->Download->setEnabled(true);
    });
}

void TFormSSLDown::downloadEnd(const QString& name, const Error& err, bool next,
                               const std::shared_ptr<bool>& ended) {
    if (!name.isEmpty()) {
        const QString text = err ? err.text() : msg("synced");
        runOnUiThread([&] {
            // Drops the finished sync's handle; if it stayed, the next click in download() would
            // cancel instead of start.
            runs_.takeCancel(name);
            if (ended) *ended = true;
            if (UpdateWidget* r = row(name)) {
                r->setCancelCaption(false);
                r->Download->setEnabled(true);
                r->setProgress(text, 0);
            }
            addLogBox(name, text);
        });
    }
    if (!next) return;
    runs_.advance(
        false, closing_.load(), tasks_, [this](const QString& fork) { downloadStart(fork, true); },
        [this] { runEnded(); });
}

void TFormSSLDown::runEnded() {
    runOnUiThread([this] {
        ui->BtnOneUpdate->setEnabled(true);
        ui->EditHttpPort->setEnabled(true);
    });
}

void TFormSSLDown::OnBtnOneUpdateClick() {
    ui->BtnOneUpdate->setEnabled(false);
    ui->EditHttpPort->setEnabled(false);
    bool ok = false;
    qint64 port = ui->EditHttpPort->text().trimmed().toLongLong(&ok, 10);
    // An empty box or a number too large for 64 bits does not parse, and 0 lies outside the range
    // accepted below.
    if (!ok) port = 0;
    const qint64 saved = harvesterCfg().HttpPort;
    // An unchanged port is neither checked nor written again.
    if (port != saved) {
        Error err;
        if (port < 1 || port > 65535)
            err = Error(msg("FormConfig.portAllow") + QStringLiteral(" 1 ~ 65535"));
        else if (Error save = server_.SaveHttpPort(port))
            err = Error(msg("error") + QChar(':') + save.text());
        // A refused port, such as 70000, starts no sync: the box returns to the saved value and
        // the controls come back on.
        if (err) {
            showError(this, err.text());
            ui->EditHttpPort->setText(QString::number(saved));
            ui->BtnOneUpdate->setEnabled(true);
            ui->EditHttpPort->setEnabled(true);
            return;
        }
        // Follows the save, so a port that could not be stored is not handed on.
        setPort(port);
    }
    QStringList names;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (item->checked()) names << item->Name;
    runs_.begin(
        names, tasks_, [this](const QString& fork) { downloadStart(fork, true); },
        [this] { runEnded(); });
}

void TFormSSLDown::OnBtnOneCancelClick() {
    ui->BtnOneCancel->setEnabled(false);
    cancelEach(runs_.cancelRun());
    ui->BtnOneCancel->setEnabled(true);
    // Switched on here because a cancelled sync returns from downloadEnd() before runs_.advance(),
    // and so does not reach runEnded() that way.
    ui->BtnOneUpdate->setEnabled(true);
    ui->EditHttpPort->setEnabled(true);
}

}  // namespace pw::gui
