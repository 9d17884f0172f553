/*
 * Turns the text of the channel setting into checked channels and sends one message over one of
 * them, blocking the caller until the server or script has answered or the time limit ends.
 * parseNotifyChannels checks every entry and gathers its secrets in the channel, and redact later
 * uses that list to clean errors and answers. deliverNotification picks a branch by kind: the HTTP
 * kinds build a body and headers and meet in post, mail goes through libcurl, a script through
 * QProcess. Nothing is retried here; a failure comes back as an Error for the caller to handle.
 */
#include "notify/notify_channel.h"

#include "i18n/lang.h"
#include "net/http.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace pw {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr int kScriptTimeoutSeconds = 30;

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

QString text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().trimmed();
}

// Takes both forms a list may have in the setting: "a, b" and ["a", "b"] give the same two
// entries. Array items that are not strings are skipped, and a missing value gives an empty list.
QStringList textList(const QJsonValue& v) {
    QStringList out;
    if (v.isString()) {
        for (const QString& part : v.toString().split(QChar(','), Qt::SkipEmptyParts))
            out << part.trimmed();
    } else {
        for (const QJsonValue& item : v.toArray())
            if (item.isString() && !item.toString().trimmed().isEmpty())
                out << item.toString().trimmed();
    }
    return out;
}

// The channel's "timeout" in seconds, held within 1 to 600: 0 becomes 1 and 5000 becomes 600. A
// missing value, or one that is no whole number (such as the string "20"), gives the fallback.
int timeoutOf(const NotifyChannel& c, int fallback) {
    const int t = c.config.value(QStringLiteral("timeout")).toInt(fallback);
    return std::clamp(t, 1, 600);
}

// A secret given inline ("token") or in a file ("tokenFile"): the file's
// first line. Empty when neither is there.
Result<QString> secret(const NotifyChannel& c, const char* key) {
    const QString inlineValue = text(c.config, key);
    const QString file = text(c.config, (QByteArray(key) + "File").constData());
    // The file wins when both forms are given. It is opened again at each call, so a delivery uses
    // what the file holds at that moment.
    if (file.isEmpty()) return {inlineValue, {}};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {
            {},
            Error(IdResF(QStringLiteral("notify.secretFile"), {c.name, file, f.errorString()}))};
    const QString value = QString::fromUtf8(f.readLine(4096)).trimmed();
    // An empty first line is an error, not an empty secret: the user named a file, so sending
    // without the credential would hide the mistake.
    if (value.isEmpty())
        return {{},
                Error(IdResF(QStringLiteral("notify.secretFile"),
                             {c.name, file, msg("notify.emptyFile")}))};
    return {value, {}};
}

QString base(const NotifyChannel& c, const char* key, const QString& fallback) {
    QString b = text(c.config, "apiBase");
    if (b.isEmpty()) b = text(c.config, key);
    if (b.isEmpty()) b = fallback;
    while (b.endsWith(QChar('/')))
        b.chop(1);
    return b;
}

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The JSON object a webhook and a script get.
QJsonObject messageObject(const NotifyMessage& m) {
    QJsonObject o{{QStringLiteral("event"), m.event},
                  {QStringLiteral("text"), m.text},
                  {QStringLiteral("time"), m.time},
                  {QStringLiteral("host"), m.host}};
    // Left out, not sent empty, when there is no fork or alert kind, so a receiver must test
    // whether the key is there.
    if (!m.fork.isEmpty()) o.insert(QStringLiteral("fork"), m.fork);
    if (!m.kind.isEmpty()) o.insert(QStringLiteral("kind"), m.kind);
    return o;
}

// The common end of the HTTP kinds. Success is a status from 200 to 299; a redirect that comes
// back as the reply counts as a failure.
Error post(const NotifyChannel& c, const QString& url, const QByteArray& body,
           const QByteArray& type, const QStringList& headers, QString* answer) {
    auto [reply, err] = RequestPost(url, body, type, headers, timeoutOf(c, kDefaultTimeoutSeconds));
    // A transfer error may quote the URL, and for some kinds the URL carries the key, so the text
    // is cleaned before it leaves.
    if (err) return Error(c.redact(err.text()));
    const QString said = c.redact(QString::fromUtf8(reply.body.left(400)).trimmed());
    // Filled before the status is checked, so the caller sees the server's words for a refusal
    // too. With an empty body the trim leaves just the status.
    if (answer) *answer = QStringLiteral("%1 %2").arg(reply.status).arg(said).trimmed();
    if (reply.status < 200 || reply.status > 299)
        return Error(
            IdResF(QStringLiteral("notify.httpStatus"), {c.name, qint64(reply.status), said}));
    return {};
}

// ------------------------------------------------------------------ e-mail

struct MailSource {
    QByteArray data;
    qsizetype at = 0;
};

// libcurl's read callback: copies as much as fits in the buffer and moves on. Once all is taken n
// is 0, which tells libcurl that the mail is complete.
size_t readMail(char* buffer, size_t size, size_t count, void* user) {
    auto* s = static_cast<MailSource*>(user);
    const size_t n = std::min(size * count, size_t(s->data.size() - s->at));
    std::memcpy(buffer, s->data.constData() + s->at, n);
    s->at += qsizetype(n);
    return n;
}

// Makes a header value plain ASCII, whatever the language of the title: "Hi" becomes
// "=?UTF-8?B?SGk=?=". Line breaks in the text are encoded as well, so they cannot end the header
// early.
QByteArray encodedWord(const QString& s) {
    return "=?UTF-8?B?" + s.toUtf8().toBase64() + "?=";
}

// Builds the whole mail in memory, then hands it to libcurl. Every check that can fail on the
// settings comes before the curl handle and the recipient list are made, so the early returns have
// nothing to free.
Error sendMail(const NotifyChannel& c, const NotifyMessage& m, QString* answer) {
    const QString url = text(c.config, "url");
    const QUrl parsed(url);
    if (parsed.scheme() != QLatin1String("smtp") && parsed.scheme() != QLatin1String("smtps"))
        return Error(IdResF(QStringLiteral("notify.badMailUrl"), {c.name, url}));
    const QString from = text(c.config, "from");
    const QStringList to = textList(c.config.value(QStringLiteral("to")));
    if (from.isEmpty() || to.isEmpty())
        return Error(
            IdResF(QStringLiteral("notify.missing"), {c.name, QStringLiteral("from, to")}));
    auto [password, perr] = secret(c, "password");
    if (perr) return perr;
    const QString user = text(c.config, "user");

    QByteArray mail;
    mail += "Date: " +
            QDateTime::fromSecsSinceEpoch(m.time).toUTC().toString(Qt::RFC2822Date).toLatin1() +
            "\r\n";
    mail += "From: " + from.toUtf8() + "\r\n";
    mail += "To: " + to.join(QStringLiteral(", ")).toUtf8() + "\r\n";
    mail += "Subject: " + encodedWord(m.title.isEmpty() ? m.text.left(80) : m.title) + "\r\n";
    mail +=
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    const QByteArray body = (m.full.isEmpty() ? m.text : m.full).toUtf8().toBase64();
    // Mail limits the length of a line, so the base64 is cut at 76 characters: a body of 100 bytes
    // gives 136 characters, sent as lines of 76 and 60.
    for (qsizetype i = 0; i < body.size(); i += 76)
        mail += body.mid(i, 76) + "\r\n";
    MailSource source{mail, 0};

    CURL* h = curl_easy_init();
    if (!h) return Error(QStringLiteral("cannot create a mail transfer"));
    // libcurl writes into this buffer during the transfer, so it must outlive the handle.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* rcpt = nullptr;
    for (const QString& r : to)
        rcpt = curl_slist_append(rcpt, ("<" + r.toUtf8() + ">").constData());
    const QByteArray u = url.toUtf8(), f = ("<" + from.toUtf8() + ">"), un = user.toUtf8(),
                     pw = password.toUtf8(), ca = text(c.config, "caFile").toUtf8();
    curl_easy_setopt(h, CURLOPT_URL, u.constData());
    // Keeps libcurl to the two mail protocols, in line with the scheme check above.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Without this libcurl may use signals for timeouts, which is not safe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // smtp:// must go over STARTTLS: a password or a farm's alerts never cross in the clear.
    curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    if (!ca.isEmpty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, f.constData());
    // libcurl does not copy this list, so it is freed only after the transfer.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    // Without a user no login is set, for a relay that takes mail without one.
    if (!user.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, un.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pw.constData());
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &readMail);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    // For SMTP this is what makes libcurl send a mail, reading it through the callback.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, long(timeoutOf(c, 30)));
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // Must be read before the cleanup, which frees the handle. For SMTP it is the last reply code
    // of the server.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK)
        return Error(c.redact(netErrorFromCurl(rc, osErrno, QString::fromUtf8(errbuf)).text()));
    if (answer) *answer = QString::number(code);
    return {};
}

// ------------------------------------------------------------------ script

Error runScript(const NotifyChannel& c, const NotifyMessage& m, QString* answer) {
    const QString program = text(c.config, "program");
    if (program.isEmpty())
        return Error(IdResF(QStringLiteral("notify.missing"), {c.name, QStringLiteral("program")}));
    QProcess p;
    platform::hideConsoleWindow(p);
    // What the script writes to its error output joins the answer, so its complaints show up in
    // the error text.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Never through a shell: the program and its arguments as given.
    p.start(program, textList(c.config.value(QStringLiteral("args"))));
    if (!p.waitForStarted(5000))
        return Error(IdResF(QStringLiteral("notify.scriptFailed"), {c.name, p.errorString()}));
    p.write(json(messageObject(m)));
    // Ends the script's input, so a script that reads until the end does not wait forever.
    p.closeWriteChannel();
    const int limit = timeoutOf(c, kScriptTimeoutSeconds);
    if (!p.waitForFinished(limit * 1000)) {
        p.kill();
        // Gives the killed process up to two seconds to go before the QProcess is destroyed.
        p.waitForFinished(2000);
        return Error(IdResF(QStringLiteral("notify.scriptTimeout"), {c.name, qint64(limit)}));
    }
    const QString said = c.redact(QString::fromUtf8(p.readAll().left(400)).trimmed());
    if (answer) *answer = said;
    // A crash fails the delivery like a nonzero exit code; the code alone would not tell, as it is
    // meaningful only after a normal exit.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return Error(
            IdResF(QStringLiteral("notify.scriptExit"), {c.name, qint64(p.exitCode()), said}));
    return {};
}

}  // namespace

// A test message passes whatever the channel's event list says. Other names must match an entry
// exactly, case included.
bool NotifyChannel::wants(const QString& event) const {
    return event == QLatin1String("test") || events.contains(event);
}

QString NotifyChannel::redact(QString t) const {
    // Values under four characters are skipped: replacing "ab" would garble ordinary words, and an
    // empty value (from a header like "X-Key:") would match everywhere.
    for (const QString& s : secrets)
        if (s.size() >= 4) {
            t.replace(s, QStringLiteral("***"));
            // The secret may also appear as it stands in a URL or form: "a+b/c" as "a%2Bb%2Fc".
            t.replace(QString::fromLatin1(QUrl::toPercentEncoding(s)), QStringLiteral("***"));
        }
    return t;
}

NotifyMessage notifyTestMessage(const QString& host) {
    NotifyMessage m;
    m.event = QStringLiteral("test");
    m.time = QDateTime::currentSecsSinceEpoch();
    m.host = host;
    m.text = IdResF(QStringLiteral("notify.testText"), {host});
    m.title = m.text;
    return m;
}

// A kind added here also needs an entry in the required keys of parseNotifyChannels, whose lookup
// throws without one, and a branch in deliverNotification, which treats what it does not match as
// a script.
const QStringList& notifyChannelKinds() {
    static const QStringList kinds = {"webhook", "ntfy",     "gotify", "telegram", "discord",
                                      "slack",   "pushover", "email",  "script"};
    return kinds;
}

Result<std::vector<NotifyChannel>> parseNotifyChannels(const QString& text) {
    std::vector<NotifyChannel> out;
    // A blank setting means no channels and is not an error.
    if (text.trimmed().isEmpty()) return {out, {}};
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &perr);
    if (!doc.isArray())
        return {{}, Error(IdResF(QStringLiteral("notify.badList"), {perr.errorString()}))};
    const QJsonArray list = doc.array();
    QStringList names;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // An entry that is no object becomes an empty one here and is then refused for its kind.
        const QJsonObject o = list[i].toObject();
        NotifyChannel c;
        c.kind = o.value(QStringLiteral("kind")).toString().trimmed().toLower();
        c.config = o;
        c.name = o.value(QStringLiteral("name")).toString().trimmed();
        // Set before the checks, since their errors name the channel. An unnamed ntfy entry in
        // second place becomes "ntfy-2".
        if (c.name.isEmpty()) c.name = QStringLiteral("%1-%2").arg(c.kind).arg(i + 1);
        if (!notifyChannelKinds().contains(c.kind))
            return {{},
                    Error(IdResF(QStringLiteral("notify.badKind"),
                                 {c.name, notifyChannelKinds().join(QStringLiteral(", "))}))};
        // Names must differ because the outbox files its rows under them. A made-up name can clash
        // with a given one too.
        if (names.contains(c.name))
            return {{}, Error(IdResF(QStringLiteral("notify.sameName"), {c.name}))};
        names << c.name;
        // A missing key gives the defaults, but an empty list is taken as it is: such a channel
        // gets test messages alone.
        c.events = o.contains(QStringLiteral("events"))
                       ? textList(o.value(QStringLiteral("events")))
                       : QStringList{"raised", "ended", "summary", "proof"};
        // What must be there, by kind.
        static const std::map<QString, QStringList> required = {
            {"webhook", {"url"}},
            {"ntfy", {"topic"}},
            {"gotify", {"url|apiBase", "token"}},
            {"telegram", {"token", "chat"}},
            {"discord", {"url"}},
            {"slack", {"url"}},
            {"pushover", {"token", "user"}},
            {"email", {"url", "from", "to"}},
            {"script", {"program"}}};
        // "|" separates alternatives, and each may also come as its "File" form: "url|apiBase" is
        // met by either key, "token" also by "tokenFile".
        for (const QString& key : required.at(c.kind)) {
            bool there = false;
            for (const QString& k : key.split(QChar('|')))
                there = there || o.contains(k) || o.contains(k + QStringLiteral("File"));
            if (!there) return {{}, Error(IdResF(QStringLiteral("notify.missing"), {c.name, key}))};
        }
        // Secrets: cleaned out of every text that is shown. A hosted
        // service's webhook URL is one too (its path carries the key).
        for (const char* key : {"token", "password", "user"}) {
            // This reads the secret files, so one that cannot be read refuses the list now instead
            // of failing at the first message. "user" counts as a secret for pushover, where it is
            // a key, but not as a mail login.
            auto [value, err] = secret(c, key);
            if (err) return {{}, err};
            if (!value.isEmpty() &&
                (qstrcmp(key, "user") != 0 || c.kind == QLatin1String("pushover")))
                c.secrets << value;
        }
        if (c.kind == QLatin1String("discord") || c.kind == QLatin1String("slack")) {
            auto [url, err] = secret(c, "url");
            if (err) return {{}, err};
            const QUrl u(url);
            if (!u.isValid() ||
                (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http")))
                return {{},
                        Error(IdResF(QStringLiteral("notify.badUrl"),
                                     {c.name, QStringLiteral("url")}))};
            // The path alone is hidden, so an error can still show which host it concerns.
            c.secrets << u.path();
        }
        // Custom headers often carry credentials, so their values are hidden: "Authorization:
        // Bearer abc" adds "Bearer abc". The name stays readable.
        for (const QString& h : textList(o.value(QStringLiteral("headers"))))
            if (const qsizetype colon = h.indexOf(QChar(':')); colon > 0)
                c.secrets << h.mid(colon + 1).trimmed();
        out.push_back(std::move(c));
    }
    return {out, {}};
}

Error deliverNotification(const NotifyChannel& c, const NotifyMessage& m, QString* answer) {
    const QString title = m.title.isEmpty() ? QStringLiteral("plotWarden") : m.title;
    if (c.kind == QLatin1String("webhook"))
        return post(c, text(c.config, "url"), json(messageObject(m)), "application/json",
                    textList(c.config.value(QStringLiteral("headers"))), answer);
    if (c.kind == QLatin1String("ntfy")) {
        auto [token, err] = secret(c, "token");
        if (err) return err;
        QStringList headers{QStringLiteral("Title: ") + QString::fromLatin1(encodedWord(title))};
        if (!token.isEmpty()) headers << QStringLiteral("Authorization: Bearer ") + token;
        // The topic is encoded to stay one path segment: "a/b" is sent as "a%2Fb".
        return post(c,
                    base(c, "server", QStringLiteral("https://ntfy.sh")) + QChar('/') +
                        QString::fromLatin1(QUrl::toPercentEncoding(text(c.config, "topic"))),
                    m.text.toUtf8(), "text/plain; charset=utf-8", headers, answer);
    }
    if (c.kind == QLatin1String("gotify")) {
        auto [token, err] = secret(c, "token");
        if (err) return err;
        // The key as a header, not in the URL, which servers log.
        return post(c, base(c, "url", QString()) + QStringLiteral("/message"),
                    json({{"title", title}, {"message", m.text}, {"priority", 5}}),
                    "application/json", {QStringLiteral("X-Gotify-Key: ") + token}, answer);
    }
    if (c.kind == QLatin1String("telegram")) {
        auto [token, err] = secret(c, "token");
        if (err) return err;
        return post(c,
                    base(c, "server", QStringLiteral("https://api.telegram.org")) +
                        QStringLiteral("/bot") + token + QStringLiteral("/sendMessage"),
                    json({{"chat_id", text(c.config, "chat")}, {"text", m.text}}),
                    "application/json", {}, answer);
    }
    if (c.kind == QLatin1String("discord") || c.kind == QLatin1String("slack")) {
        auto [url, err] = secret(c, "url");
        if (err) return err;
        const QString key =
            c.kind == QLatin1String("discord") ? QStringLiteral("content") : QStringLiteral("text");
        return post(c, url, json({{key, m.text}}), "application/json", {}, answer);
    }
    if (c.kind == QLatin1String("pushover")) {
        auto [token, err] = secret(c, "token");
        if (err) return err;
        auto [user, uerr] = secret(c, "user");
        if (uerr) return uerr;
        QByteArray form;
        // Each value is percent-encoded, so an "&" or "=" in the message cannot start a new field.
        for (const auto& [k, v] : {std::pair{"token", token}, std::pair{"user", user},
                                   std::pair{"title", title}, std::pair{"message", m.text}})
            form += (form.isEmpty() ? "" : "&") + QByteArray(k) + '=' + QUrl::toPercentEncoding(v);
        return post(c,
                    base(c, "server", QStringLiteral("https://api.pushover.net")) +
                        QStringLiteral("/1/messages.json"),
                    form, "application/x-www-form-urlencoded", {}, answer);
    }
    if (c.kind == QLatin1String("email")) return sendMail(c, m, answer);
    // Reached by "script", the one known kind without a test above.
    return runScript(c, m, answer);
}

}  // namespace pw
