/*
 * Checks the texts taken as versions and fork names, and orders two versions. The checks share one
 * character test, which differs only in whether "+" and "~" pass. Ordering cuts both texts into
 * parts of a number, letters and a second number, and the first difference decides. It does no
 * checking of its own, so even a text that is no version gets a place in the order.
 */
#include "update/version_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace pw {

namespace {

bool plain(const QString& text, bool plus) {
    if (text.isEmpty() || text.size() > 64) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool alnum =
            (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (alnum) continue;
        if (i == 0) return false;
        if (c != u'.' && c != u'-' && c != u'_' && !(plus && (c == u'+' || c == u'~')))
            return false;
    }
    return true;
}

struct Part {
    qint64 number = 0;
    QString tag;  // the letters after the number ("rc" of "2rc1"); empty for a number alone
    qint64 tagNumber = 0;  // and the number after them
};

// Reads digits from `*at` on and leaves `*at` behind them; with no digit there the result is 0. It
// stops after 18 digits because a number of that length still fits a qint64.
qint64 leadingNumber(const QString& text, qsizetype* at) {
    const qsizetype from = *at;
    while (*at < text.size() && text[*at].isDigit() && *at - from < 18)
        ++*at;
    return text.mid(from, *at - from).toLongLong();
}

std::vector<Part> parts(const QString& text) {
    std::vector<Part> out;
    const QString bare = text.startsWith(QChar('v')) ? text.mid(1) : text;
    static const QRegularExpression split(QStringLiteral("[.+~-]"));
    for (const QString& p : bare.split(split)) {
        Part part;
        qsizetype at = 0;
        part.number = leadingNumber(p, &at);
        const qsizetype tagFrom = at;
        // What follows the second number is dropped: "1a2b3" gives 1, "a" and 2. "_" is no split
        // point, so "4_5" is one part with the tag "_".
        while (at < p.size() && !p[at].isDigit())
            ++at;
        part.tag = p.mid(tagFrom, at - tagFrom).toLower();
        part.tagNumber = leadingNumber(p, &at);
        out.push_back(part);
    }
    return out;
}

}  // namespace

bool isVersionText(const QString& text) {
    return plain(text, true);
}

bool isProgramVersionText(const QString& text) {
    return isVersionText(text) && text.size() >= 2 && text[0] == QChar('v') && text[1].isDigit();
}

bool isForkNameText(const QString& text) {
    return plain(text, false);
}

int compareVersions(const QString& a, const QString& b) {
    const std::vector<Part> x = parts(a), y = parts(b);
    // The shorter text is filled up with empty parts: "2.4" equals "2.4.0", while "2.4-rc1" comes
    // before "2.4" because its third part has a tag.
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const Part p = i < x.size() ? x[i] : Part{};
        const Part q = i < y.size() ? y[i] : Part{};
        if (p.number != q.number) return p.number < q.number ? -1 : 1;
        // "2rc1" before "2"; "2b3" before "2rc1" before "2rc10".
        if (p.tag != q.tag) {
            if (p.tag.isEmpty()) return 1;
            if (q.tag.isEmpty()) return -1;
            return p.tag < q.tag ? -1 : 1;
        }
        if (p.tagNumber != q.tagNumber) return p.tagNumber < q.tagNumber ? -1 : 1;
    }
    return 0;
}

}  // namespace pw
