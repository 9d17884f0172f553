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
    // true when it did. Errors of this automatic check are not shown.
    bool checkUpdate();
    // Background task: the offered version (empty for none) and the error.
    Result<QString> needUpdate();
    // Background task: shows the window and downloads the offered version;
    // a second call while one download runs does nothing.
    void goUpdate();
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
    void ended(const Error& err);
    QString translatedLanguage_;
    std::mutex mutex_;
    QString offered_;  // the version the last check offered
    std::atomic<bool> downloading_{false};
    std::atomic<bool> repeatNoted_{false};
    std::atomic<int> inFlight_{0};
};

}  // namespace pw::gui
