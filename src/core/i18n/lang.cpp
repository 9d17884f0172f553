#include "i18n/lang.h"

#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QTranslator>
#include <QVariant>

#include <memory>
#include <mutex>

namespace pw {

namespace {

// Filled by parseLangFile and read-only once published, which is what lets lookups run without a
// lock.
struct Tables {
    QHash<QString, QString> app;
    QHash<QString, QString> global;
    QHash<QString, QString> toolkit;
    QJsonObject appSection;
};

struct LangState {
    std::mutex mutex;
    // Starts as an empty set and not as null, so a lookup before the first language load simply
    // finds nothing.
    std::shared_ptr<const Tables> tables = std::make_shared<Tables>();
    QString current;
    QString appName;
};

LangState& state() {
    static LangState s;
    return s;
}

// The returned pointer keeps its tables alive, so a language switch during a lookup does not pull
// them away.
std::shared_ptr<const Tables> snapshot() {
    LangState& s = state();
    std::lock_guard lock(s.mutex);
    return s.tables;
}

// A file that cannot be opened gives empty bytes, which the JSON parser then reports as an error.
QByteArray builtInFile(const QString& code) {
    QFile f(QStringLiteral(":/i18n/lang/%1.json").arg(code));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// A key already in the target is overwritten and others are kept, so copying over the previous
// toolkit texts replaces just those the new language names. A value that is not an object copies
// nothing.
void copyTexts(const QJsonValue& from, QHash<QString, QString>& to) {
    const QJsonObject obj = from.toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        to.insert(it.key(), it.value().toString());
}

// A file without a header object or a numeric Id is left out. The map is keyed by Id, so of two
// files with the same Id the later one would stay.
std::map<int, TLangItem> loadLanguageList() {
    std::map<int, TLangItem> list;
    for (const char* code : {kLangEnglish, kLangChinese}) {
        const QJsonDocument doc = QJsonDocument::fromJson(builtInFile(QString::fromLatin1(code)));
        const QJsonValue header = doc.object().value(QStringLiteral("!language"));
        if (!header.isObject()) continue;
        const QJsonObject h = header.toObject();
        if (!h.value(QStringLiteral("Id")).isDouble()) continue;
        TLangItem item;
        item.Language.Id = h.value(QStringLiteral("Id")).toInt();
        item.Language.Name = h.value(QStringLiteral("Name")).toString();
        item.Language.Description = h.value(QStringLiteral("Description")).toString();
        list[item.Language.Id] = item;
    }
    return list;
}

QString langFilePath() {
    return QStringLiteral("./config/lang");
}

}  // namespace

QString IdRes(const QString& key) {
    const std::shared_ptr<const Tables> t = snapshot();
    // Being present decides, not having text: an empty entry in the application's table still
    // hides one of the same key in the tables after it.
    if (auto it = t->app.constFind(key); it != t->app.constEnd()) return *it;
    if (auto it = t->global.constFind(key); it != t->global.constEnd()) return *it;
    if (auto it = t->toolkit.constFind(key); it != t->toolkit.constEnd()) return *it;
    return QString();
}

// Arguments are sorted by type first and then taken in order within each type. "%s: %d of %d" with
// 3, "disk", 7 gives the integers 3 and 7 and the text "disk", hence "disk: 3 of 7". Arguments
// left over are ignored.
QString fillMessage(const QString& format, const QVariantList& args) {
    QList<qint64> ints;
    QStringList texts;
    QList<double> numbers;
    for (const QVariant& a : args) {
        switch (a.typeId()) {
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
                ints.append(a.toLongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                numbers.append(a.toDouble());
                break;
            // Whatever is neither an integer nor a floating-point type, a bool for instance, can
            // only fill a %s.
            default:
                texts.append(a.toString());
        }
    }
    QString out;
    out.reserve(format.size() + 16);
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // A percent sign at the very end has no letter after it and is copied as it is.
        if (c != QChar('%') || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const QChar kind = format[i + 1];
        if (kind == QChar('d')) {
            out +=
                ints.isEmpty() ? QStringLiteral("%!d(MISSING)") : QString::number(ints.takeFirst());
        } else if (kind == QChar('s')) {
            // Inserted text goes straight to the output and is not scanned again, so a percent
            // sign in an argument stays as it is.
            out += texts.isEmpty() ? QStringLiteral("%!s(MISSING)") : texts.takeFirst();
        } else if (kind == QChar('f')) {
            out += numbers.isEmpty() ? QStringLiteral("%!f(MISSING)")
                                     : QString::number(numbers.takeFirst(), 'f', 6);
        } else if (kind == QChar('%')) {
            out += QChar('%');
        } else {
            // For an unknown letter only the percent sign is written here; the letter follows in
            // the next round, so "%x" comes out unchanged.
            out += c;
            continue;
        }
        ++i;
    }
    return out;
}

QString ApplicationTitle() {
    return IdRes(QStringLiteral("appName")) + QString::fromLatin1(kProgramVersion) + QChar(' ');
}

QString IdResF(const QString& key, const QVariantList& args) {
    return fillMessage(IdRes(key), args);
}

const std::map<int, TLangItem>& languageList() {
    // Built at the first call and kept; C++ makes this initialisation happen once even with
    // several threads.
    static const std::map<int, TLangItem> list = loadLanguageList();
    return list;
}

QString currentLanguage() {
    LangState& s = state();
    std::lock_guard lock(s.mutex);
    return s.current;
}

bool isBuiltInLanguage(const QString& code) {
    return code == QLatin1String(kLangChinese) || code == QLatin1String(kLangEnglish);
}

// Loads nothing by itself: the name takes effect with the next parseLangFile.
void setApplicationName(const QString& name) {
    LangState& s = state();
    std::lock_guard lock(s.mutex);
    s.appName = name;
}

QString applicationName() {
    LangState& s = state();
    std::lock_guard lock(s.mutex);
    return s.appName;
}

bool parseLangFile(const QString& code) {
    // A refused code or unreadable JSON returns before anything is published, so the current
    // tables stay in use.
    if (!isBuiltInLanguage(code)) return false;
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(builtInFile(code), &perr);
    if (perr.error != QJsonParseError::NoError) return false;

    // Filled outside the lock, so lookups go on with the old tables while the file is read.
    auto fresh = std::make_shared<Tables>();
    // Toolkit strings a language does not name keep the previous language's text.
    fresh->toolkit = snapshot()->toolkit;
    if (doc.isObject()) {
        const QJsonObject root = doc.object();
        copyTexts(root.value(QStringLiteral("!resources")), fresh->global);
        copyTexts(root.value(QStringLiteral("!libresources")), fresh->toolkit);
        // applicationName takes the state mutex itself, so this has to stay ahead of the lock
        // below; the mutex is not recursive.
        const QJsonValue section = root.value(applicationName().toLower());
        if (section.isObject()) {
            fresh->appSection = section.toObject();
            copyTexts(fresh->appSection.value(QStringLiteral("!resources")), fresh->app);
        }
    }
    LangState& s = state();
    std::lock_guard lock(s.mutex);
    s.tables = std::move(fresh);  // all tables at once
    return true;
}

void ChangeLang(const QString& code) {
    {
        LangState& s = state();
        std::lock_guard lock(s.mutex);
        if (code == s.current) return;
        s.current = code;
        if (s.appName.isEmpty()) {
            const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
            const qsizetype dot = exe.lastIndexOf(QChar('.'));
            s.appName = dot > 0 ? exe.left(dot) : exe;
        }
    }
    // Toolkit strings need no push: the dialogs read them at each show.
    parseLangFile(code);
    loadToolkitTranslations(code);
}

void loadToolkitTranslations(const QString& code) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    if (code != QLatin1String(kLangChinese)) return;  // Qt speaks English by itself
    // Beside the program (the Windows packages ship them), else the system's
    // (Debian: qt6-translations-l10n).
    auto* translator = new QTranslator;
    const QString name = QStringLiteral("qtbase_zh_CN");
    if (translator->load(
            name, QCoreApplication::applicationDirPath() + QStringLiteral("/translations")) ||
        translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        installed = translator;
    } else {
        delete translator;
    }
}

QString chooseStartLanguage(const QString& savedCode, int systemLanguageId) {
    QString code = savedCode;
    // The system language counts only when nothing was saved. A saved but unknown code, such as
    // "en-US" with a line end, skips this step and ends up as Chinese.
    if (code.isEmpty()) {
        const auto& list = languageList();
        // The header's Name is used as the code, so it has to equal a built-in code to get past
        // the check below.
        if (auto it = list.find(systemLanguageId); it != list.end())
            code = it->second.Language.Name;
    }
    return isBuiltInLanguage(code) ? code : QString::fromLatin1(kLangChinese);
}

void InitDefaultLang() {
    ChangeLang(chooseStartLanguage(ReadSetLang(), platform::systemLanguageId()));
}

QString ReadSetLang() {
    QFile f(langFilePath());
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());  // not trimmed: a stray line end makes the code unknown
}

// Codes that are not built in are ignored and leave the saved choice as it is. The path is
// relative, so the file lands below the working folder, where ReadSetLang looks for it too.
void WriteSetLang(const QString& code) {
    if (!isBuiltInLanguage(code)) return;
    QDir().mkpath(QStringLiteral("config"));
    QFile f(langFilePath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;  // ignored, as before
    f.write(code.toUtf8());
    f.close();
    // On Unix this is mode 775: everything for owner and group, read and execute for others.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                     QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

QJsonObject applicationSection() {
    return snapshot()->appSection;
}

QString toolkitString(const QString& name) {
    // A name missing from the table gives an empty string.
    return snapshot()->toolkit.value(name);
}

}  // namespace pw
