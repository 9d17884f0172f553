#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "alerts/alert_engine.h"

class QTreeWidget;
class QPushButton;
class QLabel;

namespace pw::gui {

// The list of alerts: those standing now, then those that ended in the last
// week, with their times, in the language in use.
class TFormAlerts : public QDialog {
  public:
    // `standing` gives the alerts standing now (the program's engine).
    explicit TFormAlerts(std::function<std::vector<AlertChange>()> standing,
                         QWidget* parent = nullptr);

    // Fills the list afresh (standing alerts from the engine, ended ones
    // from the store) and the captions in the current language.
    void refresh();
    // The texts of the current language; the list is filled again.
    void ChangeLang();

    QTreeWidget* list() const { return list_; }

    // Ended alerts shown: at most this many, of the last week.
    static constexpr int kEndedShown = 200;
    static constexpr qint64 kEndedSeconds = 7LL * 24 * 3600;

  private:
    std::function<std::vector<AlertChange>()> standing_;

  public:
    // What harvesters' alerts may share (a farmer's address for a lost
    // farmer; empty: nothing): standing alerts of one kind and one cause are
    // one incident, one line with the harvesters it touches.
    std::function<QString(const AlertChange&)> causeOf;
    QLabel* summary_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace pw::gui
