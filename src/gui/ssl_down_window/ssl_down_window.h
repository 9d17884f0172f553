#pragma once

#include "harvest/server.h"
#include "net/http.h"
#include "widgets/task_group.h"
#include "farm/fork_sequence.h"
#include "widgets/update_widget.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace Ui {
class FormSSLDown;
}

namespace pw::gui {

// The certificate sync window: fetches the CA files of the shown harvesters
// from the certificate service beside their farmer, one row at a time or all
// in a row, and restarts each harvester that was running.
class TFormSSLDown : public QDialog {
  public:
    TFormSSLDown(Server& registry, QWidget* parent);
    ~TFormSSLDown() override;

    void OnFormShow();
    void setPort(qint64 port);
    void setWidget();
    void download(QWidget* sender);
    void OnBtnOneUpdateClick();
    void OnBtnOneCancelClick();
    void addLogBox(const QString& fork, const QString& text);

    UpdateWidget* row(const QString& fork) const;
    // True while a sync runs (for tests and the window's end).
    bool syncing() const { return inFlight_.load() > 0 || !tasks_.idle(); }

    Ui::FormSSLDown* ui = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // A sync of one harvester; `next` continues the sync-all run afterwards.
    void downloadStart(const QString& name, bool next);
    void downloadEnd(const QString& name, const Error& err, bool next,
                     const std::shared_ptr<bool>& ended = nullptr);
    void runEnded();
    void layoutTexts();
    QString translatedLanguage_;

    Server& server_;
    UpdateWidgetConfig widgetConfig_;
    std::map<QString, std::unique_ptr<UpdateWidget>> widget_;  // interface thread

    ForkSequence runs_;

    std::atomic<int> inFlight_{0};  // syncs whose completion has not run yet
    std::atomic<bool> closing_{false};
    TaskGroup tasks_;
};

}  // namespace pw::gui
