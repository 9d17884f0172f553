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
    // A download row: the installed and offered versions, the package size
    // (`Tip`), the progress text and the "UP"/"DL" button.
    static std::unique_ptr<UpdateWidget> NewUpdateWidget(const QString& fork,
                                                         const QString& installed,
                                                         const QString& offered, int index,
                                                         const UpdateWidgetConfig* cfg);
    // A sync row: progress bar at 26, "IP: " + the farmer address below it,
    // the "sync" button at 158.
    static std::unique_ptr<UpdateWidget> NewUpdateWidget1(const QString& fork, const QString& ip,
                                                          int index, const UpdateWidgetConfig* cfg);
    ~UpdateWidget();

    // Places a download row at `index`; the button is offered only while the
    // two versions differ.
    void SetParentPanelCoordinate(const QString& installed, const QString& offered, int index);
    // Shows a download row's versions anew, with the button's first caption.
    void setVersions(const QString& installed, const QString& offered);
    // Places a sync row at `index` and shows the farmer address again.
    void SetParentPanelCoordinate1(const QString& ip, int index);
    void SetParentPanelVisible(bool shown);
    // Moves the row to place `index` (only when it is elsewhere).
    void place(int index);
    // Sets the package size of a download row.
    void setTip(const QString& text);
    // Sets the progress text (fitted to the row) and the bar.
    void setProgress(const QString& text, int percent);
    // The button's caption: the row's own ("sync", "UP" or "DL"), or the
    // cancel caption while a transfer can be cancelled; in the current language.
    void setCancelCaption(bool cancel);
    // The button's caption by its message key ("downloadS", "over", ...).
    void setCaption(const QString& key);
    QString captionKey() const { return captionKey_; }
    void retranslate();

    QString name;
    QString installedText, offeredText;  // a download row's versions when it was made
    const UpdateWidgetConfig* cfg = nullptr;
    QFrame* Panel = nullptr;
    QLabel* Image = nullptr;
    QLabel* versionTitle = nullptr;  // download rows only, like the four below
    QLabel* Version = nullptr;
    QLabel* newVersionTitle = nullptr;
    QLabel* NewVersion = nullptr;
    QLabel* Tip = nullptr;
    QLabel* DownProgress = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QPushButton* Download = nullptr;

  private:
    static std::unique_ptr<UpdateWidget> newRow(const QString& fork, const UpdateWidgetConfig* cfg);
    QString idleKey_;     // the caption of a row with nothing running
    QString captionKey_;  // the caption shown
};

}  // namespace pw::gui
