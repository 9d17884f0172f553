#pragma once

#include "common/error.h"
#include "harvest/server.h"
#include "net/http.h"
#include "update/chia_update.h"
#include "widgets/task_group.h"
#include "farm/fork_sequence.h"
#include "widgets/update_widget.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace Ui {
class FormBlockChain;
}

namespace pw::gui {

// The fork download window: lists the forks for which the update server
// offers another client version, and downloads, checks and installs their
// packages one row at a time or all in a row, stopping a started harvester
// only for the swap and starting it again afterwards.
class TFormBlockChain : public QDialog {
  public:
    TFormBlockChain(Server& registry, QWidget* parent);
    ~TFormBlockChain() override;

    // The fork update check (any background task): reads the offered
    // versions, stores each one that differs from the installed client in
    // the record and shows both on the tiles. Returns how many forks are
    // offered a version, leaving out a release refused before for its
    // signature (it keeps its row, but opens no window by itself again).
    std::pair<int, Error> checkUpdate();
    // A line for the main window's log box as well (interface thread).
    std::function<void(const QString& fork, const QString& text)> mainLog;
    // Shows a fork's installed and offered version on its tile (interface
    // thread); the main window's.
    std::function<void(const QString& fork, const QString& installed, const QString& offered)>
        versionShown;

    void OnFormShow();
    void setWidget();
    void download(QWidget* sender);
    void OnBtnOneUpdateClick();
    void OnBtnOneCancelClick();
    void addLogBox(const QString& fork, const QString& text);

    UpdateWidget* row(const QString& fork) const;
    // True while a download or a size query runs (for tests and the window's end).
    bool downloading() const { return inFlight_.load() > 0 || !tasks_.idle(); }

    Ui::FormBlockChain* ui = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct RowRun;
    void setSizeShow();
    // A download of one fork; `next` continues the download-all run afterwards.
    // `allowOlder`: the farmer said yes to a release older than the installed one.
    void downloadStart(const QString& name, bool next, bool allowOlder = false);
    void downloadEnd(const QString& name, const Error& err, const QString& installed, bool next,
                     const std::shared_ptr<RowRun>& run = nullptr);
    void layoutTexts();
    QString translatedLanguage_;

    Server& server_;
    UpdateWidgetConfig widgetConfig_;
    std::map<QString, std::unique_ptr<UpdateWidget>> widget_;  // interface thread
    std::set<QString> busy_;  // rows with a download under way; interface thread

    ForkSequence runs_;

    std::atomic<int> inFlight_{0};  // downloads whose completion has not run yet
    std::atomic<int> sizeRun_{0};   // the newest size query; older ones stop
    std::atomic<bool> closing_{false};
    TaskGroup tasks_;
};

}  // namespace pw::gui
