#pragma once

#include "widgets/control_helpers.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class QPushButton;

namespace pw::gui {

// A small painted mark: the state dot (circle) or the selection mark (star).
class ShapeWidget : public QWidget {
  public:
    enum class Kind { Circle, Star };
    ShapeWidget(QWidget* parent, Kind kind);
    void setColours(const QColor& pen, const QColor& brush);
    QColor brush() const { return brush_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Kind kind_;
    QColor pen_;
    QColor brush_;
};

// The fork's logo; a click selects the fork's log, a double click opens its history.
class LogoLabel : public QLabel {
  public:
    explicit LogoLabel(QWidget* parent) : QLabel(parent) {}
    ClickFn onClick;
    ClickFn onDoubleClick;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// Border of a tile: a single line, the inside 3 px in.
inline constexpr int kTileBorder = 3;

// What every tile is built with; one instance, registered by the main window.
struct HarvesterWidgetConfig {
    int PanelLine = 0;
    int PanelWidth = 321;
    int PanelHeight = 71;
    int TabPanelNum = 0;
    QWidget* Form = nullptr;
    QWidget* PanelParent = nullptr;
    std::array<QWidget*, 8> TabSheet{};
    ClickFn BtnStartOrStop;
    ClickFn BtnRefreshClick;
    ClickFn BtnSetClick;
    ClickFn ImageLogoClick;
    // The fork's history window (the logo's double click, the tile's menu).
    std::function<void(const QString& fork)> HistoryClick;
    std::function<void(const QString& fork)> PlotsClick;
    std::function<void(QWidget*)> EditIPChange;
};

void SetHarvesterWidgetConfig(HarvesterWidgetConfig* config);
HarvesterWidgetConfig* harvesterWidgetConfig();

// Where a tile with `index` goes: its page, and its left and top on it.
struct TilePlace {
    int page = 0;
    int left = 0;
    int top = 0;
};
TilePlace tilePlace(int index, int perRow, int perPage, int width, int height);

// One harvester's tile in the main window.
class HarvesterWidget {
  public:
    static std::unique_ptr<HarvesterWidget> NewHarvesterWidget(const QString& fork,
                                                               const QString& ip,
                                                               const QString& version, int index);

    void SetParentPanelCoordinate(int index);
    void SetParentPanelVisible(bool shown);
    void SetShape(int state);
    // The standing alerts' messages (empty: none): while any stands, the
    // state dot takes the alert colour and the messages are its tooltip.
    void setAlert(const QString& messages);
    QString alert() const { return alert_; }
    void SetStartOrStop(const QString& fork, bool running);
    void SetLastTimeColor(bool stale);
    void SetNewVersion(const QString& installed, const QString& newest);
    void ChangeLang();
    // The tile's own menu (its history), at `at` on the tile.
    void showMenu(const QPoint& at);
    // The panel's background; an invalid colour gives the toolkit's default.
    void setBackground(const QColor& colour);
    QColor background() const { return background_; }

    QString name;
    QFrame* Panel = nullptr;
    ShapeWidget* Check = nullptr;
    ShapeWidget* Shape = nullptr;
    LogoLabel* Image = nullptr;
    QLabel* Name = nullptr;
    QLabel* LastTime = nullptr;
    QLabel* Version = nullptr;
    QLabel *Plots = nullptr, *Eligible = nullptr, *Proofs = nullptr, *Count = nullptr,
           *PlotsErr = nullptr, *PlotsSize = nullptr, *CountAvgTime = nullptr,
           *EligibleAvgTime = nullptr;
    QLabel *VersionT = nullptr, *PlotsT = nullptr, *EligibleT = nullptr, *ProofsT = nullptr,
           *CountT = nullptr, *PlotsErrT = nullptr, *PlotsSizeT = nullptr, *CountAvgTimeT = nullptr,
           *EligibleAvgTimeT = nullptr;
    FocusLineEdit* EditIP = nullptr;
    QPushButton* Start = nullptr;
    QPushButton* Refresh = nullptr;
    QPushButton* Set = nullptr;

    // Places everything inside the border; the statistics columns take the
    // widths their texts (and the largest figures) need in the language
    // shown. Called when the language or a figure's width changes.
    void layoutInside();

  private:
    QString alert_;
    int shapeState_ = 0;
    void changeLang();
    void changeLangOne();
    QColor background_;
    bool laidOut_ = false;
};

// A value label's text, re-sized to fit.
void setLabelText(QLabel* label, const QString& text);

}  // namespace pw::gui
