// Notifications against real servers on loopback: each channel in the shape
// its service documents, the outbox across an outage and a restart, the
// grouping, quiet hours, the heartbeat and the daily summary from the store.
#include "notify/daily_summary.h"
#include "notify/notifier.h"
#include "notify/notify_outbox.h"

#include "alerts/alert_store.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_history.h"
#include "support/http_server.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace pw {
namespace {

// Checks the condition every 20 ms on the calling thread. The condition runs before the clock is
// looked at, so it is tried at least once, and a success seen just after the deadline still
// counts. It holds no lock, so a predicate has to read shared state through locking calls such as
// got() or failing().
bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(20);
    }
    return true;
}

// What a receiver got: path, the headers that matter, the body.
struct Got {
    // Filled by position in Receiver's handler. The fields are all strings, so a changed order
    // here compiles and only shows up as wrong values in the tests.
    std::string path, body, type, auth, title, gotifyKey;
};

// An HTTP server that records what it is sent and gives a settable answer. httplib runs the
// handler on its own threads, so the recorded requests and the answer are touched only under the
// mutex.
class Receiver {
  public:
    Receiver() {
        const auto take = [this](const httplib::Request& req, httplib::Response& res) {
            // Held to the end of the handler, so a request sees the status and the body of the
            // same answer() call, and requests are recorded one at a time.
            std::lock_guard lock(mutex_);
            got_.push_back({req.path, req.body, req.get_header_value("Content-Type"),
                            req.get_header_value("Authorization"), req.get_header_value("Title"),
                            req.get_header_value("X-Gotify-Key")});
            res.status = status_;
            // A refusing server that echoes what it got, keys and all.
            res.set_content(status_ == 200
                                ? answer_
                                : req.path + " " + req.get_header_value("Authorization") + " " +
                                      req.get_header_value("X-Gotify-Key") + " " + req.body,
                            "text/plain");
        };
        // Every path matches, so a request to a wrong address is recorded and fails the path
        // comparison instead of disappearing in a 404.
        server.http.Post(".*", take);
        server.http.Get(".*", take);
    }
    // Returns a copy, which the caller can index while more requests come in.
    std::vector<Got> got() const {
        std::lock_guard lock(mutex_);
        return got_;
    }
    // The body is used only with status 200; with another status the handler echoes the request
    // instead.
    void answer(int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        answer_ = body;
    }
    test::TestHttpServer server;

  private:
    mutable std::mutex mutex_;
    std::vector<Got> got_;
    int status_ = 200;
    std::string answer_ = "{\"ok\":true}";
};

// A body that is not JSON gives an empty object, and its fields then read as empty strings, so the
// comparison fails without a crash.
QJsonObject object(const std::string& body) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// The hooks capture the fixture, so a Notifier made with them must be gone before the fixture is;
// the tests keep theirs as locals. The mutex guards what the hooks write and the tests read.
class NotifyTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        openStore();
    }
    // The settings as the store has them after `channels` (a JSON list).
    NotifySettings settings(const QString& channels,
                            std::initializer_list<std::pair<const char*, QString>> more = {}) {
        // EXPECT and not ASSERT here and below: a gtest ASSERT returns without a value, which a
        // function with a result cannot do.
        EXPECT_FALSE(saveConfigItem("notifyChannels", channels));
        for (const auto& [key, value] : more)
            EXPECT_FALSE(saveConfigItem(QString::fromLatin1(key), value));
        auto [s, err] = NotifySettings::load();
        EXPECT_FALSE(err) << err.text().toStdString();
        return s;
    }
    Notifier::Hooks hooks() {
        Notifier::Hooks h;
        h.log = [this](const QString& text) {
            std::lock_guard lock(mutex_);
            logged_ << text;
        };
        // Keeps just the latest state of a channel, so a recovery overwrites the failure before
        // it. The reason passed as third argument is not kept.
        h.failing = [this](const QString& channel, bool failing, const QString&) {
            std::lock_guard lock(mutex_);
            failing_[channel] = failing;
        };
        return h;
    }
    QStringList logged() const {
        std::lock_guard lock(mutex_);
        return logged_;
    }
    bool failing(const QString& channel) const {
        std::lock_guard lock(mutex_);
        // Looked up with find, since operator[] would insert and cannot be used in a const method.
        // A channel that was never reported counts as working.
        const auto it = failing_.find(channel);
        return it != failing_.end() && it->second;
    }
    static AlertChange alert(const QString& fork, AlertKind kind, QStringList args,
                             bool raised = true) {
        AlertChange a;
        a.fork = fork;
        a.kind = kind;
        a.args = std::move(args);
        a.raised = raised;
        // Comes last because the text is made from the fields set above it. Silent with the
        // arguments "chives" and "300" reads "chives: no challenge for 5 minutes", the 300 being
        // seconds.
        a.message = alertText(a);
        return a;
    }
    // Fixed values, time and host included, so that what a channel sends can be compared exactly.
    static NotifyMessage message() {
        NotifyMessage m;
        m.event = "raised";
        m.fork = "chia";
        m.kind = "farmer_lost";
        m.title = "chia: no farmer connection for 2 minutes";
        m.text = "chia: no farmer connection for 2 minutes";
        m.time = 1700000000;
        m.host = "farm1";
        return m;
    }

    mutable std::mutex mutex_;
    QStringList logged_;
    std::map<QString, bool> failing_;
};

TEST_F(NotifyTest, EveryChannelSpeaksItsServicesShape) {
    Receiver r;
    // Started before its URL is read, so the address put into the settings is one that already
    // listens.
    r.server.start();
    const QString base = r.server.url("");
    // The line end belongs to the file and not to the token: the path expected for telegram below
    // has the token directly followed by /sendMessage.
    writeFile("telegram.token", "123456:ABC-telegram\n");
    const QString json = QString(R"([
        {"kind": "webhook", "url": "%1/hook", "headers": ["Authorization: Bearer hook-secret"]},
        {"kind": "ntfy", "apiBase": "%1", "topic": "farm alerts", "token": "tk_ntfy"},
        {"kind": "gotify", "apiBase": "%1", "token": "gotify-app-key"},
        {"kind": "telegram", "apiBase": "%1", "tokenFile": "%2", "chat": "-100200"},
        {"kind": "discord", "url": "%1/api/webhooks/42/discord-key"},
        {"kind": "slack", "url": "%1/services/T0/B0/slack-key"},
        {"kind": "pushover", "apiBase": "%1", "token": "po-app-token", "user": "po-user-key"}
    ])")
                             .arg(base, homePath("telegram.token"));
    const NotifySettings s = settings(json);
    ASSERT_EQ(s.channels.size(), 7u);
    for (const NotifyChannel& c : s.channels) {
        QString answer;
        // Returns once the server has answered, so the requests arrive in the order of the
        // channels and got[i] belongs to s.channels[i] without waiting.
        const Error err = deliverNotification(c, message(), &answer);
        EXPECT_FALSE(err) << c.name.toStdString() << ": " << err.text().toStdString();
        EXPECT_TRUE(answer.startsWith("200")) << answer.toStdString();
    }
    const std::vector<Got> got = r.got();
    ASSERT_EQ(got.size(), 7u);
    // webhook: the JSON object, with its header.
    EXPECT_EQ(got[0].path, "/hook");
    EXPECT_EQ(got[0].auth, "Bearer hook-secret");
    const QJsonObject hook = object(got[0].body);
    EXPECT_EQ(hook["event"].toString(), "raised");
    EXPECT_EQ(hook["fork"].toString(), "chia");
    EXPECT_EQ(hook["kind"].toString(), "farmer_lost");
    EXPECT_EQ(hook["text"].toString(), "chia: no farmer connection for 2 minutes");
    EXPECT_EQ(hook["time"].toInteger(), 1700000000);
    EXPECT_EQ(hook["host"].toString(), "farm1");
    // ntfy: the text as the body of a POST to the topic, the title in a header.
    EXPECT_EQ(got[1].path, "/farm alerts");
    // The path just compared has a plain space because httplib decodes it; on the wire the topic
    // has to be percent-encoded, or the space would end the request's target.
    EXPECT_EQ(got[1].body, "chia: no farmer connection for 2 minutes");
    EXPECT_EQ(got[1].auth, "Bearer tk_ntfy");
    EXPECT_FALSE(got[1].title.empty());
    // gotify: /message with the application key in its header.
    EXPECT_EQ(got[2].path, "/message");
    EXPECT_EQ(got[2].gotifyKey, "gotify-app-key");
    EXPECT_EQ(object(got[2].body)["message"].toString(),
              "chia: no farmer connection for 2 minutes");
    // telegram: /bot<token>/sendMessage with the chat.
    EXPECT_EQ(got[3].path, "/bot123456:ABC-telegram/sendMessage");
    // toString() gives an empty string for a JSON number, so this also requires the chat to be
    // sent as a string.
    EXPECT_EQ(object(got[3].body)["chat_id"].toString(), "-100200");
    EXPECT_EQ(object(got[3].body)["text"].toString(), "chia: no farmer connection for 2 minutes");
    // discord's content, slack's text.
    EXPECT_EQ(got[4].path, "/api/webhooks/42/discord-key");
    EXPECT_EQ(object(got[4].body)["content"].toString(),
              "chia: no farmer connection for 2 minutes");
    EXPECT_EQ(got[5].path, "/services/T0/B0/slack-key");
    EXPECT_EQ(object(got[5].body)["text"].toString(), "chia: no farmer connection for 2 minutes");
    // pushover: a form to /1/messages.json.
    EXPECT_EQ(got[6].path, "/1/messages.json");
    EXPECT_EQ(got[6].type, "application/x-www-form-urlencoded");
    EXPECT_NE(got[6].body.find("token=po-app-token"), std::string::npos);
    EXPECT_NE(got[6].body.find("user=po-user-key"), std::string::npos);
    // The form is percent-encoded: the colon becomes %3A and a space %20, not a plus sign.
    EXPECT_NE(got[6].body.find("message=chia%3A%20no%20farmer"), std::string::npos) << got[6].body;

    // A refusal is an error that names the answer and never a secret, even
    // one the server echoes.
    r.answer(401, {});
    // The echoed answer holds the path, the two key headers and the body, which covers the places
    // where these channels carry their secrets: discord, slack and telegram in the path, pushover
    // in the body, the others in a header. Each error is checked against the whole list.
    for (const NotifyChannel& c : s.channels) {
        const Error err = deliverNotification(c, message());
        ASSERT_TRUE(err) << c.name.toStdString();
        EXPECT_TRUE(err.text().contains("answered 401")) << err.text().toStdString();
        for (const char* secret : {"gotify-app-key", "123456:ABC-telegram", "hook-secret",
                                   "discord-key", "slack-key", "po-app-token", "tk_ntfy"})
            EXPECT_FALSE(err.text().contains(secret)) << err.text().toStdString();
    }
}

#ifndef _WIN32
// The arguments after sh's command string start at $0, so the output path reaches the script as an
// argument of its own and needs no quoting. cat ends only at the end of its input, so the delivery
// has to close the program's input after writing the message.
TEST_F(NotifyTest, AScriptGetsTheMessageOnItsInputWithoutAShell) {
    const QString out = homePath("got.json");
    const NotifySettings s =
        settings(QString(R"([{"kind": "script", "name": "tee", "program": "/bin/sh",
                     "args": ["-c", "cat > \"$0\"; echo taken", "%1"]},
                    {"kind": "script", "name": "fails", "program": "/bin/sh", "args": ["-c", "echo no; exit 3"]},
                    {"kind": "script", "name": "hangs", "program": "/bin/sleep", "args": ["30"], "timeout": 1},
                    {"kind": "script", "name": "missing", "program": "/nonexistent/notify"}])")
                     .arg(out));
    QString answer;
    ASSERT_FALSE(deliverNotification(s.channels[0], message(), &answer));
    // The script printed a line end after the word; the answer comes without it.
    EXPECT_EQ(answer, "taken");
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(f.readAll()).object()["fork"].toString(), "chia");
    // The error of a failed program has the channel's name, the exit status and what the program
    // printed.
    EXPECT_EQ(deliverNotification(s.channels[1], message()).text(),
              "fails: the program ended with status 3: no");
    // The sleep would take 30 seconds; the channel's timeout of 1 second ends it, and the error
    // tells this apart from a bad exit status.
    EXPECT_EQ(deliverNotification(s.channels[2], message()).text(),
              "hangs: the program did not end within 1 seconds and was stopped");
    // Only the start is compared, since the reason that follows comes from the system.
    EXPECT_TRUE(deliverNotification(s.channels[3], message())
                    .text()
                    .startsWith("missing: the program did not start"));
}
#endif

#ifndef _WIN32
// A real SMTP server that wants STARTTLS and a login: the message arrives,
// its subject and text in UTF-8; a wrong password is an error without it.
TEST_F(NotifyTest, EMailGoesOverStartTlsWithALogin) {
    const QString python = QFile::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
    QProcess openssl;
    // A self-signed certificate, which the channels below name as their caFile, so it vouches for
    // itself. The address is in subjectAltName because the server is reached by IP and clients
    // check that entry. Without -nodes the key would be encrypted and need a passphrase.
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              homePath("key.pem"), "-out", homePath("cert.pem"), "-days", "2",
                              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    QProcess smtp;
    smtp.start(python, {QStringLiteral(PW_SOURCE_DIR "/tests/support/smtp_receiver.py"),
                        homePath("cert.pem"), homePath("key.pem"), homePath("mail"), "farmer",
                        "hunter2-pass"});
    // The receiver tells its port in its first line of output, so nothing can be sent before that
    // line is read.
    ASSERT_TRUE(smtp.waitForReadyRead(20000)) << smtp.readAllStandardError().toStdString();
    const QString line = QString::fromUtf8(smtp.readLine()).trimmed();
    ASSERT_TRUE(line.startsWith("port ")) << line.toStdString();
    // Drops the five characters of "port ", so "port 40123" gives "40123".
    const QString port = line.mid(5);
    writeFile("smtp.pass", "hunter2-pass\n");
    writeFile("wrong.pass", "guessed\n");
    // Both channels use the same server, user and certificate and differ in the password file, so
    // a refusal of the second comes from the login. The recipients can be a list or a single
    // string.
    const NotifySettings s = settings(
        QString(R"([{"kind": "email", "name": "mail", "url": "smtp://127.0.0.1:%1",
                     "from": "farm@example.org", "to": ["me@example.org", "you@example.org"],
                     "user": "farmer", "passwordFile": "%2", "caFile": "%3"},
                    {"kind": "email", "name": "wrong", "url": "smtp://127.0.0.1:%1",
                     "from": "farm@example.org", "to": "me@example.org",
                     "user": "farmer", "passwordFile": "%4", "caFile": "%3"}])")
            .arg(port, homePath("smtp.pass"), homePath("cert.pem"), homePath("wrong.pass")));
    NotifyMessage m = message();
    // Not ASCII, so the subject cannot go out as it is and must be an encoded word.
    m.title = QString::fromUtf8("chia：农场无法连接");
    m.full = "the whole table\nrow 2";
    const Error sent = deliverNotification(s.channels[0], m);
    ASSERT_FALSE(sent) << sent.text().toStdString();
    QFile mail(homePath("mail/mail1.eml"));
    // The mail is written by another process, so its file is waited for.
    ASSERT_TRUE(waitFor([&] { return mail.exists(); }));
    ASSERT_TRUE(mail.open(QIODevice::ReadOnly));
    const QByteArray text = mail.readAll();
    EXPECT_TRUE(text.contains("RCPT TO: me@example.org,you@example.org")) << text.toStdString();
    EXPECT_TRUE(text.contains("Subject: =?UTF-8?B?" + m.title.toUtf8().toBase64() + "?="));
    // The mail carries the full text, not the short one, in base64. These 21 bytes give 28
    // characters, so the limit of 60 takes them all; it matters for a longer text, whose base64 is
    // broken into lines of at most 76 characters.
    EXPECT_TRUE(text.contains(m.full.toUtf8().toBase64().left(60))) << text.toStdString();
    const Error refused = deliverNotification(s.channels[1], m);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused.text().contains("guessed")) << refused.text().toStdString();
    // A QProcess that is destroyed while its program runs kills it. The receiver gets the end of
    // its input and up to 5 seconds to end by itself.
    smtp.closeWriteChannel();
    smtp.waitForFinished(5000);
}
#endif

// The errors are compared by their start, as some go on with a reason from the parser or the
// system. A channel without a name is called by its kind and its place in the list, such as
// "pager-1".
TEST_F(NotifyTest, ChannelsThatCannotBeUsedAreRefusedInTheUsersWords) {
    const struct {
        QString json, error;
    } cases[] = {
        {"{}", "notifyChannels is not a JSON list of channels: "},
        {R"([{"kind": "pager"}])",
         "pager-1: not a channel kind (known: webhook, ntfy, gotify, "
         "telegram, discord, slack, pushover, email, script)"},
        {R"([{"kind": "telegram", "token": "x"}])", "telegram-1: \"chat\" is missing"},
        {R"([{"kind": "slack", "url": "ftp://x/y"}])",
         "slack-1: \"url\" is not an http or https address"},
        {R"([{"kind": "webhook", "name": "a", "url": "http://x"}, {"kind": "ntfy", "name": "a", "topic": "t"}])",
         "a: two channels have this name"},
        {R"([{"kind": "gotify", "url": "http://x", "tokenFile": "/nonexistent/key"}])",
         "gotify-1: cannot read /nonexistent/key ("},
    };
    for (const auto& c : cases) {
        // One bad channel refuses the whole list: in the case of the two equal names the first
        // channel is fine by itself, and still nothing is returned.
        auto [channels, err] = parseNotifyChannels(c.json);
        EXPECT_TRUE(channels.empty()) << c.json.toStdString();
        EXPECT_TRUE(err.text().startsWith(c.error)) << err.text().toStdString();
    }
    // The parser takes an email channel with an http address; the delivery is what refuses it.
    const NotifyChannel mail =
        parseNotifyChannels(
            R"([{"kind": "email", "url": "http://mail", "from": "a@b", "to": "c@d"}])")
            .value.at(0);
    EXPECT_EQ(deliverNotification(mail, message()).text(),
              "email-1: the mail server must be an smtp:// (STARTTLS) or smtps:// address, not "
              "\"http://mail\"");
}

// Three harvesters losing one farmer and another alert within the half
// minute are one message; the receiver is down, the program restarts, and
// when it is back every message arrives once, in order, and no log line
// holds the channel's secret.
TEST_F(NotifyTest, NothingIsLostAcrossAnOutageAndARestart) {
    int port = 0;
    {
        // Started only to get a free port. When the block ends nothing listens there, so
        // deliveries fail until the receiver below takes the same port.
        test::TestHttpServer gone;
        gone.start();
        port = gone.port();
    }
    const NotifySettings s =
        settings(QString(R"([{"kind": "webhook", "name": "hook", "url": "http://127.0.0.1:%1/hook",
                     "headers": ["Authorization: Bearer s3cr3t-token"]}])")
                     .arg(port),
                 {{"notifyRetrySeconds", "1"}});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        // The block is the life of the first program run. What it could not deliver has to be in
        // the store when it ends, as nothing else is handed to the next Notifier.
        Notifier n(s, hooks());
        for (const QString fork : {"chia", "flax", "ssd"})
            n.alert(alert(fork, AlertKind::FarmerLost, {fork, "120"}), "10.0.0.2:8447", false, now);
        n.alert(alert("chives", AlertKind::Silent, {"chives", "300"}), {}, false, now);
        // Four alerts, one entry. Waiting for it before the proof is reported fixes the order in
        // which the two messages must arrive.
        ASSERT_TRUE(waitFor([&] { return outboxCounts().value["hook"] == 1; }));
        n.proof("chia", 1, now + 1);
        ASSERT_TRUE(waitFor([&] { return failing("hook"); }, 20000))
            << logged().join('\n').toStdString();
    }
    EXPECT_EQ(outboxCounts().value["hook"], 2);

    Receiver r;
    ASSERT_TRUE(r.server.start(port));
    // No alert is raised on this one, so whatever it sends comes from the outbox.
    Notifier again(s, hooks());
    ASSERT_TRUE(waitFor([&] { return r.got().size() == 2; }, 20000));
    // Longer than the retry interval of 1 second, so a message sent a second time would be seen.
    QThread::msleep(1500);
    const std::vector<Got> got = r.got();
    ASSERT_EQ(got.size(), 2u);  // once each
    const QJsonObject grouped = object(got[0].body);
    // The alerts with the same farmer address share one line that lists their forks; the silent
    // fork, which came without an address, keeps its own.
    EXPECT_EQ(
        grouped["text"].toString(),
        "farmer 10.0.0.2:8447 unreachable: chia, flax, ssd\nchives: no challenge for 5 minutes");
    EXPECT_EQ(grouped["kind"].toString(), "grouped");
    EXPECT_FALSE(grouped.contains("fork"));
    EXPECT_EQ(object(got[1].body)["text"].toString(), "chia: 1 proof found");
    EXPECT_EQ(object(got[1].body)["event"].toString(), "proof");
    // Waited for, because the receiver records a request before the notifier has its answer.
    EXPECT_TRUE(waitFor([&] { return !failing("hook"); }));
    EXPECT_EQ(outboxCounts().value["hook"], 0);
    const QStringList lines = logged();
    EXPECT_FALSE(lines.filter("notification channel hook failed").isEmpty());
    EXPECT_TRUE(lines.filter("s3cr3t-token").isEmpty()) << lines.join('\n').toStdString();
    const auto figures = again.figures();
    ASSERT_EQ(figures.size(), 1u);
    // Counts the two messages delivered by this Notifier; the failed attempts were made by the one
    // before it.
    EXPECT_EQ(figures[0].sent, 2);
}

TEST_F(NotifyTest, QuietHoursHoldAllButAnOutageOfTheWholeFarm) {
    Receiver r;
    r.server.start();
    // The quiet hours run from the start of the current hour for two hours, so at least one is
    // left even at 14:59 (14-16). At 23 the setting is "23-1", a range across midnight.
    const int hour = QDateTime::currentDateTime().time().hour();
    const NotifySettings s = settings(
        QString(R"([{"kind": "webhook", "name": "hook", "url": "%1"}])").arg(r.server.url("/h")),
        {{"notifyQuietHours", QString("%1-%2").arg(hour).arg((hour + 2) % 24)},
         {"notifyGroupSeconds", "1"}});
    Notifier n(s, hooks());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    n.alert(alert("chia", AlertKind::Silent, {"chia", "300"}), {}, false, now);
    ASSERT_TRUE(waitFor([&] { return outboxCounts().value["hook"] == 1; }));
    // An outage of the whole farm, in the same window: it comes at the
    // window's end, quiet hours or not.
    n.alert(alert("flax", AlertKind::FarmerLost, {"flax", "120"}), "10.0.0.2:8447", true, now);
    ASSERT_TRUE(waitFor([&] { return r.got().size() == 1; }));
    EXPECT_EQ(object(r.got()[0].body)["text"].toString(), "farmer 10.0.0.2:8447 unreachable: flax");
    EXPECT_EQ(outboxCounts().value["hook"], 1);  // held until the quiet hours are over
    qint64 end = 0;
    EXPECT_TRUE(s.quiet(now, &end));
    // Only the time of day is compared, because the end can fall on the next day: from 23 it is
    // 01:00.
    EXPECT_EQ(QDateTime::fromSecsSinceEpoch(end).time(), QTime((hour + 2) % 24, 0));
}

TEST_F(NotifyTest, TheHeartbeatComesWhileTheFarmFarms) {
    Receiver r;
    r.server.start();
    const NotifySettings s = settings(
        "", {{"notifyHeartbeatUrl", r.server.url("/ping/uuid")}, {"notifyHeartbeatMinutes", "1"}});
    // The test moves the clock by passing times to tick(). The first tick that farms, at t+1,
    // pings at once; t+30 is only 29 seconds later and sends nothing; t+61 is a full minute later
    // and sends the second ping.
    Notifier n(s, hooks());
    const qint64 t = QDateTime::currentSecsSinceEpoch();
    n.tick(t, false);  // nothing farms: no ping
    n.tick(t + 1, true);
    ASSERT_TRUE(waitFor([&] { return r.got().size() == 1; }));
    n.tick(t + 30, true);
    n.tick(t + 61, true);
    ASSERT_TRUE(waitFor([&] { return r.got().size() == 2; }));
    // 139 seconds after the last ping one would be due, so only the farming flag holds it back.
    n.tick(t + 200, false);  // the harvesters stopped: the pings stop
    QThread::msleep(300);
    EXPECT_EQ(r.got().size(), 2u);
    EXPECT_EQ(r.got()[0].path, "/ping/uuid");
}

// The summary's figures are the store's: the ten-minute history and the
// alerts of the day before.
TEST_F(NotifyTest, TheDailySummaryIsTheStoresDay) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The start of the last complete ten-minute bucket; the loop goes back from it, so index 0 is
    // the newest.
    const qint64 last = HistoryBucket::startOf(now) - 600;
    std::vector<HistoryBucket> buckets;
    for (int i = 0; i < 6; ++i) {
        HistoryBucket b;
        b.start = last - i * 600;
        // Six buckets of five lookups make 30 challenges. Three of the five are over 5 s, two over
        // 10 s and one over 30 s, hence 18, 12 and 6. Only the newest bucket has proofs, one for
        // each lookup, so 5.
        for (double t : {0.2, 0.4, 6.0, 12.0, 45.0})
            b.addChallenge(t, 1, i == 0 ? 1 : 0);
        b.plots = i < 3 ? 100 : 110;  // 10 lost (newest first: 110 then 100)
        // In seconds: the 300 of one bucket are the 5 minutes expected below.
        b.farmerLost = i == 2 ? 300 : 0;
        buckets.push_back(b);
    }
    ASSERT_FALSE(Database::instance().execAll(historyAddStatements("chia", buckets)));
    AlertChange a = alert("chia", AlertKind::Silent, {"chia", "300"});
    a.at = now - 3600;
    ASSERT_FALSE(saveAlertRaised(a));
    // One entry for each fork asked for, in that order, and the farm's total last. A fork without
    // history, such as flax, still has its entry, with zeros.
    const std::vector<DayFigures> f = dayFigures({"chia", "flax"}, now);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].challenges, 30);
    EXPECT_EQ(f[0].proofs, 5);
    EXPECT_EQ(f[0].over5, 18);
    EXPECT_EQ(f[0].over10, 12);
    EXPECT_EQ(f[0].over30, 6);
    EXPECT_DOUBLE_EQ(f[0].slowest, 45.0);
    EXPECT_EQ(f[0].plotsAdded, 0);
    EXPECT_EQ(f[0].plotsLost, 10);
    EXPECT_EQ(f[0].alerts, 1);
    EXPECT_EQ(f[0].minutesWithoutFarmer, 5);
    EXPECT_EQ(f[1].challenges, 0);
    EXPECT_EQ(f[2].challenges, 30);  // the farm
    const auto [text, full] = dailySummary(f);
    EXPECT_TRUE(
        text.startsWith("farm: 30 challenges, 5 proofs, lookups over 5/10/30 s: 18/12/6, "
                        "slowest 45.0 s, plots +0 −10, 1 alerts, 5 min without a farmer"))
        << text.toStdString();
    EXPECT_TRUE(full.contains("\nflax: 0 challenges")) << full.toStdString();

    // Sent once at the chosen hour, also across a restart.
    Receiver r;
    r.server.start();
    // Taken from the same time the ticks get, so the first tick falls into the summary's hour.
    const int hour = QDateTime::fromSecsSinceEpoch(now).time().hour();
    const NotifySettings s =
        settings(QString(R"([{"kind": "webhook", "url": "%1"}])").arg(r.server.url("/h")),
                 {{"notifySummaryHour", QString::number(hour)}});
    Notifier::Hooks h = hooks();
    h.summary = [](qint64 t) { return dailySummary(dayFigures({"chia", "flax"}, t)); };
    {
        Notifier n(s, h);
        n.tick(now, true);
        n.tick(now + 1, true);
        ASSERT_TRUE(waitFor([&] { return r.got().size() == 1; }));
    }
    // Has nothing from the first Notifier in memory, so it must learn from the store that this
    // day's summary is out.
    Notifier later(s, h);
    later.tick(now + 2, true);
    QThread::msleep(300);
    ASSERT_EQ(r.got().size(), 1u);
    const QJsonObject sent = object(r.got()[0].body);
    EXPECT_EQ(sent["event"].toString(), "summary");
    EXPECT_EQ(sent["text"].toString(), text);
}

}  // namespace
}  // namespace pw
