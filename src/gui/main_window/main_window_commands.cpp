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
    w->Start->setEnabled(false);
    w->EditIP->setEnabled(false);
    setSelectLog(fork);
    addLogBox(fork, msg("starting"));
    spawn([this, fork] {
        server_.StartHarvester(fork, [this, fork](const Error& err) {
            runOnUiThread([&] {
                HarvesterWidget* tile = widget(fork);
                if (err) {
                    addLogBox(fork, msg("error") + QChar(':') + err.text());
                    if (tile) tile->SetStartOrStop(fork, false);
                } else {
                    if (tile) tile->SetStartOrStop(fork, true);
                    addLogBox(fork, msg("start") + msg("success"));
                }
            });
        });
    });
}

void TFormMain::stopHarvester(const QString& fork) {
    HarvesterWidget* w = widget(fork);
    if (!w) return;
    setSelectLog(fork);
    w->Start->setEnabled(false);
    spawn([this, fork] {
        server_.StopHarvester(fork, [this, fork](const Error& err) {
            runOnUiThread([&] {
                HarvesterWidget* tile = widget(fork);
                if (!tile) return;
                if (err) {
                    addLogBox(fork, msg("stop_all_failed") + QChar(':') + err.text());
                    tile->SetStartOrStop(fork, true);
                    return;
                }
                if (const auto c = controller(fork)) tile->SetShape(c->State.load());
                tile->SetStartOrStop(fork, false);
                addLogBox(fork, msg("stop_all_suc"));
            });
        });
    });
}

void TFormMain::btnRefreshClick(QWidget* sender) {
    const QString fork = sender->objectName().mid(10);  // less "BtnRefresh"
    auto* button = static_cast<QPushButton*>(sender);
    const auto c = controller(fork);
    if (!c) return;
    button->setEnabled(false);
    spawn([this, c, fork] {
        const Error err = c->ClearLog(true);
        runOnUiThread([&] {
            if (err)
                showInformation(this, msg("refresh_err") + err.text());
            else
                addLogBox(QString(), msg("refresh_suc"));
            if (HarvesterWidget* w = widget(fork)) w->Refresh->setEnabled(true);
        });
    });
}

void TFormMain::OnBtnStartAllClick() {
    if (!autoRun_.load()) {
        // The countdown to the automatic start is running: a click cancels it.
        autoRun_ = true;
        setStartAllCaption(msg("oneStart"));
        return;
    }
    const int choice =
        prompter().chooseItem(this, msg("mainInputCaption"),
                              msg("mainInputPrompt") + QString(50, QChar(' ')), kIntervals);
    if (choice == Prompter::kChoiceCancelled) return;  // Cancel, Esc or closed: nothing starts
    ui->BtnStartAll->setEnabled(false);
    const int interval = choice >= 0 && choice < kIntervals.size() ? kIntervals[choice].toInt() : 0;
    spawn([this, interval] { startAll(interval); });
}

void TFormMain::startAll(int intervalSeconds) {
    int toStart = 0;
    {
        std::lock_guard lock(startRunMutex_);
        startRun_.clear();
        for (const HarvesterItemPtr& item : server_.harvesterList()) {
            const auto c = controller(item->Name);
            if (item->checked() && c && !c->Running.load() &&
                c->State.load() == HarvestsInfo::Stopped)
                ++toStart;
        }
        startAllPicked_ = 0;
        startAllTotal_ = toStart;
    }
    startAllClick(2, intervalSeconds);  // three chains side by side
}

void TFormMain::waitInterval(int seconds) {
    if (seconds <= 0) return;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<qint64>(seconds) * intervalScaleMs_.load()));
}

void TFormMain::startAllClick(int further, int intervalSeconds) {
    QString picked;
    {
        std::lock_guard lock(startRunMutex_);
        for (const HarvesterItemPtr& item : server_.harvesterList()) {
            const auto c = controller(item->Name);
            if (!item->checked() || startRun_.count(item->Name) || !c || c->Running.load() ||
                c->State.load() != HarvestsInfo::Stopped)
                continue;
            picked = item->Name;
            startRun_.insert(picked);
            ++startAllPicked_;
            break;
        }
    }
    if (!picked.isEmpty()) {
        // What the run is doing, not a countdown that has long ended.
        const int done = startAllPicked_, total = std::max(startAllTotal_, startAllPicked_);
        runOnUiThread([&] {
            setStartAllCaption(
                IdResF(QStringLiteral("start_all_progress"), {qint64(done), qint64(total)}));
        });
    }
    if (picked.isEmpty()) {
        runOnUiThread([this] {
            setStartAllCaption(msg("oneStart"));
            ui->BtnStartAll->setEnabled(true);
        });
        return;
    }
    spawn([this, picked, intervalSeconds] {
        server_.StartHarvester(picked, [this, picked](const Error& err) {
            runOnUiThread([&] {
                HarvesterWidget* w = widget(picked);
                if (err) {
                    if (w) w->SetStartOrStop(picked, false);
                    addLogBox(picked, msg("start_failed") + QChar(':') + err.text());
                } else {
                    if (w) w->SetStartOrStop(picked, true);
                    addLogBox(picked, msg("start_all_suc"));
                }
            });
        });
        waitInterval(intervalSeconds);
        startAllClick(0, intervalSeconds);
    });
    if (further >= 1) {
        waitInterval(intervalSeconds);
        startAllClick(further - 1, intervalSeconds);
    }
}

void TFormMain::OnBtnStopAllClick() {
    // A countdown to the automatic start ends with it.
    if (!autoRun_.exchange(true)) setStartAllCaption(msg("oneStart"));
    ui->BtnStopAll->setEnabled(false);
    {
        std::lock_guard lock(startRunMutex_);
        stopTaken_.clear();
    }
    spawn([this] { stopAllClick(10); });  // eleven chains at once
}

void TFormMain::stopAllClick(int further) {
    try {
        QString picked;
        {
            std::lock_guard lock(startRunMutex_);
            const HarvesterList list = server_.harvesterList();
            // A running start-all takes nothing further.
            for (const HarvesterItemPtr& item : list)
                startRun_.insert(item->Name);
            std::lock_guard tiles(tilesMutex_);
            for (int i = list.Len() - 1; i >= 0; --i) {
                const HarvesterItemPtr& item = list[i];
                const auto c = controller(item->Name);
                if (!tileNames_.count(item->Name) || !c || c->Running.load() ||
                    c->State.load() < HarvestsInfo::Started || stopTaken_.count(item->Name))
                    continue;
                picked = item->Name;
                stopTaken_.insert(picked);
                break;
            }
        }
        if (picked.isEmpty()) {
            runOnUiThread([this] { ui->BtnStopAll->setEnabled(true); });
            return;
        }
        spawn([this, picked] {
            server_.StopHarvester(picked, [this, picked](const Error& err) {
                runOnUiThread([&] {
                    HarvesterWidget* w = widget(picked);
                    if (err) {
                        addLogBox(picked, msg("stop_err") + QChar(':') + err.text());
                        if (w) w->Start->setEnabled(true);
                        return;
                    }
                    if (const auto c = controller(picked); c && w) w->SetShape(c->State.load());
                    if (w) w->SetStartOrStop(picked, false);
                    addLogBox(picked, msg("stop_all_suc"));
                });
            });
            stopAllClick(0);
        });
        if (further > 0) stopAllClick(further - 1);
    } catch (const std::exception& e) {
        Debug().write(QString::fromUtf8(e.what()));
    }
}

void TFormMain::clearLogs(bool withStatistics) {
    QPushButton* button = withStatistics ? ui->BtnClearData : ui->BtnClearLog;
    ui->MemoLog->clear();
    button->setEnabled(false);
    spawn([this, withStatistics, button] {
        const Error err = server_.ClearLog(withStatistics);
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
