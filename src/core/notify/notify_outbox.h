#pragma once

#include "common/error.h"
#include "notify/notify_channel.h"

#include <QString>

#include <vector>

namespace pw {

// The messages waiting for a channel, kept in the store until the channel
// took them: a restart loses none, and each channel gets them in order.
struct OutboxRow {
    qint64 id = 0;
    QString channel;
    NotifyMessage message;
    qint64 created = 0;
    qint64 nextTry = 0;
    int tries = 0;
};

// Adds `message` for each of `channels`; `heldUntil` (quiet hours) keeps
// it back until then, while later messages may pass it.
Error outboxAdd(const QStringList& channels, const NotifyMessage& message, qint64 now,
                qint64 heldUntil = 0);
// The oldest row of `channel` that is not held at `now` (id 0: none). A row
// waiting for its retry is returned too: the ones behind it wait for it.
Result<OutboxRow> outboxFirst(const QString& channel, qint64 now);
Error outboxDone(qint64 id);
Error outboxRetry(qint64 id, int tries, qint64 nextTry);
// Rows older than `before` (dropped undelivered): removed, their count returned.
Result<qint64> outboxDropOlder(qint64 before);
// Rows waiting, per channel.
Result<std::map<QString, qint64>> outboxCounts();

}  // namespace pw
