#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantList>

#include <map>

namespace pw {

// The text of a message key in the current language: the application's own
// resources first, then the program-wide ones, then the toolkit strings;
// empty when none has it. Safe from any thread: a language switch swaps all
// tables at once, so a lookup sees the old or the new language, never a mix.
QString IdRes(const QString& key);

// Fills the printf-style placeholders of a message: each %d takes the next
// integer argument, each %s the next text, each %f the next number (six
// decimals), so texts that name their values in another order still get the
// right ones. "%%" is a percent sign.
QString fillMessage(const QString& format, const QVariantList& args);
// IdRes(key) filled with `args`.
QString IdResF(const QString& key, const QVariantList& args);

// The program's version, which the self-update compares with.
inline constexpr const char* kProgramVersion = "v4.0.10";
// Display name and version as every window title begins: "plotWardenv4.0.10 ".
QString ApplicationTitle();

// The header of a language file ("!language").
struct TLangItem {
    struct Header {
        int Id = 0;
        QString Name;
        QString Description;
    } Language;
};

// Built-in languages.
inline constexpr const char* kLangChinese = "zh-CN";
inline constexpr const char* kLangEnglish = "en-US";

// Languages whose header reads, by Windows language id.
const std::map<int, TLangItem>& languageList();
// The code last passed to ChangeLang; empty before the first.
QString currentLanguage();
// Qt's own texts (its dialogs' buttons, the file dialog) in language `code`:
// qtbase's translation beside the program (translations/) or the system's.
// ChangeLang calls it; it needs the application object.
void loadToolkitTranslations(const QString& code);
bool isBuiltInLanguage(const QString& code);

// The application name; its lower-case form names the application's section
// of a language file. Start-up sets "plotWarden".
void setApplicationName(const QString& name);
QString applicationName();

// Loads `code` unless it is the current language already. An unknown code
// keeps the tables of the previous language.
void ChangeLang(const QString& code);

// Chooses the start-up language: the saved choice, else the system language
// (English for 1033, Chinese for 2052 and anything else), else Chinese.
void InitDefaultLang();
// The choice InitDefaultLang makes for a saved code and a system language id.
QString chooseStartLanguage(const QString& savedCode, int systemLanguageId);

// The saved choice in ./config/lang (empty when there is none).
QString ReadSetLang();
// Saves a built-in language code as the whole content of ./config/lang.
void WriteSetLang(const QString& code);

// The application section of the current language ("plotwarden"): window
// sections are read from it.
QJsonObject applicationSection();
// The toolkit strings of the current language.
QString toolkitString(const QString& name);

// Loads a language from raw file bytes (the built-in files go through this);
// false when the text is not a JSON object.
bool parseLangFile(const QString& code);

}  // namespace pw
