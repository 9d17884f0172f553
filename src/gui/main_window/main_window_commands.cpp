// The main window's harvester commands: single start, stop and reset from a
// tile, start-all and stop-all chains, clearing logs and data.
#include "i18n/lang.h"
#include "main_window/main_window.h"
#include "store/error_log.h"
#include "ui_form_main.h"
#include "widgets/dialogs.h"
#include "widgets/interface_thread.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include <chrono>
#include <exception>

namespace pw::gui {

namespace {
QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}
const QStringList kIntervals = {"10", "20", "30", "60", "90", "120", "150", "180"};
}  // namespace

void TFormMain::btnStartOrStop(QWidget* sender) {
    const QString name = sender->objectName();
    if (name.startsWith(QLatin1String("BtnStop")))
        stopHarvester(name.mid(7));
    else
        startHarvester(name.mid(8));  // less "BtnStart"
}

void TFormMain::startHarvester(const QString& fork) {
    const auto c = controller(fork);
    HarvesterWidget* w = widget(fork);
    if (!c || !w) return;
    // The address in the box is the one the start uses: confirmed now, and
    // no start when it (or the focus change of this very click) was refused.
    if (ipJustRefused(fork) || !confirmIp(w->EditIP)) return;
    saveConfig();
    if (c->CheckExe()) {
        showInformation(this, msg("first_down_fork") + fork);
        return;
    }
    setSelectLog(fork);
    // The farm's own checks (a start or stop under way from elsewhere, for one).
    if (const Error refused = farm_->startHarvester(fork)) {
        addLogBox(fork, refused.text());
        return;
    }
    addLogBox(fork, msg("starting"));
}

void TFormMain::stopHarvester(const QString& fork) {
    HarvesterWidget* w = widget(fork);
    if (!w) return;
    setSelectLog(fork);
    if (const Error refused = farm_->stopHarvester(fork)) addLogBox(fork, refused.text());
}

void TFormMain::btnRefreshClick(QWidget* sender) {
    const QString fork = sender->objectName().mid(10);  // less "BtnRefresh"
    auto* button = static_cast<QPushButton*>(sender);
    const auto c = controller(fork);
    if (!c) return;
    button->setEnabled(false);
    const Error refused =
        farm_->resetHarvester(fork, [this, fork](const Error& err, const QString&) {
            runOnUiThread([&] {
                if (err)
                    showInformation(this, msg("refresh_err") + err.text());
                else
                    addLogBox(QString(), msg("refresh_suc"));
                if (HarvesterWidget* w = widget(fork)) w->Refresh->setEnabled(true);
            });
        });
    if (refused) {
        button->setEnabled(true);
        addLogBox(fork, refused.text());
    }
}

void TFormMain::OnBtnStartAllClick() {
    // The countdown to the automatic start is running: a click cancels it.
    if (farm_->cancelCountdown()) return;
    const int choice =
        prompter().chooseItem(this, msg("mainInputCaption"),
                              msg("mainInputPrompt") + QString(50, QChar(' ')), kIntervals);
    if (choice == Prompter::kChoiceCancelled) return;  // Cancel, Esc or closed: nothing starts
    ui->BtnStartAll->setEnabled(false);
    const int interval = choice >= 0 && choice < kIntervals.size() ? kIntervals[choice].toInt() : 0;
    // Asked for elsewhere meanwhile (the command line): this click joins that run.
    const StartAllState before = farm_->startAllState();
    if (farm_->startAll(interval) == Farm::StartAllAnswer::Joined)
        addLogBox(QString(), IdResF(QStringLiteral("control.startAllJoined"),
                                    {qint64(before.done), qint64(before.total)}));
}

void TFormMain::OnBtnStopAllClick() {
    // Every harvester with one click: asked first, No being the default.
    int started = 0;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        if (const auto c = controller(item->Name);
            c && farm_->shown(item->Name) && c->State.load() > HarvestsInfo::Stopped)
            ++started;
    if (started > 0 &&
        !confirmLoss(this, IdResF(QStringLiteral("FormMain.stopAllAsk"), {qint64(started)})))
        return;
    ui->BtnStopAll->setEnabled(false);
    farm_->stopAll();
}

void TFormMain::clearLogs(bool withStatistics) {
    QPushButton* button = withStatistics ? ui->BtnClearData : ui->BtnClearLog;
    ui->MemoLog->clear();
    button->setEnabled(false);
    farm_->clearLogs(withStatistics, [this, withStatistics, button](const Error& err) {
        runOnUiThread([&] {
            if (err)
                showInformation(
                    this, msg(withStatistics ? "FormMain.clearDataErr" : "FormMain.clearFileErr") +
                              err.text());
            else
                addLogBox(QString(),
                          msg(withStatistics ? "FormMain.clearDataSuc" : "FormMain.clearFileSuc"));
            button->setEnabled(true);
        });
    });
}

// Both empty what cannot be had back: asked first, No being the default.
void TFormMain::OnBtnClearLogClick() {
    if (!confirmLoss(this, msg("FormMain.clearLogAsk"))) return;
    clearLogs(false);
}
void TFormMain::OnBtnClearDataClick() {
    if (!confirmLoss(this, msg("FormMain.clearDataAsk"))) return;
    clearLogs(true);
}

}  // namespace pw::gui
