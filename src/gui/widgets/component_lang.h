#pragma once

#include <initializer_list>

class QWidget;
class QObject;
class QString;

namespace pw::gui {

// Applies the current language's texts of a window's section (found by the
// window's object name) to the window and its components, at most once per
// language for each window. Property paths: "Caption" (the window's title),
// "Btn.Caption", "Edit.TextHint", "LV.Columns[2].Caption". Interface thread only.
void InitComponentLang(QWidget* window);

// InitComponentLang for a window whose components fit their captions
// (fitCaption): when the language changed since `*translatedLanguage`, the
// tooltips that kept shortened captions whole are dropped first, so the new
// language's texts are fitted afresh.
void translateFitted(QWidget* window, QString* translatedLanguage,
                     std::initializer_list<QWidget*> fitted);

// Sets one text property by its language-file name on a component.
bool setTextProperty(QObject* target, const QString& property, const QString& text);

}  // namespace pw::gui
