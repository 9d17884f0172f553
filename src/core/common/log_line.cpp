/*
 * Copies a text one UTF-16 unit at a time and swaps control characters for visible escapes;
 * surrogate pairs match no case and pass through unchanged.
 */
#include "common/log_line.h"

namespace pw {

QString oneLogLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
            case u'\n':
                out += QLatin1String("\\n");
                continue;
            case u'\r':
                out += QLatin1String("\\r");
                continue;
            case u'\t':
                out += QLatin1String("\\t");
                continue;
            default:
                break;
        }
        // The upper bound leaves 0xa0, the no-break space, as it is; an escape character, 0x1b,
        // comes out as "\x1b".
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QChar('0'));
        else if (u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QChar('0'));
        else
            out += c;
    }
    return out;
}

}  // namespace pw
