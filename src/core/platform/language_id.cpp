#include "platform/platform.h"

#include <QHash>

namespace pw::platform {

int languageIdForLocale(const QString& bcp47Name) {
    // Windows language ids of the locales a farmer is likely to run.
    static const QHash<QString, int> ids = {
        {QStringLiteral("zh-CN"), 2052}, {QStringLiteral("zh-SG"), 4100},
        {QStringLiteral("zh-TW"), 1028}, {QStringLiteral("zh-HK"), 3076},
        {QStringLiteral("zh-MO"), 5124}, {QStringLiteral("en-US"), 1033},
        {QStringLiteral("en-GB"), 2057}, {QStringLiteral("en-AU"), 3081},
        {QStringLiteral("en-CA"), 4105}, {QStringLiteral("en-NZ"), 5129},
        {QStringLiteral("en-IE"), 6153}, {QStringLiteral("en-IN"), 16393},
        {QStringLiteral("de-DE"), 1031}, {QStringLiteral("fr-FR"), 1036},
        {QStringLiteral("es-ES"), 3082}, {QStringLiteral("it-IT"), 1040},
        {QStringLiteral("ja-JP"), 1041}, {QStringLiteral("ko-KR"), 1042},
        {QStringLiteral("nl-NL"), 1043}, {QStringLiteral("pt-BR"), 1046},
        {QStringLiteral("pt-PT"), 2070}, {QStringLiteral("ru-RU"), 1049},
        {QStringLiteral("vi-VN"), 1066}, {QStringLiteral("th-TH"), 1054},
        {QStringLiteral("tr-TR"), 1055}, {QStringLiteral("pl-PL"), 1045},
        {QStringLiteral("uk-UA"), 1058},
    };
    QString name = bcp47Name;
    // Qt names Simplified Chinese "zh-Hans-CN" on some systems.
    name.remove(QStringLiteral("-Hans")).remove(QStringLiteral("-Hant"));
    if (name == QLatin1String("C") || name == QLatin1String("en"))
        return 1033;  // the POSIX C locale is US English
    return ids.value(name, 0);
}

}  // namespace pw::platform
