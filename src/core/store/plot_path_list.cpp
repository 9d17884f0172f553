#include "store/plot_path_list.h"

#include "i18n/lang.h"

#include <QFileInfo>

namespace pw {

QString plotPathFromLine(const QString& line) {
    QString text = line.trimmed();
    // Only a marker in front: hyphens inside a folder name are part of it.
    if (text == QLatin1String("-")) return {};
    if (text.size() > 1 && text[0] == QChar('-') && text[1].isSpace()) text = text.mid(2).trimmed();
    // "d:\plots" and "D:\plots" are one folder on Windows; elsewhere case is part of the name.
    if (text.size() >= 2 && text[1] == QChar(':') && text[0].isLetter() && text[0].unicode() < 128)
        text[0] = text[0].toUpper();
    return text;
}

Result<QStringList> checkPlotPathLines(const QString& text) {
    Result<QStringList> out;
    if (text.isEmpty()) return out;
    const QStringList lines = text.split(QChar('\n'));
    QStringList list;
    for (int i = 0; i < lines.size(); ++i) {
        const QString path = plotPathFromLine(lines[i]);
        if (path.isEmpty()) continue;
        if (!QFileInfo::exists(path)) {
            out.error = Error(IdResF(QStringLiteral("FormConfig.pathNotExist"), {i + 1, path}));
            continue;
        }
        list << path;
    }
    if (!out.error) out.value = list;
    return out;
}

}  // namespace pw
