/*
 * Keeps alerts in the `alert_list` table so that a later run can learn what was raised and what
 * still stands. Raising an alert inserts a row, ending it stamps `cleared` on that row, and both
 * reads go through one shared query. A row with `cleared` = 0 is standing, and the deletes leave
 * such rows alone whatever their age or number.
 */
#include "alerts/alert_store.h"

#include "store/database.h"
#include "store/harvester_cfg.h"

namespace pw {

namespace {

Result<std::vector<AlertChange>> select(const QString& where,
                                        std::initializer_list<SqlValue> args) {
    Result<std::vector<AlertChange>> out;
    out.error = Database::instance().exec(
        QStringLiteral(
            "SELECT `name`, `kind`, `raised`, `cleared`, `message`, `args` FROM `alert_list` "
            "WHERE ") +
            where + QStringLiteral(" ORDER BY `raised` DESC, `id` DESC"),
        args, [&](const SqlRow& row) {
            const qint64 kind = row.integer(1);
            if (kind < 1 || kind > kLastAlertKind) return;  // written by a later version
            AlertChange a;
            a.fork = row.text(0);
            a.kind = static_cast<AlertKind>(kind);
            a.at = row.integer(2);
            // `cleared` carries both facts: 0 means the alert still stands, another value is the
            // time it ended.
            a.raised = row.integer(3) == 0;
            a.endedAt = row.integer(3);
            a.message = row.text(4);
            a.args = getJsonStringArray(row.text(5));
            out.value.push_back(a);
        });
    return out;
}

}  // namespace

Error saveAlertRaised(const AlertChange& alert) {
    Database& db = Database::instance();
    if (Error err =
            db.exec(QStringLiteral("INSERT INTO `alert_list` (`name`, `kind`, `raised`, `message`, "
                                   "`args`) VALUES (?, ?, ?, ?, ?)"),
                    {alert.fork, qint64(alert.kind), alert.at, alert.message,
                     alert.args.isEmpty() ? QString() : toJsonStringArray(alert.args)}))
        return err;
    // Bounded while the program runs, not only at its start: the ended ones
    // past their time, and a harvester's oldest beyond kAlertRowsPerFork.
    if (Error err = pruneAlerts(alert.at)) return err;
    // OFFSET skips the harvester's 500 newest rows, so the inner query names the 501st: with ids 1
    // to 510 it gives 10, and the ended ones among 1 to 10 go. With 500 rows or fewer it gives
    // NULL, the comparison is not true and nothing is deleted.
    return db.exec(
        QStringLiteral("DELETE FROM `alert_list` WHERE `name` = ? AND `cleared` != 0 AND `id` <= "
                       "(SELECT `id` FROM `alert_list` WHERE `name` = ? ORDER BY `id` DESC "
                       "LIMIT 1 OFFSET ?)"),
        {alert.fork, alert.fork, kAlertRowsPerFork});
}

Error saveAlertCleared(const AlertChange& alert) {
    // The time is held at 1 or more, because an end stored as 0 would read as still standing. The
    // condition on `cleared` keeps the end times of earlier alerts of the same kind.
    return Database::instance().exec(
        QStringLiteral("UPDATE `alert_list` SET `cleared` = ? WHERE `name` = ? AND `kind` = ? "
                       "AND `cleared` = 0"),
        {std::max<qint64>(alert.at, 1), alert.fork, qint64(alert.kind)});
}

Result<std::vector<AlertChange>> standingAlerts() {
    return select(QStringLiteral("`cleared` = 0"), {});
}

Result<std::vector<AlertChange>> alertsSince(qint64 since) {
    return select(QStringLiteral("`raised` >= ?"), {since});
}

Error pruneAlerts(qint64 now) {
    return Database::instance().exec(
        QStringLiteral("DELETE FROM `alert_list` WHERE `raised` < ? AND `cleared` != 0"),
        {now - kAlertKeepSeconds});
}

}  // namespace pw
