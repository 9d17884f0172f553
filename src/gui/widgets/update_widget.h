#pragma once

#include "widgets/control_helpers.h"

#include <QString>

#include <memory>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace pw::gui {

// How a window lays out its rows: PanelLine rows side by side, each
// PanelWidth × PanelHeight, inside PanelParent; a row's button calls BtnDownload.
struct UpdateWidgetConfig {
    int PanelLine = 3;
    int PanelWidth = 0;
    int PanelHeight = 30;
    QWidget* Form = nullptr;
    QWidget* PanelParent = nullptr;
    ClickFn BtnDownload;
};

// One row of a download or sync window: the fork's logo, a progress bar, a
// progress text and one button named "BtnDown" + fork.
class UpdateWidget {
  public:
    // A sync row: progress bar at 26, "IP: " + the farmer address below it,
    // the "sync" button at 158.
    static std::unique_ptr<UpdateWidget> NewUpdateWidget1(const QString& fork, const QString& ip,
                                                          int index, const UpdateWidgetConfig* cfg);
    ~UpdateWidget();

    // Places a sync row at `index` and shows the farmer address again.
    void SetParentPanelCoordinate1(const QString& ip, int index);
    void SetParentPanelVisible(bool shown);
    // Sets the progress text (fitted to the row) and the bar.
    void setProgress(const QString& text, int percent);
    // The button's caption: "sync", or the cancel caption while a sync can be
    // cancelled; in the current language.
    void setCancelCaption(bool cancel);
    void retranslate() { setCancelCaption(cancelCaption_); }

    QString name;
    const UpdateWidgetConfig* cfg = nullptr;
    QFrame* Panel = nullptr;
    QLabel* Image = nullptr;
    QLabel* DownProgress = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QPushButton* Download = nullptr;

  private:
    void place(int index);
    bool cancelCaption_ = false;
};

}  // namespace pw::gui
