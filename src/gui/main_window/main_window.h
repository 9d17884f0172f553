#pragma once

#include "farm/farm.h"
#include "harvest/server.h"
#include "widgets/harvester_widget.h"

#include <QString>
#include <QWidget>

#include "alerts/alert_engine.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class QAction;
class QLabel;
class QTimer;
class QPushButton;
class QSystemTrayIcon;

namespace Ui {
class FormMain;
}

namespace pw::gui {

class TFormConfig;
class TFormEditConfig;
class TFormSSLDown;
class TFormBlockChain;
class TFormUpdate;
class TFormAlerts;
class TFormHistory;
class TFormPlots;
class TFormNotify;

// The main window: one tile per shown harvester over up to eight pages, the
// toolbar commands and the log box; its first show brings the program to life.
class TFormMain : public QWidget {
  public:
    // `registry` is the program's harvester registry (tests pass their own).
    explicit TFormMain(Server& registry = server(), QWidget* parent = nullptr);
    ~TFormMain() override;

    // Called from any task.
    void addLogBoxThreadSync(const QString& fork, const QString& text);
    void showHarvester(const HarvesterTotal& total);

    // Interface thread.
    void addLogBox(const QString& fork, const QString& text);
    void setSelectLog(const QString& fork);
    void saveConfig();
    void ChangeLang();
    // The start-all button's text (the countdown, or its caption).
    void setStartAllCaption(const QString& text);
    // The hint beside the page tabs, placed after the last visible tab.
    void placeLogHint();
    // Centres the window on its screen (there may be no window manager to do it).
    void centreOnScreen();
    void setVersionColor(const QString& fork, const QString& installed, const QString& newest);
    HarvesterWidget* widget(const QString& fork) const;

    // Alerts: made at the first show from the settings and what stood when
    // the program last ended. Called from any task.
    void onAlert(const AlertChange& change);
    // Interface thread: a line in the log box whatever harvester is selected,
    // in the alert colour.
    void addAlertLine(const QString& text);
    // Interface thread: the toolbar's count of standing alerts.
    void showAlertCount();
    // The list of standing and recent alerts, made on first use.
    TFormAlerts* formAlerts();
    // The history window, showing `fork`.
    TFormHistory* showHistory(const QString& fork);
    TFormHistory* formHistory() const { return formHistory_.get(); }
    // The notification settings, made on first use.
    TFormNotify* formNotify();
    // The Plots window, showing `fork`.
    TFormPlots* showPlots(const QString& fork);
    TFormPlots* formPlots() const { return formPlots_.get(); }
    void OnBtnAlertsClick();
    QPushButton* alertsButton() const { return alertsButton_; }
    // Interface thread: the tile shows what stands for the harvester.
    void showAlertsOnTile(const QString& fork);
    AlertEngine* alerts() const { return farm_->alerts(); }
    Farm& farm() const { return *farm_; }

    // The first show: settings, registry, grid; false when the program must end.
    bool OnFormShow();
    // The start-up task: scan, tiles, followers, log selection, then (when
    // `ticker`) the once-a-second ticker until the window goes.
    void startUp(bool ticker = true);

    void changeLayout(const QString& layout);
    void setHarvesterLoading();
    // The height a window may have on its screen (below its title bar).
    QSize screenRoom() const;
    // Moves the window back onto its screen's available area after a rebuild.
    void keepOnScreen();
    // Makes, places or hides the tiles of the list; with a bound, makes at
    // most that many new ones and says whether every tile is there.
    bool setHarvester(int newTilesAtMost = -1);
    void resetSelectLog();
    void imageClick(QWidget* sender);
    void editIPChange(QWidget* sender);
    // Checks a tile's farmer-IP box against the address in use: a new valid
    // address (or none) is taken, a bad one refused with a dialog and the
    // box set back. True when the box holds the address in use.
    bool confirmIp(QLineEdit* edit);
    bool ipJustRefused(const QString& fork) const;
    void btnSetClick(QWidget* sender);
    void OnBtnSetClick();
    // The settings and harvester configuration windows, made on first use
    // and kept for every later showing.
    TFormConfig* formConfig();
    TFormEditConfig* formEditConfig();
    TFormSSLDown* formSSLDown();
    void OnBtnSSLDownClick();
    TFormBlockChain* formBlockChain();
    TFormUpdate* formUpdate();
    // The automatic self-update check (any background task), when the
    // settings ask for it.
    void selfUpdateCheck();
    // Ends the program as closing the window does (the harvesters go on).
    void endProgram(int status);
    void OnBtnForkClick();
    // The automatic fork update check (any background task): silent without
    // an update server; a failure goes to the log box; the download window is
    // shown when the offered forks are not those it showed last.
    void forkCheck();
    void showForkWindow(TFormBlockChain* forks);
    void OnCBLineNumChange();
    // One tick of the ticker at Unix time t (runs on a background task);
    // the ticker's clocks start at `start`.
    void timeTick(qint64 t) { farm_->tick(t); }
    void startTicker(qint64 start) { farm_->startTicker(start); }

    // Harvester commands.
    void btnStartOrStop(QWidget* sender);
    void startHarvester(const QString& fork);
    void stopHarvester(const QString& fork);
    void btnRefreshClick(QWidget* sender);
    void OnBtnStartAllClick();
    void startAll(int intervalSeconds) { farm_->startAll(intervalSeconds); }
    void OnBtnStopAllClick();
    void OnBtnClearLogClick();
    void OnBtnClearDataClick();

    QString selectLog() const;
    bool autoRunDone() const { return farm_->autoRunDone(); }
    void setAutoRunDone(bool done) { farm_->setAutoRunDone(done); }
    int tilesPerRow() const { return widgetConfig_.PanelLine; }
    int tilesPerPage() const { return widgetConfig_.TabPanelNum; }
    // How long a chain waits between starts, in milliseconds per second of
    // interval (tests shorten it).
    void setIntervalScaleMs(int ms) { farm_->setIntervalScaleMs(ms); }

    Ui::FormMain* ui = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // Starts a background task of this window; the window waits for its
    // tasks before it goes, so none outlives it.
    void spawn(std::function<void()> task);
    TaskGroup tasks_;

    void setApplicationTitle();
    // Captions in the current language, then the toolbar and hint fitted to them.
    void translate();
    void layoutToolbar();
    int panelRightGrow_ = 0;
    QString logHintText_;
    void showLongTimeUpdate(const QString& fork, bool recent);
    void showStartAll(const StartAllState& state);
    void showRunState(const QString& fork, bool running, const QString& text);
    void clearLogs(bool withStatistics);
    std::shared_ptr<HarvestsInfo> controller(const QString& fork) const {
        return server_.controller(fork);
    }

    // Centres a dialog of this window over it.
    void centreOver(QWidget* dialog) const;

    void setupTray();
    // Appends a line to the log box in `color` (an invalid colour: the box's own).
    void appendLogLine(const QString& line, const QColor& color);
    QPushButton* alertsButton_ = nullptr;
    std::unique_ptr<TFormAlerts> formAlerts_;
    std::unique_ptr<TFormHistory> formHistory_;
    std::unique_ptr<TFormPlots> formPlots_;
    std::unique_ptr<TFormNotify> formNotify_;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* trayShowHide_ = nullptr;

    Server& server_;
    std::unique_ptr<TFormConfig> formConfig_;
    std::unique_ptr<TFormEditConfig> formEditConfig_;
    std::unique_ptr<TFormSSLDown> formSSLDown_;
    std::unique_ptr<TFormBlockChain> formBlockChain_;
    std::unique_ptr<TFormUpdate> formUpdate_;
    // A new offer came during the countdown: the window opens after it.
    bool forkWindowWaits_ = false;  // interface thread
    // The farm at a glance, above the pages.
    QLabel* summaryRow_ = nullptr;
    QTimer* summaryTimer_ = nullptr;
    QString firstShownFork() const;
    QString troubledFork() const;

    // A first start's guidance: a banner atop the log box, until a harvester farms.
    QLabel* guideBanner_ = nullptr;
    FirstStartGuide guide_;
    bool guideBegun_ = false;
    void showFirstStart();
    void placeGuideBanner();

  public:
    void showFarmSummary();
    QLabel* farmSummaryRow() const { return summaryRow_; }
    QLabel* firstStartBanner() const { return guideBanner_; }

  private:
    // The layout box's item of a grid fitted to the screen (-1: none).
    int fittedItem_ = -1;
    void showFittedLayout(int rowsPerPage);
    void offerForkWindow(TFormBlockChain* forks);
    HarvesterWidgetConfig widgetConfig_;
    std::map<QString, std::unique_ptr<HarvesterWidget>> widget_;

    mutable std::mutex selectMutex_;
    QString selectLog_;

    std::atomic<bool> configChange_{false};
    std::map<QString, qint64> ipRefusedAt_;  // interface thread
    bool shown_ = false;

    // Statistics arrive from the followers; only the latest per harvester is shown.
    std::mutex pendingMutex_;
    std::map<QString, HarvesterTotal> pendingTotals_;
    std::map<QString, int> shownStates_;  // interface thread: each tile's state as its dot shows it
    bool refreshQueued_ = false;
    void applyPendingTotals();

    std::atomic<bool> closing_{false};
    // The farm this window shows; made with the window, gone before it.
    std::unique_ptr<Farm> farm_;
};

}  // namespace pw::gui
