#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QWidget;
class QMessageBox;
class QInputDialog;

namespace pw::gui {

// Every modal question the windows ask goes through the current prompter, so
// tests can answer them.
class Prompter {
  public:
    virtual ~Prompter() = default;
    virtual void information(QWidget* parent, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& text) = 0;
    // Yes/No; true for Yes.
    virtual bool question(QWidget* parent, const QString& text) = 0;
    // Yes/No before something that cannot be undone: No is the default
    // button, so Enter or a stray click keeps what is there.
    virtual bool confirm(QWidget* parent, const QString& text) { return question(parent, text); }
    // A drop-down choice that starts with nothing chosen: the chosen index,
    // kNoChoice for OK without a choice, kChoiceCancelled for Cancel, Esc or
    // closing the dialog.
    static constexpr int kNoChoice = -1;
    static constexpr int kChoiceCancelled = -2;
    virtual int chooseItem(QWidget* parent, const QString& caption, const QString& prompt,
                           const QStringList& items) = 0;
};

// The prompter in use (the real dialogs unless a test replaced them).
Prompter& prompter();
// Replaces the prompter; null restores the real dialogs. Returns the previous one.
std::unique_ptr<Prompter> setPrompter(std::unique_ptr<Prompter> replacement);

// Shorthands for prompter().
inline void showInformation(QWidget* parent, const QString& text) {
    prompter().information(parent, text);
}
inline void showError(QWidget* parent, const QString& text) {
    prompter().error(parent, text);
}
inline bool askYesNo(QWidget* parent, const QString& text) {
    return prompter().question(parent, text);
}
inline bool confirmLoss(QWidget* parent, const QString& text) {
    return prompter().confirm(parent, text);
}

// The real dialogs, built with the current language's toolkit strings
// (titles and button texts). Exposed so they can be checked without a user.
enum class MessageKind { Information, Error, Question };
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, MessageKind kind, const QString& text);
std::unique_ptr<QInputDialog> makeChoiceDialog(QWidget* parent, const QString& caption,
                                               const QString& prompt, const QStringList& items);

}  // namespace pw::gui
