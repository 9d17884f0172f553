#pragma once

class QWidget;
class QObject;
class QString;

namespace pw::gui {

// Applies the current language's texts of a window's section (found by the
// window's object name) to the window and its components, at most once per
// language for each window. Property paths: "Caption" (the window's title),
// "Btn.Caption", "Edit.TextHint", "LV.Columns[2].Caption". Interface thread only.
void InitComponentLang(QWidget* window);

// Sets one text property by its language-file name on a component.
bool setTextProperty(QObject* target, const QString& property, const QString& text);

}  // namespace pw::gui
