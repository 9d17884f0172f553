#pragma once

#include "common/error.h"
#include "update/auto_update.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

namespace Ui {
class FormUpdate;
}

namespace pw::gui {

// The self-update window: shown while the program downloads a newer version
// of itself; the hand-over that follows ends the program, so it only ever
// closes by itself after an error.
class TFormUpdate : public QDialog {
  public:
    explicit TFormUpdate(QWidget* parent);
    ~TFormUpdate() override;

    // Background task: checks for a newer version and starts its download;
    // true when it did. This automatic check never asks or shows a dialog:
    // what goes wrong is a line in the log box.
    bool checkUpdate();
    // Background task: the offered version (empty for none) and the error. A
    // release older than this program is offered only when the user asked.
    Result<QString> needUpdate(bool userAsked = false);
    // Background task: shows the window and downloads the offered version;
    // a second call while one download runs does nothing. An automatic
    // download reports its failure in the log box, one the user started in
    // an error box that no task waits for.
    void goUpdate(bool automatic = false);
    // Interface thread, once at start-up once the settings are read.
    void checkSoftUpdate();

    bool downloading() const { return downloading_.load(); }

    // The self-update's steps for this program (tests give another program file).
    std::function<AutoUpdate()> autoUpdate = [] { return AutoUpdate(); };
    // Ends this program once the updater copy runs (the main window's).
    std::function<void()> handOver;
    // A line for the main window's log box (any thread).
    std::function<void(const QString&)> log;

    Ui::FormUpdate* ui = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ended(const Error& err, bool cancelled, bool automatic);
    QString translatedLanguage_;
    std::mutex mutex_;
    QString offered_;  // the version the last check offered
    std::atomic<bool> downloading_{false};
    std::atomic<bool> repeatNoted_{false};
    std::atomic<bool> olderNoted_{false};
    std::atomic<bool> closing_{false};
    std::atomic<int> inFlight_{0};
    CancelHandle cancel_;  // the running download's, under mutex_
};

}  // namespace pw::gui
