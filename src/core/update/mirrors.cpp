/*
 * Finds the server that release files are asked from and reads what it offers. The candidate base
 * URLs come from the settings or the build. Each request that needs an address goes through
 * getUpdateUrl, which probes the given mirrors afresh and takes the first of the sorted records,
 * so two calls in a row may use different mirrors. Nothing is remembered between calls. The
 * version text that GetNewVersion fetches is turned into a map by the separate step
 * readVersionList.
 */
#include "update/mirrors.h"
#include "update/version_text.h"

#include "i18n/lang.h"
#include "net/http.h"
#include "store/harvester_cfg.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <mutex>
#include <thread>

#ifndef PW_UPDATE_MIRRORS
#define PW_UPDATE_MIRRORS ""
#endif

namespace pw {

namespace {

constexpr int kMaxMirrors = 3;

// Callers append paths such as "/update/" straight to the text, so a trailing slash would double
// the separator and a query would swallow the path.
bool usableMirror(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty() && !text.endsWith(QChar('/')) && url.query().isEmpty();
}

}  // namespace

QStringList updateMirrors() {
    QStringList out;
    // The limit counts accepted entries only: with one malformed entry among four, the other three
    // are all kept.
    auto add = [&](const QString& m) {
        if (out.size() < kMaxMirrors && usableMirror(m.trimmed())) out << m.trimmed();
    };
    // A setting with any text in it replaces the built-in list entirely, even when none of its
    // entries is usable; the result is then empty.
    if (auto [text, err] = readConfigItem(QStringLiteral("mirrors")); !err && !text.isEmpty()) {
        for (const QJsonValue& v : QJsonDocument::fromJson(text.toUtf8()).array())
            if (v.isString()) add(v.toString());
        return out;
    }
    for (const QString& m :
         QString::fromLatin1(PW_UPDATE_MIRRORS).split(QChar(','), Qt::SkipEmptyParts))
        add(m);
    return out;
}

std::vector<testDataSet> probeMirrors(const QStringList& mirrors) {
    std::mutex lock;
    std::vector<testDataSet> list;
    std::vector<std::thread> tasks;
    // The tasks hold references to the lock and the list, so they must be joined before this
    // function returns; the mirror's text is copied into each.
    for (const QString& mirror : mirrors)
        tasks.emplace_back([&, mirror] {
            // Taken before the clock starts, so waiting for another probe is not counted in this
            // one's time. The probes therefore run one after another, and the total wait is their
            // sum.
            std::lock_guard hold(lock);
            QElapsedTimer t;
            t.start();
            auto [status, err] = RequestPing(mirror + QStringLiteral("/fieldKeeper.txt"));
            const qint64 ms = !err && status == 200 ? t.elapsed() : kFailedProbeMs;
            list.push_back({mirror, ms});
        });
    for (std::thread& t : tasks)
        t.join();
    std::stable_sort(list.begin(), list.end(), [](const testDataSet& a, const testDataSet& b) {
        return a.pingTime < b.pingTime;
    });
    return list;
}

Result<QString> chooseMirror(const QStringList& mirrors) {
    // Keeps front() below from being called on an empty list.
    if (mirrors.isEmpty()) return {{}, Error(IdRes(QStringLiteral("noUpdateServer")))};
    return {probeMirrors(mirrors).front().url, {}};
}

Result<QString> getUpdateUrl(const QStringList& mirrors) {
    auto [mirror, err] = chooseMirror(mirrors);
    if (err) return {{}, err};
    return {mirror + QStringLiteral("/update/"), {}};
}

Error atUpdateServer(const Error& err, const QString& url) {
    if (!err) return err;
    const QUrl u(url);
    // QUrl gives port -1 when the address names none; then the host is shown alone.
    const QString server =
        u.port() > 0 ? u.host() + QChar(':') + QString::number(u.port()) : u.host();
    return Error(IdResF(QStringLiteral("update.atServer"), {err.text(), server}));
}

Result<QString> GetNewVersion(const QStringList& mirrors) {
    auto [base, err] = getUpdateUrl(mirrors);
    if (err) return {{}, err};
    // A number from 0 to 999 varies the address, so a cache on the way is less likely to answer
    // with a stored copy.
    const int n = static_cast<int>(QRandomGenerator::global()->bounded(1000));
    auto [body, getErr] =
        RequestGet(base + QStringLiteral("blockchain.txt?num=") + QString::number(n));
    return {body, atUpdateServer(getErr, base)};
}

namespace {

// The JSON text with every bare number put in quotes, so that a number keeps
// the text it was written with ("1.10" stays 1.10, not 1.1). Strings and
// their escapes are passed over as they are.
QString quoteNumbers(const QString& json) {
    QString out;
    out.reserve(json.size() + 16);
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const QChar c = json[i];
        if (inString) {
            out += c;
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the string early.
            if (c == QChar('\\') && i + 1 < json.size()) {
                out += json[++i];
            } else if (c == QChar('"')) {
                inString = false;
            }
            continue;
        }
        if (c == QChar('"')) {
            inString = true;
            out += c;
            continue;
        }
        if (c == QChar('-') || c.isDigit()) {
            qsizetype j = i;
            while (j < json.size() &&
                   (json[j].isDigit() || QStringLiteral("+-.eE").contains(json[j])))
                ++j;
            out += QChar('"') + json.mid(i, j - i) + QChar('"');
            // The loop's own ++i then lands on the first character after the number: with a number
            // at 5 to 8, j is 9 and i becomes 8.
            i = j - 1;
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::map<QString, QString> readVersionList(const QString& body,
                                           const std::function<bool(const QString&)>& known) {
    std::map<QString, QString> out;
    const QJsonDocument doc = QJsonDocument::fromJson(quoteNumbers(body.trimmed()).toUtf8());
    if (!doc.isObject()) return out;
    const QJsonObject list = doc.object();
    for (auto it = list.begin(); it != list.end(); ++it) {
        // An empty `known` lets every name through.
        if (known && !known(it.key())) continue;
        // Numbers arrive here as strings because of the quoting; true, null, lists and objects
        // become an empty text.
        const QString text = it.value().isString() ? it.value().toString() : QString();
        // The list is not signed: what is no version text offers nothing
        // (a line break in it wrote a forged line into the program's log).
        if (isVersionText(text)) out[it.key()] = text;
    }
    return out;
}

Result<double> GetHeader(const QStringList& mirrors, const QString& name) {
    return updateFileSize(mirrors,
                          QStringLiteral("blockchain_list/") + name + QStringLiteral(".zip"));
}

Result<double> updateFileSize(const QStringList& mirrors, const QString& path) {
    auto [base, err] = getUpdateUrl(mirrors);
    if (err) return {0, err};
    auto [fields, headErr] = RequestHeader(base + path);
    if (headErr) return {0, atUpdateServer(headErr, base)};
    bool ok = false;
    const double size = headerValue(fields, QStringLiteral("Content-Length")).toDouble(&ok);
    // A missing, unreadable or negative length gives 0 without an error, so a caller must take 0
    // as "size not known".
    return {ok && size >= 0 ? size : 0, {}};
}

}  // namespace pw
