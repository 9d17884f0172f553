#pragma once

#include "common/error.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace pw {

// One message for the farmer's channels.
struct NotifyMessage {
    QString event;  // "raised", "ended", "summary", "proof", "test"
    QString fork;   // empty for a farm-wide message
    QString kind;   // the alert kind's name ("farmer_lost"), when it is an alert
    QString title;  // a short line (a notification's title, a mail's subject)
    QString text;   // the message, in the user's language
    QString full;   // a longer form where the channel has room (a mail's body); empty: text
    qint64 time = 0;
    QString host;
};

// One channel of the setting "notifyChannels" (a JSON list of objects).
struct NotifyChannel {
    QString kind;  // webhook, ntfy, gotify, telegram, discord, slack, pushover, email, script
    QString name;  // "name", else the kind and its place in the list
    QJsonObject config;
    QStringList events;  // wanted events; default raised, ended, summary, proof
    bool wants(const QString& event) const;
    // Secrets as given (inline or read from their "…File"), never logged:
    // texts are cleaned of them before they are shown.
    QStringList secrets;
    QString redact(QString text) const;
};

// The channels of the setting's text; an error (in the user's words) names
// the first entry that cannot be used, and no channel is taken from a list
// that has one.
Result<std::vector<NotifyChannel>> parseNotifyChannels(const QString& json);

// The message "Send test" and `notify test` send, from `host`, now.
NotifyMessage notifyTestMessage(const QString& host);

// The channel kinds known.
const QStringList& notifyChannelKinds();

// Sends one message on one channel, waiting for its answer (up to the
// channel's time limit): an error when it was not taken. `answer` gets what
// the server (or script) said, cleaned of secrets.
Error deliverNotification(const NotifyChannel& channel, const NotifyMessage& message,
                          QString* answer = nullptr);

}  // namespace pw
