/*
 * Shows the application's modal messages and questions through one replaceable prompter, and
 * builds the Qt dialogs behind the default one. Callers reach it through prompter(), which reads
 * the single slot that setPrompter swaps. The default prompter makes a new dialog for each
 * question, so its captions follow the language in use at that moment. It then blocks in exec()
 * and turns the result into a bool or an index.
 */
#include "widgets/dialogs.h"

#include "i18n/lang.h"

#include <QComboBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

namespace pw::gui {

namespace {

class DialogPrompter : public Prompter {
  public:
    void information(QWidget* parent, const QString& text) override {
        makeMessageBox(parent, MessageKind::Information, text)->exec();
    }
    void error(QWidget* parent, const QString& text) override {
        makeMessageBox(parent, MessageKind::Error, text)->exec();
    }
    // Only Yes gives true. Qt treats the single No button as the escape button, so Esc or closing
    // the box gives false.
    bool question(QWidget* parent, const QString& text) override {
        return makeMessageBox(parent, MessageKind::Question, text)->exec() == QMessageBox::Yes;
    }
    bool confirm(QWidget* parent, const QString& text) override {
        auto box = makeMessageBox(parent, MessageKind::Question, text);
        // Both calls adjust what makeMessageBox has set up: the icon replaces the question's own,
        // and the default button can only be chosen once No exists.
        box->setIcon(QMessageBox::Warning);
        box->setDefaultButton(QMessageBox::No);
        return box->exec() == QMessageBox::Yes;
    }
    int chooseItem(QWidget* parent, const QString& caption, const QString& prompt,
                   const QStringList& items) override {
        auto dialog = makeChoiceDialog(parent, caption, prompt, items);
        if (dialog->exec() != QDialog::Accepted) return kChoiceCancelled;
        const QString chosen = dialog->textValue();
        // An empty text is how the dialog reports that nothing was picked. Otherwise the text is
        // looked up in the list, and with equal entries the first wins: picking the last of "a",
        // "b", "b" returns 1.
        return chosen.isEmpty() ? kNoChoice : static_cast<int>(items.indexOf(chosen));
    }
};

// Created on first use, and not null between calls, which is why prompter() dereferences it
// unchecked.
std::unique_ptr<Prompter>& current() {
    static std::unique_ptr<Prompter> p = std::make_unique<DialogPrompter>();
    return p;
}

}  // namespace

Prompter& prompter() {
    return *current();
}

// The caller receives the old prompter and its ownership. Dropping the result destroys it, so a
// reference obtained earlier from prompter() must not be used after that.
std::unique_ptr<Prompter> setPrompter(std::unique_ptr<Prompter> replacement) {
    std::unique_ptr<Prompter> previous = std::move(current());
    current() = replacement ? std::move(replacement) : std::make_unique<DialogPrompter>();
    return previous;
}

namespace {

// Room the title bar's icon and buttons take beside a title.
constexpr int kTitleBarButtons = 160;

}  // namespace

std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, MessageKind kind,
                                            const QString& text) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setText(text);
    switch (kind) {
        case MessageKind::Information:
            box->setIcon(QMessageBox::Information);
            box->setWindowTitle(IdRes(QStringLiteral("SMsgDlgInformation")));
            // The standard buttons must be set before button() is asked for one, since it returns
            // null for a button the box does not have.
            box->setStandardButtons(QMessageBox::Ok);
            box->button(QMessageBox::Ok)->setText(IdRes(QStringLiteral("SMsgDlgOK")));
            break;
        case MessageKind::Error:
            box->setIcon(QMessageBox::Critical);
            box->setWindowTitle(IdRes(QStringLiteral("SMsgDlgError")));
            box->setStandardButtons(QMessageBox::Ok);
            box->button(QMessageBox::Ok)->setText(IdRes(QStringLiteral("SMsgDlgOK")));
            break;
        case MessageKind::Question:
            box->setIcon(QMessageBox::Information);
            box->setWindowTitle(IdRes(QStringLiteral("SMsgDlgConfirm")));
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->button(QMessageBox::Yes)->setText(IdRes(QStringLiteral("SMsgDlgYes")));
            box->button(QMessageBox::No)->setText(IdRes(QStringLiteral("SMsgDlgNo")));
            break;
    }
    // A short text makes a narrow box whose title the system cuts ("Inf…ion"):
    // the box is at least as wide as its title with the title bar's buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const int title = box->fontMetrics().horizontalAdvance(box->windowTitle());
        // An extra bottom row of no height, spanning all columns, forces the width: a title of 60
        // px asks for at least 220. The layout takes ownership of the spacer.
        grid->addItem(new QSpacerItem(title + kTitleBarButtons, 0, QSizePolicy::Minimum,
                                      QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

std::unique_ptr<QInputDialog> makeChoiceDialog(QWidget* parent, const QString& caption,
                                               const QString& prompt, const QStringList& items) {
    auto dialog = std::make_unique<QInputDialog>(parent);
    dialog->setWindowTitle(caption);
    dialog->setLabelText(prompt);
    dialog->setComboBoxItems(items);
    // Without free typing, a text that is not empty is one of the items, so chooseItem can find
    // its index.
    dialog->setComboBoxEditable(false);
    dialog->setOkButtonText(IdRes(QStringLiteral("SMsgDlgOK")));
    dialog->setCancelButtonText(IdRes(QStringLiteral("SMsgDlgCancel")));
    // Nothing chosen at first: OK then means "no choice".
    dialog->setTextValue(QString());
    // A filled combo box selects its first item by itself, so the selection is cleared here, after
    // the items have been set.
    if (auto* combo = dialog->findChild<QComboBox*>()) combo->setCurrentIndex(-1);
    return dialog;
}

}  // namespace pw::gui
