/*
 * Keeps waiting messages in the table notify_outbox, one row per channel and message, so each
 * channel has a queue of its own in the order of the ids. A row is added, read as the first of its
 * channel, then deleted when done or given a later try. Reading marks nothing: outboxFirst gives
 * the same row again until outboxDone or outboxRetry changes it.
 */
#include "notify/notify_outbox.h"

#include "store/database.h"

#include <map>

namespace pw {

// A heldUntil above 0 marks the rows as held until then; 0 makes them due at once. No channels
// means nothing to write and no error.
Error outboxAdd(const QStringList& channels, const NotifyMessage& m, qint64 now, qint64 heldUntil) {
    std::vector<Database::Statement> rows;
    for (const QString& channel : channels)
        rows.push_back(
            {QStringLiteral("INSERT INTO `notify_outbox` (`channel`, `event`, `fork`, `kind`, "
                            "`title`, `text`, `full`, `time`, `host`, `created`, `next_try`, "
                            "`held`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
             {channel, m.event, m.fork, m.kind, m.title, m.text, m.full, m.time, m.host, now,
              heldUntil, qint64(heldUntil > 0 ? 1 : 0)}});
    if (rows.empty()) return {};
    return Database::instance().execAll(rows);
}

// A held row is passed over until its time, so later messages can overtake it. A row waiting for a
// retry is still returned, with nextTry in the future, which keeps the order; the caller must
// check nextTry. With no row the value keeps its defaults.
Result<OutboxRow> outboxFirst(const QString& channel, qint64 now) {
    Result<OutboxRow> out;
    out.error = Database::instance().exec(
        QStringLiteral("SELECT `id`, `event`, `fork`, `kind`, `title`, `text`, `full`, `time`, "
                       "`host`, `created`, `next_try`, `tries` FROM `notify_outbox` WHERE "
                       "`channel` = ? AND (`held` = 0 OR `next_try` <= ?) ORDER BY `id` LIMIT 1"),
        {channel, now}, [&](const SqlRow& r) {
            OutboxRow& row = out.value;
            row.id = r.integer(0);
            row.channel = channel;
            row.message.event = r.text(1);
            row.message.fork = r.text(2);
            row.message.kind = r.text(3);
            row.message.title = r.text(4);
            row.message.text = r.text(5);
            row.message.full = r.text(6);
            row.message.time = r.integer(7);
            row.message.host = r.text(8);
            row.created = r.integer(9);
            row.nextTry = r.integer(10);
            row.tries = int(r.integer(11));
        });
    return out;
}

Error outboxDone(qint64 id) {
    return Database::instance().exec(QStringLiteral("DELETE FROM `notify_outbox` WHERE `id` = ?"),
                                     {id});
}

// Clearing `held` makes the row block its channel's later ones while it waits.
Error outboxRetry(qint64 id, int tries, qint64 nextTry) {
    return Database::instance().exec(
        QStringLiteral(
            "UPDATE `notify_outbox` SET `tries` = ?, `next_try` = ?, `held` = 0 WHERE `id` = ?"),
        {qint64(tries), nextTry, id});
}

// Counts first, as the delete itself reports no number.
Result<qint64> outboxDropOlder(qint64 before) {
    auto [n, err] = Database::instance().queryInt(
        QStringLiteral("SELECT COUNT(*) FROM `notify_outbox` WHERE `created` < ?"), {before});
    if (err || n == 0) return {0, err};
    return {n, Database::instance().exec(
                   QStringLiteral("DELETE FROM `notify_outbox` WHERE `created` < ?"), {before})};
}

// A channel with nothing waiting has no entry in the map.
Result<std::map<QString, qint64>> outboxCounts() {
    Result<std::map<QString, qint64>> out;
    out.error = Database::instance().exec(
        QStringLiteral("SELECT `channel`, COUNT(*) FROM `notify_outbox` GROUP BY `channel`"), {},
        [&](const SqlRow& r) { out.value[r.text(0)] = r.integer(1); });
    return out;
}

}  // namespace pw
