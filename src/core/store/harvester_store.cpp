/*
 * Reads and writes the harvester list and the statistics rows, keeping the list in step with the
 * fork catalogue. The list call loads the stored rows, matches them against the catalogue, then
 * deletes what is left over and inserts what was missing. Statistics saves pass through one
 * builder that checks column names and chooses between an upsert and a plain update, using a
 * mutex-guarded cache of row counts shared by the process. Single and batch saves differ only in
 * how they run the built statements. Clearing keeps the rows in place, so cached counts stay valid
 * across it.
 */
#include "store/harvester_store.h"

#include "catalog/fork_catalog.h"
#include "store/database.h"
#include "store/harvester_history.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace pw {

namespace {

// Statistics columns of harvester_total (besides `id` and `name`), in table order.
constexpr const char* kTotalColumns[] = {
    "plots",
    "plots_err",
    "plots_size",
    "proofs",
    "proofs_sum",
    "eligible",
    "eligible_sum",
    "harvests_count",
    "eligible_count",
    "timestamp",
    "harvests_time",
    "eligible_time",
    "harvests_time_sum",
    "eligible_time_sum",
    "utime",
    "proofs_dropped",
    "log_file",
    "log_offset",
    "log_check",
    "line_stamp",
    "lost_since",
};

// Tells HarvesterTotalClear which columns are reset to '' instead of 0. A new text column in
// kTotalColumns has to be named here too.
bool isTextColumn(const char* c) {
    return QLatin1String(c) == QLatin1String("log_file") ||
           QLatin1String(c) == QLatin1String("log_check");
}

// The comparison is exact and case-sensitive. `id` is not in kTotalColumns, so it is refused here
// as well.
bool isTotalColumn(const QString& name) {
    if (name == QLatin1String("name")) return true;
    for (const char* c : kTotalColumns)
        if (name == QLatin1String(c)) return true;
    return false;
}

// Existence cache: rows last counted per fork name.
std::mutex& cacheMutex() {
    // A function-local static is built on first use, and C++ makes that first use thread-safe, so
    // no start-up order matters.
    static std::mutex m;
    return m;
}
std::map<QString, qint64>& existenceCache() {
    static std::map<QString, qint64> cache;
    return cache;
}

// A dropped fork's client folder may go only when its name is a plain folder
// name and the folder really lies inside blockchain/: the name comes from a
// database row, which must not be able to point anywhere else.
void removeDroppedForkFolder(const QString& name) {
    // A colon is refused along with the slashes because on Windows it can introduce a drive, as in
    // "d:x".
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QChar('/')) || name.contains(QChar('\\')) || name.contains(QChar(':')))
        return;
    const QString blockchain = baseDirectory() + QStringLiteral("blockchain");
    const QString folder = blockchain + QDir::separator() + name;
    const QFileInfo info(folder);
    // A symbolic link is left alone: its target may lie elsewhere, and only a real directory is to
    // be emptied.
    if (!info.exists() || !info.isDir() || info.isSymLink()) return;
    // Canonical paths have links and ".." resolved and use '/' on all platforms, which is why the
    // checks below test for '/' and not QDir::separator(). The result is empty when the path does
    // not exist.
    const QString root = QFileInfo(blockchain).canonicalFilePath();
    const QString target = info.canonicalFilePath();
    // The added '/' keeps a sibling from matching: with root "/h/blockchain", "/h/blockchain2/x"
    // fails, while "/h/blockchain/x" leaves "x". A further '/' in the remainder would mean a
    // deeper folder, which is refused too.
    if (root.isEmpty() || !target.startsWith(root + QLatin1Char('/')) ||
        target.mid(root.size() + 1).contains(QLatin1Char('/')))
        return;
    QDir(target).removeRecursively();
}

// Repeats `one` n times with commas between: 3 and "?" give "?, ?, ?", and 2 and "(?, ?, ?)" give
// the value groups for two rows. Zero gives an empty string, so callers building a list check for
// emptiness first.
QString placeholders(qsizetype n, const QString& one) {
    QStringList parts;
    for (qsizetype i = 0; i < n; ++i)
        parts.append(one);
    return parts.join(QStringLiteral(", "));
}

}  // namespace

Result<HarvesterList> HarvesterListGet() {
    Database& db = Database::instance();
    std::map<QString, HarvesterItemPtr> stored;
    Error err =
        db.exec(QStringLiteral(
                    "SELECT `name`, `checked`, `ip`, `port`, `sort`, `ext` FROM `harvester_list` "
                    "ORDER BY `sort` ASC"),
                {}, [&](const SqlRow& row) {
                    auto item = std::make_shared<HarvesterItem>();
                    item->Name = row.text(0);
                    item->Checked = row.integer(1) != 0;
                    item->IP = row.text(2);
                    item->Port = row.integer(3);
                    item->Sort = row.integer(4);
                    item->Ext = row.text(5);
                    // Keyed by name for the catalogue lookup below, which loses the order of the
                    // query; the list is sorted again at the end.
                    stored[item->Name] = item;
                });
    // Going on with an empty map after a failed read would make every catalogue fork look new.
    if (err) return {HarvesterList(), err};

    HarvesterList list;
    std::vector<SqlValue> newRows;
    for (const ForkInfo& fork : forkCatalog()) {
        HarvesterItemPtr item;
        if (auto it = stored.find(fork.name); it != stored.end()) {
            item = it->second;
            // Matched rows leave the map, so after the loop it holds just the forks that the
            // catalogue no longer has.
            stored.erase(it);
        } else {
            item = std::make_shared<HarvesterItem>();
            item->Name = fork.name;
            item->Checked = true;
            item->Sort = fork.sort;
            item->Port = fork.port;
            // Three values per fork in one flat list, in the column order of the INSERT below. Its
            // group count is the size divided by 3, so both places must change together if a
            // column is added.
            newRows.insert(newRows.end(), {fork.name, fork.port, fork.sort});
        }
        item->applyCatalog(fork);
        list.append(item);
    }

    Error result;
    if (!stored.empty()) {
        std::vector<SqlValue> names;
        for (const auto& [name, item] : stored) {
            // The folder goes before the row, and its outcome is not checked: the row is deleted
            // even if the folder was skipped or only partly removed.
            removeDroppedForkFolder(name);
            names.emplace_back(name);
        }
        result = db.exec(
            QStringLiteral("DELETE FROM `harvester_list` WHERE `name` IN (%1)")
                .arg(placeholders(static_cast<qsizetype>(names.size()), QStringLiteral("?"))),
            names);
    }
    // Skipped when the delete failed, so that its error is the one returned. The forks still have
    // no row then, and the next call tries to insert them again.
    if (!result && !newRows.empty()) {
        result = db.exec(
            QStringLiteral("INSERT INTO `harvester_list` (`name`, `port`, `sort`) VALUES %1")
                .arg(placeholders(static_cast<qsizetype>(newRows.size() / 3),
                                  QStringLiteral("(?, ?, ?)"))),
            newRows);
    }
    list.sort();
    return {list, result};
}

HarvesterTotal HarvesterTotalOne(const QString& name) {
    HarvesterTotal t;
    Error err = Database::instance().exec(
        QStringLiteral(
            "SELECT `id`, `name`, `plots`, `plots_err`, `plots_size`, `eligible`, `proofs`, "
            "`proofs_sum`, `eligible_sum`, `harvests_count`, `eligible_count`, `harvests_time`, "
            "`eligible_time`, `harvests_time_sum`, `eligible_time_sum`, `timestamp`, `utime`, "
            "`proofs_dropped`, `log_file`, `log_offset`, `log_check`, `line_stamp`, `lost_since` "
            "FROM `harvester_total` WHERE `name` = ? LIMIT 1"),
        {name}, [&](const SqlRow& r) {
            // Fields are read by position in the SELECT above, which differs from the order of
            // kTotalColumns: index 5 is `eligible` and 6 is `proofs`. Inserting a column in the
            // middle shifts all later indexes.
            t.Id = r.integer(0);
            t.Name = r.text(1);
            t.Plots = r.integer(2);
            t.PlotsErr = r.integer(3);
            t.PlotsSize = r.real(4);
            t.Eligible = r.integer(5);
            t.Proofs = r.integer(6);
            t.ProofsSum = r.integer(7);
            t.EligibleSum = r.integer(8);
            t.HarvestsCount = r.integer(9);
            t.EligibleCount = r.integer(10);
            t.HarvestsTime = r.real(11);
            t.EligibleTime = r.real(12);
            t.HarvestsTimeSum = r.real(13);
            t.EligibleTimeSum = r.real(14);
            t.Timestamp = r.integer(15);
            t.UTime = r.integer(16);
            t.ProofsDropped = r.integer(17);
            t.LogFile = r.text(18);
            t.LogOffset = r.integer(19);
            t.LogCheck = r.text(20);
            t.LineStamp = r.integer(21);
            t.LostSince = r.integer(22);
        });
    // A failed read is only printed; the caller cannot tell it from a harvester without a row.
    if (err) std::printf("%s\n", err.text().toLocal8Bit().constData());
    return t;
}

namespace {

// The statement that saves `columns` (see HarvesterTotalSave); an empty one
// when there is nothing to write.
Result<Database::Statement> totalSaveStatement(const QVariantMap& columns) {
    const QString name = columns.value(QStringLiteral("name")).toString();
    if (name.isEmpty()) return {{}, Error(QStringLiteral("harvester_total: no name given"))};
    // Column names cannot be bound, so only the table's own names are accepted.
    for (auto it = columns.begin(); it != columns.end(); ++it)
        if (!isTotalColumn(it.key()) || it.key() == QLatin1String("id"))
            return {{}, Error(QStringLiteral("harvester_total: unknown column %1").arg(it.key()))};

    Database& db = Database::instance();
    qint64 count = 0;
    {
        // The lock covers the map lookup alone and is released before the query, so two saves may
        // both see 0. The upsert below copes with that.
        std::lock_guard lock(cacheMutex());
        auto it = existenceCache().find(name);
        if (it != existenceCache().end()) count = it->second;
    }
    // A cached 0 counts as unknown and is queried again. The first save therefore leaves 0 in the
    // cache, the second finds the row and stores 1, and later saves skip the query.
    if (count == 0) {
        auto [counted, err] = db.queryInt(
            QStringLiteral("SELECT COUNT(*) FROM `harvester_total` WHERE `name` = ?"), {name});
        if (err) return {{}, err};
        count = counted;
        std::lock_guard lock(cacheMutex());
        existenceCache()[name] = count;
    }

    QStringList names;
    std::vector<SqlValue> values;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
        if (it.key() == QLatin1String("name")) continue;
        names.append(it.key());
        // QVariantMap iterates in key order, and names and values grow together, so each value
        // stays aligned with its column.
        values.push_back(toSqlValue(it.value()));
    }
    if (count == 0) {
        // An upsert, so that a row inserted meanwhile by another save of the
        // same harvester is updated instead of failing on the unique name.
        QStringList cols{QStringLiteral("`name`")};
        QStringList updates;
        for (const QString& n : names) {
            cols.append(QLatin1Char('`') + n + QLatin1Char('`'));
            updates.append(QStringLiteral("`%1` = excluded.`%1`").arg(n));
        }
        // `name` is the first column of the INSERT, so its value goes in front. With plots=5 and
        // utime=9 the parameters are name, 5, 9; the conflict part reuses them through `excluded`
        // and binds nothing more.
        values.insert(values.begin(), name);
        QString sql = QStringLiteral("INSERT INTO `harvester_total` (%1) VALUES (%2)")
                          .arg(cols.join(QStringLiteral(", ")),
                               placeholders(cols.size(), QStringLiteral("?")));
        sql += updates.isEmpty() ? QStringLiteral(" ON CONFLICT(`name`) DO NOTHING")
                                 : QStringLiteral(" ON CONFLICT(`name`) DO UPDATE SET ") +
                                       updates.join(QStringLiteral(", "));
        return {{sql, std::move(values)}, {}};
    }
    // Only the name was given and the row exists: an empty statement without an error, which the
    // callers take as success.
    if (names.isEmpty()) return {};
    QStringList sets;
    for (const QString& n : names)
        sets.append(QStringLiteral("`%1` = ?").arg(n));
    // In the UPDATE the name is bound last, for the WHERE clause: 5, 9, name in the same example.
    values.emplace_back(name);
    return {{QStringLiteral("UPDATE `harvester_total` SET %1 WHERE `name` = ?")
                 .arg(sets.join(QStringLiteral(", "))),
             std::move(values)},
            {}};
}

}  // namespace

Error HarvesterTotalSave(const QVariantMap& columns) {
    auto [statement, err] = totalSaveStatement(columns);
    if (err || statement.sql.isEmpty()) return err;
    return Database::instance().exec(statement.sql, statement.params);
}

Error HarvesterTotalSaveAll(const std::vector<QVariantMap>& rows,
                            const Database::StatementSource& more, Error* moreErr) {
    std::vector<Database::Statement> statements;
    // All statements are built before the transaction starts, so a bad column in any row returns
    // with nothing written and `more` not run.
    for (const QVariantMap& columns : rows) {
        auto [statement, err] = totalSaveStatement(columns);
        if (err) return err;
        if (!statement.sql.isEmpty()) statements.push_back(std::move(statement));
    }
    return Database::instance().execAll(statements, more, moreErr);
}

Error HarvesterTotalClear(const std::optional<QString>& name) {
    QStringList sets;
    for (const char* c : kTotalColumns)
        if (QLatin1String(c) != QLatin1String("utime"))
            sets.append((isTextColumn(c) ? QStringLiteral("`%1` = ''") : QStringLiteral("`%1` = 0"))
                            .arg(QLatin1String(c)));
    // The only placeholder in the SET list, since the other columns are reset by literals. That is
    // why `now` is bound first and the name, if given, second.
    sets.append(QStringLiteral("`utime` = ?"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString head =
        QStringLiteral("UPDATE `harvester_total` SET ") + sets.join(QStringLiteral(", "));
    // The history goes with the figures, in the same transaction.
    std::vector<Database::Statement> statements;
    if (name)
        statements.push_back({head + QStringLiteral(" WHERE `name` = ?"), {now, *name}});
    else
        statements.push_back({head + QStringLiteral(" WHERE `id` > 0"), {now}});
    statements.push_back(historyClearStatement(name));
    return Database::instance().execAll(statements);
}

// Needed when rows vanish or the database is replaced under a running process: a remembered count
// above 0 would choose an UPDATE that matches no row and writes nothing.
void resetHarvesterTotalCache() {
    std::lock_guard lock(cacheMutex());
    existenceCache().clear();
}

}  // namespace pw
