/*
 * Puts the current language's texts on a window and its components. InitComponentLang finds the
 * section named after the window, splits each key into a path and passes the text to
 * setTextProperty or, for list headers, to setItemProperty. The language applied is remembered on
 * the window itself, so repeated calls cost little. translateFitted wraps this for windows with
 * shortened captions and has to run before those are fitted again.
 */
#include "widgets/component_lang.h"

#include "i18n/lang.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>

namespace pw::gui {

namespace {

constexpr const char* kTranslatedProperty = "_pwTranslatedLanguage";

// The tab widget whose page `w` is, or null.
QTabWidget* tabOwner(QWidget* w) {
    // QTabWidget keeps its pages in an inner QStackedWidget, so the tab widget is the page's
    // grandparent.
    QWidget* stack = w->parentWidget();
    if (!qobject_cast<QStackedWidget*>(stack)) return nullptr;
    return qobject_cast<QTabWidget*>(stack->parentWidget());
}

// The plain QWidget case has to stay last: buttons, labels and group boxes are QWidgets too and
// would get a window title instead of their visible text.
bool setCaption(QObject* target, const QString& text) {
    if (auto* b = qobject_cast<QAbstractButton*>(target)) {
        b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(target)) {
        l->setText(text);
    } else if (auto* g = qobject_cast<QGroupBox*>(target)) {
        g->setTitle(text);
    } else if (auto* w = qobject_cast<QWidget*>(target)) {
        if (QTabWidget* tabs = tabOwner(w)) {
            tabs->setTabText(tabs->indexOf(w), text);
        } else {
            w->setWindowTitle(text);
        }
    } else {
        return false;
    }
    return true;
}

bool setTextHint(QObject* target, const QString& text) {
    if (auto* e = qobject_cast<QLineEdit*>(target)) {
        e->setPlaceholderText(text);
    } else if (auto* t = qobject_cast<QTextEdit*>(target)) {
        t->setPlaceholderText(text);
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(target)) {
        p->setPlaceholderText(text);
    } else {
        return false;
    }
    return true;
}

// "Columns[2]" + "Caption": the third header text of a list view.
bool setItemProperty(QObject* target, const QString& object, const QString& property,
                     const QString& text) {
    static const QRegularExpression columns(QStringLiteral("^Columns\\[(\\d+)\\]$"));
    const QRegularExpressionMatch m = columns.match(object);
    if (!m.hasMatch() || property != QLatin1String("Caption")) return false;
    const int column = m.captured(1).toInt();
    if (auto* tree = qobject_cast<QTreeWidget*>(target)) {
        // The pattern takes digits alone, so the column cannot be negative and the upper end is
        // what needs checking. In a list of 3 columns, Columns[2] is the last one accepted.
        if (column >= tree->columnCount()) return false;
        tree->headerItem()->setText(column, text);
        return true;
    }
    if (auto* table = qobject_cast<QTableWidget*>(target)) {
        if (column >= table->columnCount()) return false;
        // A table has no header item until one is set, and it takes ownership of the new one.
        if (!table->horizontalHeaderItem(column))
            table->setHorizontalHeaderItem(column, new QTableWidgetItem);
        table->horizontalHeaderItem(column)->setText(text);
        return true;
    }
    return false;
}

}  // namespace

bool setTextProperty(QObject* target, const QString& property, const QString& text) {
    if (!target) return false;
    if (property == QLatin1String("Caption")) return setCaption(target, text);
    if (property == QLatin1String("TextHint")) return setTextHint(target, text);
    return false;
}

void translateFitted(QWidget* window, QString* translatedLanguage,
                     std::initializer_list<QWidget*> fitted) {
    // fitCaption takes a tooltip for the full caption, so an old one would bring back the previous
    // language's text. With the language unchanged the tooltips must stay: InitComponentLang then
    // sets nothing, and they hold the whole of a shortened caption.
    if (*translatedLanguage != currentLanguage())
        for (QWidget* w : fitted)
            w->setToolTip({});
    *translatedLanguage = currentLanguage();
    InitComponentLang(window);
}

void InitComponentLang(QWidget* window) {
    if (!window) return;
    const QString lang = currentLanguage();
    // A window not yet translated reads as an empty string here, so an empty language must not
    // count as already applied.
    if (window->property(kTranslatedProperty).toString() == lang && !lang.isEmpty()) return;
    const QJsonValue section = applicationSection().value(window->objectName());
    // Leaves the window unmarked, so the next call looks for the section again.
    if (!section.isObject()) return;
    const QJsonObject texts = section.toObject();
    for (auto it = texts.begin(); it != texts.end(); ++it) {
        const QString path = it.key().trimmed();
        // A value that is not a string empties the property; it does not leave the old text
        // standing.
        const QString text = it.value().isString() ? it.value().toString() : QString();
        const QStringList parts = path.split(QChar('.'));
        if (parts.size() == 1) {
            setTextProperty(window, parts[0], text);
            continue;
        }
        // "LV.Columns[2].Caption" splits into three parts: the component, its item and the item's
        // property. Longer paths are skipped, as are names with no matching component.
        if (parts.size() > 3) continue;
        QObject* child = window->findChild<QObject*>(parts[0]);
        if (!child) continue;
        if (parts.size() == 2)
            setTextProperty(child, parts[1], text);
        else
            setItemProperty(child, parts[1], parts[2], text);
    }
    window->setProperty(kTranslatedProperty, lang);
}

}  // namespace pw::gui
