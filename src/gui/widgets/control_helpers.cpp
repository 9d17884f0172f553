#include "widgets/control_helpers.h"

#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>

namespace pw::gui {

// Controls are parented to their container; the owner only matters for
// lookups by name, which Qt does through the parent chain.

void FocusLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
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

}  // namespace pw::gui
