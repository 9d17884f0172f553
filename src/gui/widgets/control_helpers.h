#pragma once

#include <QColor>
#include <QLineEdit>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace pw::gui {

// Toolkit colour values as the windows use them.
inline const QColor kTitleColour(0x66, 0x66, 0x66);
inline const QColor kValueColour(0x1E, 0x90, 0xFF);
inline const QColor kRed(0xFF, 0x00, 0x00);
inline const QColor kDotGrey(0xA0, 0xA0, 0xA4);
inline const QColor kDotGreen(0x00, 0x80, 0x00);
inline const QColor kActiveGreen(0xC6, 0xFA, 0xC3);
inline const QColor kStaleRed(0xFF, 0xD1, 0xD1);
inline const QColor kWhite(0xFF, 0xFF, 0xFF);
inline const QColor kAlertColour(0xFF, 0x8C, 0x00);  // a standing alert

using ClickFn = std::function<void(QWidget* sender)>;

// An edit that reports losing the focus.
class FocusLineEdit : public QLineEdit {
  public:
    explicit FocusLineEdit(QWidget* parent) : QLineEdit(parent) {}
    std::function<void(QWidget*)> onExit;

  protected:
    void focusOutEvent(QFocusEvent* event) override;
};

QLabel* createLabelWidget(QWidget* owner, QWidget* parent, const QString& caption);
QLabel* setLabelColor(QLabel* label, const QColor& colour);
QLabel* labelWidget(QWidget* owner, QWidget* parent, const QString& caption, int left, int top,
                    const QColor& colour);
QPushButton* createBtnWidget(QWidget* owner, QWidget* parent, const QString& name,
                             const QString& caption, int width, int height, ClickFn click);
QPushButton* btnWidget(QWidget* owner, QWidget* parent, const QString& name, const QString& caption,
                       int left, int top, ClickFn click);
FocusLineEdit* createEditWidget(QWidget* owner, QWidget* parent, const QString& name,
                                const QString& text, std::function<void(QWidget*)> onExit,
                                const QString& hint);

}  // namespace pw::gui

namespace pw::gui {

// The pixels a label, check box or button needs around its caption.
int captionPadding(const QWidget* w);
// Fits a caption into `room` pixels (padding included): a smaller type first,
// down to 9 px, then shortened with the whole text as a tooltip. The whole
// text is the tooltip when there is one (an earlier fit shortened it).
// Returns the width the caption now takes, padding included.
int fitCaption(QWidget* w, int room);
// Sets a button's caption and fits it (as fitCaption does) into the room the
// style leaves inside the button at its present size.
void setButtonCaption(QPushButton* button, const QString& text);

// A log box line: "MM-dd hh:mm:ss <fork>：<text>" in local time.
QString logLine(const QString& fork, const QString& text);
// The width a caption takes at its normal size, padding included.
int captionWidth(const QWidget* w);

}  // namespace pw::gui
