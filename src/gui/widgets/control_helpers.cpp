#include "widgets/control_helpers.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace pw::gui {

// Controls are parented to their container; the owner only matters for
// lookups by name, which Qt does through the parent chain.

void FocusLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A window that is hidden or destroyed takes the focus with it: that is no
    // leaving of the box, and during destruction the owner's handler would run
    // on a half-destroyed window.
    if (window()->isHidden()) return;
    if (onExit) onExit(this);
}

QLabel* createLabelWidget(QWidget*, QWidget* parent, const QString& caption) {
    auto* label = new QLabel(parent);
    if (!caption.isEmpty()) label->setText(caption);
    return label;
}

QLabel* setLabelColor(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    return label;
}

QLabel* labelWidget(QWidget* owner, QWidget* parent, const QString& caption, int left, int top,
                    const QColor& colour) {
    QLabel* label = createLabelWidget(owner, parent, caption);
    label->move(left, top);
    return setLabelColor(label, colour);
}

QPushButton* createBtnWidget(QWidget*, QWidget* parent, const QString& name, const QString& caption,
                             int width, int height, ClickFn click) {
    auto* button = new QPushButton(parent);
    // Takes the focus on a click (no tab stop), so a box being edited is
    // checked before the click acts.
    button->setFocusPolicy(Qt::ClickFocus);
    button->setAutoDefault(false);
    button->setText(caption);
    button->setObjectName(name);
    button->resize(width, height);
    if (click)
        QObject::connect(button, &QPushButton::clicked, button, [button, click] { click(button); });
    return button;
}

QPushButton* btnWidget(QWidget* owner, QWidget* parent, const QString& name, const QString& caption,
                       int left, int top, ClickFn click) {
    QPushButton* button = createBtnWidget(owner, parent, name, caption, 30, 25, std::move(click));
    button->move(left, top);
    return button;
}

FocusLineEdit* createEditWidget(QWidget*, QWidget* parent, const QString& name, const QString& text,
                                std::function<void(QWidget*)> onExit, const QString& hint) {
    auto* edit = new FocusLineEdit(parent);
    edit->setObjectName(name);
    edit->setFocusPolicy(Qt::ClickFocus);  // no tab stop
    if (!hint.isEmpty()) edit->setPlaceholderText(hint);
    edit->setText(text);
    QFont f = edit->font();
    f.setPointSize(8);
    edit->setFont(f);
    edit->onExit = std::move(onExit);
    // Enter confirms the box as leaving it does.
    QObject::connect(edit, &QLineEdit::returnPressed, edit, [edit] {
        if (edit->onExit) edit->onExit(edit);
    });
    return edit;
}

QString logLine(const QString& fork, const QString& text) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss"));
    return stamp + QChar(' ') + fork + QChar(0xFF1A) + text;
}

}  // namespace pw::gui

namespace pw::gui {

namespace {

QString captionOf(const QWidget* w) {
    if (!w->toolTip().isEmpty()) return w->toolTip();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    return {};
}

void setCaptionText(QWidget* w, const QString& text) {
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
}

}  // namespace

int captionPadding(const QWidget* w) {
    if (auto* b = qobject_cast<const QCheckBox*>(w))  // the box and its spacing
        return b->sizeHint().width() - b->fontMetrics().horizontalAdvance(b->text()) + 1;
    if (qobject_cast<const QPushButton*>(w)) return 10;  // at least what common styles keep
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->contentsMargins().left() * 2 + 1;
    return 0;
}

int captionWidth(const QWidget* w) {
    QFont normal = w->font();
    normal.setPixelSize(
        QFontInfo(w->parentWidget() ? w->parentWidget()->font() : w->font()).pixelSize());
    // A pixel of slack: advances are rounded, and eliding must not take a
    // caption that was measured to fit.
    return QFontMetrics(normal).horizontalAdvance(captionOf(w)) + captionPadding(w) + 2;
}

namespace {

int fitCaptionWithin(QWidget* w, int room, int padding) {
    const QString full = captionOf(w);
    QFont font = w->font();
    const int normal =
        QFontInfo(w->parentWidget() ? w->parentWidget()->font() : w->font()).pixelSize();
    for (int px = normal; px >= 9; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(full) + padding <= room) break;
    }
    w->setFont(font);
    const QFontMetrics fm(font);
    const QString shown = fm.horizontalAdvance(full) + padding <= room
                              ? full
                              : fm.elidedText(full, Qt::ElideRight, std::max(0, room - padding));
    setCaptionText(w, shown);
    w->setToolTip(shown == full ? QString() : full);
    return fm.horizontalAdvance(shown) + padding;
}

}  // namespace

int fitCaption(QWidget* w, int room) {
    return fitCaptionWithin(w, room, captionPadding(w));
}

void setButtonCaption(QPushButton* button, const QString& text) {
    button->setToolTip({});  // the earlier caption's, if it was shortened
    button->setText(text);
    // The room is what the style leaves inside the button's frame and margins
    // (8 of 30 pixels with the Windows style, 2 with Fusion).
    QStyleOptionButton opt;
    opt.initFrom(button);
    const int inside =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button).width();
    fitCaptionWithin(button, button->width(), button->width() - inside);
}

}  // namespace pw::gui
