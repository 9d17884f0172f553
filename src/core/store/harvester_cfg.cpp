/*
 * Opens the farm's SQLite store, brings its tables up to date and keeps the settings read from it
 * in one process-wide instance. OpenStore drives a start: Init prepares and opens the file and
 * calls createSchema, then InitHarvesterCfg reads the rows and publishes them through
 * updateHarvesterCfg. When either fails, the schema and settings steps run again on an in-memory
 * copy, a fresh file or an empty memory store. The settings and the fallback notice share one
 * mutex and are handed out as copies. The Set functions write rows only; the running instance
 * changes through a separate updateHarvesterCfg call.
 */
#include "store/harvester_cfg.h"

#include <QDir>

#include "common/paths.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/error_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "i18n/lang.h"

#include <charconv>
#include <map>
#include <shared_mutex>

namespace pw {

namespace {

// Guards both cfgInstance and fallbackSlot. It is not recursive, so code that holds it must not
// call harvesterCfg, updateHarvesterCfg or storeFallback. As a function-local static it is made on
// first use, whichever thread comes first.
std::shared_mutex& cfgMutex() {
    static std::shared_mutex m;
    return m;
}

// Hands out a bare reference, so the caller must hold cfgMutex for as long as it uses it: shared
// to read, exclusive to change.
HarvesterCfg& cfgInstance() {
    static HarvesterCfg cfg;
    return cfg;
}

// Tables and indexes, created in this order; an existing file is used as it is.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS `harvester_config` ("
    "`key` TEXT NOT NULL, "
    "`val` TEXT NOT NULL DEFAULT '', "
    "`note` TEXT NOT NULL DEFAULT '')",
    "CREATE UNIQUE INDEX IF NOT EXISTS `ux-harvester_config.key` ON `harvester_config` (`key` ASC)",
    "CREATE TABLE IF NOT EXISTS `harvester_list` ("
    "`name` TEXT NOT NULL, "
    "`checked` INTEGER NOT NULL DEFAULT 1, "
    "`ip` TEXT NOT NULL DEFAULT '', "
    "`port` INTEGER NOT NULL, "
    "`sort` INTEGER NOT NULL DEFAULT 10, "
    "`ext` TEXT NOT NULL DEFAULT '')",
    "CREATE UNIQUE INDEX IF NOT EXISTS `ux-harvester_list.name` ON `harvester_list` (`name` ASC)",
    "CREATE TABLE IF NOT EXISTS `harvester_total` ("
    "`id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`name` TEXT NOT NULL, "
    "`plots` INTEGER NOT NULL DEFAULT 0, "
    "`plots_err` INTEGER NOT NULL DEFAULT 0, "
    "`plots_size` REAL NOT NULL DEFAULT 0, "
    "`proofs` INTEGER NOT NULL DEFAULT 0, "
    "`proofs_sum` INTEGER NOT NULL DEFAULT 0, "
    "`eligible` INTEGER NOT NULL DEFAULT 0, "
    "`eligible_sum` INTEGER NOT NULL DEFAULT 0, "
    "`harvests_count` INTEGER NOT NULL DEFAULT 0, "
    "`eligible_count` INTEGER NOT NULL DEFAULT 0, "
    "`timestamp` INTEGER NOT NULL DEFAULT 0, "
    "`harvests_time` REAL NOT NULL DEFAULT 0, "
    "`eligible_time` REAL NOT NULL DEFAULT 0, "
    "`harvests_time_sum` REAL NOT NULL DEFAULT 0, "
    "`eligible_time_sum` REAL NOT NULL DEFAULT 0, "
    "`utime` INTEGER NOT NULL DEFAULT 0, "
    "`proofs_dropped` INTEGER NOT NULL DEFAULT 0, "
    "`log_file` TEXT NOT NULL DEFAULT '', "
    "`log_offset` INTEGER NOT NULL DEFAULT 0, "
    "`log_check` TEXT NOT NULL DEFAULT '', "
    "`line_stamp` INTEGER NOT NULL DEFAULT 0, "
    "`lost_since` INTEGER NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS `ux-harvester_total.name` ON `harvester_total` (`name` ASC)",
    "CREATE TABLE IF NOT EXISTS `alert_list` ("
    "`id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`name` TEXT NOT NULL, "
    "`kind` INTEGER NOT NULL, "
    "`raised` INTEGER NOT NULL, "
    "`cleared` INTEGER NOT NULL DEFAULT 0, "
    "`message` TEXT NOT NULL DEFAULT '', "
    "`args` TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS `ix-alert_list.raised` ON `alert_list` (`raised` ASC)",
    // Messages for the farmer's channels, until each channel took them.
    "CREATE TABLE IF NOT EXISTS `notify_outbox` ("
    "`id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`channel` TEXT NOT NULL, "
    "`event` TEXT NOT NULL, "
    "`fork` TEXT NOT NULL DEFAULT '', "
    "`kind` TEXT NOT NULL DEFAULT '', "
    "`title` TEXT NOT NULL DEFAULT '', "
    "`text` TEXT NOT NULL DEFAULT '', "
    "`full` TEXT NOT NULL DEFAULT '', "
    "`time` INTEGER NOT NULL DEFAULT 0, "
    "`host` TEXT NOT NULL DEFAULT '', "
    "`created` INTEGER NOT NULL DEFAULT 0, "
    "`next_try` INTEGER NOT NULL DEFAULT 0, "
    "`tries` INTEGER NOT NULL DEFAULT 0, "
    "`held` INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS `ix-notify_outbox.channel` ON `notify_outbox` (`channel`, `id`)",
    // Ten-minute figures per harvester, read by name and time: keyed so, with
    // no row id, which keeps 90 days of 76 harvesters small.
    "CREATE TABLE IF NOT EXISTS `harvester_history` ("
    "`name` TEXT NOT NULL, "
    "`start` INTEGER NOT NULL, "
    "`challenges` INTEGER NOT NULL DEFAULT 0, "
    "`eligible` INTEGER NOT NULL DEFAULT 0, "
    "`proofs` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_sum_us` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_max_us` INTEGER NOT NULL DEFAULT 0, "
    "`plots` INTEGER NOT NULL DEFAULT -1, "
    "`plots_size` REAL NOT NULL DEFAULT -1, "
    "`farmer_lost` INTEGER NOT NULL DEFAULT 0, "
    "`not_running` INTEGER NOT NULL DEFAULT 0, "
    "`proofs_dropped` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c0` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c1` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c2` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c3` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c4` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c5` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c6` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c7` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c8` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c9` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c10` INTEGER NOT NULL DEFAULT 0, "
    "`lookup_c11` INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (`name`, `start`)) WITHOUT ROWID",
};

// Columns added to tables of earlier versions: table, column, its definition.
constexpr const char* kAddedColumns[][3] = {
    {"alert_list", "args", "TEXT NOT NULL DEFAULT ''"},
    {"harvester_total", "proofs_dropped", "INTEGER NOT NULL DEFAULT 0"},
    {"harvester_total", "log_file", "TEXT NOT NULL DEFAULT ''"},
    {"harvester_total", "log_offset", "INTEGER NOT NULL DEFAULT 0"},
    {"harvester_total", "log_check", "TEXT NOT NULL DEFAULT ''"},
    {"harvester_total", "line_stamp", "INTEGER NOT NULL DEFAULT 0"},
    {"harvester_total", "lost_since", "INTEGER NOT NULL DEFAULT 0"},
    {"harvester_history", "not_running", "INTEGER NOT NULL DEFAULT 0"},
    {"harvester_history", "proofs_dropped", "INTEGER NOT NULL DEFAULT 0"},
};

}  // namespace

// The copy is made before the lock is released, so a caller gets one consistent set of values that
// later updates do not touch.
HarvesterCfg harvesterCfg() {
    std::shared_lock lock(cfgMutex());
    return cfgInstance();
}

// The callback runs with the exclusive lock held: it must be short and must not read the settings
// through harvesterCfg, which would wait on the same mutex. The data directory is set under that
// lock too, so two updates cannot leave it at the path of the one that finished first.
void updateHarvesterCfg(const std::function<void(HarvesterCfg&)>& change) {
    std::unique_lock lock(cfgMutex());
    change(cfgInstance());
    setDataDirectory(cfgInstance().DataPath);  // what every fork path is made from
}

// Prepares the file before SQLite sees it: folder, access rights, then open and schema. It can be
// called again after a failure, as OpenStore does once the damaged file is out of the way, because
// each step accepts what is already there.
Error Init() {
    const QString path = FilePath(QStringLiteral("harvester.db"), {QStringLiteral("config")});
    if (!QFileInfo::exists(path)) {
        if (Error err = MkdirAll(path)) return err;
    }
    // The store holds the archive password: the folder and the database
    // (SQLite gives its journal files the database's mode) are the user's only.
    platform::restrictToOwner(QFileInfo(path).absolutePath());
    // An empty file is made here so that its rights can be narrowed before any content is written;
    // SQLite takes a file of zero length as a new database. The QFile closes at the end of this
    // block, before the database opens the path.
    if (!QFileInfo::exists(path)) {
        QFile created(path);
        if (!created.open(QIODevice::WriteOnly))
            return Error(shownPath(path) + QStringLiteral(": ") + created.errorString());
    }
    // Journal files left by an earlier run already have a mode of their own, so they are narrowed
    // as well; on a first run neither exists and both are skipped.
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        if (QFileInfo::exists(file)) platform::restrictToOwner(file);
    if (Error err = Database::instance().open(path)) {
        const Error named(path + QStringLiteral(": ") + err.text());  // which file, for the user
        Debug().write(named.text());
        return named;
    }
    return createSchema();
}

namespace {

// Read and written under cfgMutex, like the settings; an empty text means that no fallback is in
// use.
StoreFallback& fallbackSlot() {
    static StoreFallback fallback;
    return fallback;
}

// Moves a store file and its journal files aside, under a name with the
// time; the new name, or empty when the file could not be moved.
QString moveAside(const QString& path) {
    const QString stamp = path + QStringLiteral(".damaged-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Never over an earlier one: a second damage within the second gets a number.
    QString moved = stamp;
    // Tries the plain stamp, then "-2", "-3" and so on up to "-99". Should all of them be taken,
    // the rename below fails, since QFile::rename does not overwrite, and the caller gets the
    // empty name.
    for (int n = 2; QFileInfo::exists(moved) && n < 100; ++n)
        moved = stamp + QChar('-') + QString::number(n);
    if (!QFile::rename(path, moved)) return {};
    // SQLite finds its journals by the database's name plus a suffix. They go along under the new
    // name, so that the old store keeps its last writes and the new store does not meet a journal
    // that belongs to another file.
    for (const char* journal : {"-wal", "-shm"})
        if (QFileInfo::exists(path + QLatin1String(journal)))
            QFile::rename(path + QLatin1String(journal), moved + QLatin1String(journal));
    return moved;
}

}  // namespace

StoreFallback storeFallback() {
    std::shared_lock lock(cfgMutex());
    return fallbackSlot();
}

// Tries four ways in turn: the file as it is, a memory copy of it, a new file in its place, an
// empty memory store. An empty Error means that one of them worked, not that the disk store did;
// storeFallback tells the difference. The first failure stays in err throughout, because it is the
// cause to be shown and, if nothing works, returned.
Error OpenStore() {
    {
        // Clears the notice of an earlier call. The braces release the lock before Init and
        // InitHarvesterCfg, the latter of which takes the same mutex in updateHarvesterCfg.
        std::unique_lock lock(cfgMutex());
        fallbackSlot() = {};
    }
    Error err = Init();
    if (!err) err = InitHarvesterCfg();
    if (!err) return {};
    const QString path = FilePath(QStringLiteral("harvester.db"), {QStringLiteral("config")});
    Debug().write(path + QStringLiteral(": ") + err.text());
    // Records how the farm goes on, in the log and for storeFallback. The arguments fill the
    // message in order: path, cause, and the new name where there is one; a missing third one
    // becomes an empty string through value(2).
    auto fallBack = [&](const char* key, QStringList args, bool defaults) {
        StoreFallback f;
        for (QString& a : args)
            a = QDir::toNativeSeparators(a);
        f.text = IdResF(QString::fromLatin1(key), {args.value(0), args.value(1), args.value(2)});
        f.defaults = defaults;
        Debug().write(f.text);
        // Changes only the running instance: the autoRun row written by InitHarvesterCfg stays 0.
        // It must come after InitHarvesterCfg, which replaces the whole instance.
        if (defaults) {
            // The farm's own settings are gone: it starts what it finds
            // installed, as after the farmer's own start.
            updateHarvesterCfg([](HarvesterCfg& c) { c.AutoRun = true; });
        }
        // Taken only now, since updateHarvesterCfg above locks the same mutex and would never
        // return if it were already held here.
        std::unique_lock lock(cfgMutex());
        fallbackSlot() = f;
    };
    // Readable, not writable (a full disk, a read-only file system): its
    // settings and figures, kept in memory.
    if (QFileInfo(path).isFile() && !Database::instance().openInMemory(path) && !createSchema() &&
        !InitHarvesterCfg()) {
        fallBack("store.inMemory", {path, err.text()}, false);
        return {};
    }
    // Damaged: moved aside (never deleted), and a new store in its place.
    QString moved;
    // With no file there is nothing to move, and the empty name leads straight on to the memory
    // store. It stays empty too when the rename fails, so Init is not run again on the same
    // damaged file.
    if (QFileInfo::exists(path)) moved = moveAside(path);
    if (!moved.isEmpty()) {
        Error again = Init();
        if (!again) again = InitHarvesterCfg();
        if (!again) {
            fallBack("store.movedAside", {path, err.text(), moved}, true);
            return {};
        }
    }
    // Nothing on disk works: an empty store in memory.
    if (Database::instance().openInMemory() || createSchema() || InitHarvesterCfg()) {
        Database::instance().close();
        return err;
    }
    // Two messages for the same outcome: the second also tells the farmer where the damaged file
    // went.
    fallBack(moved.isEmpty() ? "store.memoryOnly" : "store.movedAsideMemory",
             {path, err.text(), moved}, true);
    return {};
}

// Can be run on a new, a current or an older store: the first loop makes what is missing, the
// second adds columns to tables that were already there, which CREATE TABLE IF NOT EXISTS leaves
// unchanged. A column added to kSchema therefore needs an entry in kAddedColumns as well, or older
// stores will lack it.
Error createSchema() {
    Database& db = Database::instance();
    for (const char* statement : kSchema) {
        if (Error err = db.exec(QString::fromLatin1(statement))) return err;
    }
    for (const auto& [table, column, definition] : kAddedColumns) {
        bool present = false;
        if (Error err = db.exec(QStringLiteral("PRAGMA table_info(`%1`)").arg(QLatin1String(table)),
                                {}, [&](const SqlRow& row) {
                                    // Field 1 of a table_info row is the column's name. The flag
                                    // is kept once set, as the callback runs for each column of
                                    // the table.
                                    present = present || row.text(1) == QLatin1String(column);
                                }))
            return err;
        if (present) continue;
        // SQLite adds a NOT NULL column only with a default that is not null, which is why the
        // definitions carry one; existing rows then read as that default.
        if (Error err = db.exec(
                QStringLiteral("ALTER TABLE `%1` ADD COLUMN `%2` %3")
                    .arg(QLatin1String(table), QLatin1String(column), QLatin1String(definition))))
            return err;
    }
    return {};
}

// All or nothing: ["a","b"] gives two entries, while ["a",1], an object or broken JSON gives an
// empty list, the same as no list at all.
QStringList getJsonStringArray(const QString& text) {
    QStringList list;
    if (text.isEmpty()) return list;
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isArray()) return list;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isString()) return {};  // not a list of text
        list.append(v.toString());
    }
    return list;
}

QString toJsonStringArray(const QStringList& list) {
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

// Falls back to kDefaultHttpPort for anything but a whole number other than zero: "8080" and
// "+8080" give 8080, while "", "0", "80x", " 80" and a number too large for 64 bits give 88. The
// upper limit of a port is not checked here.
qint64 parseHttpPort(const QString& text) {
    // Base-10 signed 64-bit, nothing else around it.
    QByteArray bytes = text.toLatin1();
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over by hand.
    if (first != last && *first == '+') ++first;
    qint64 value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // The test of ptr against last refuses text after the digits, which from_chars alone would
    // accept: "80x" parses as 80 and stops at the x.
    if (bytes.isEmpty() || ec != std::errc() || ptr != last || value == 0) return kDefaultHttpPort;
    return value;
}

// Only empty text and "0" are off; other text, even "false" or "00", is on. A key without a row
// therefore reads as off.
bool parseFlag(const QString& text) {
    return !(text.isEmpty() || text == QLatin1String("0"));
}

// Reads all rows first and publishes one complete instance at the end, so readers never see a mix
// of old and new settings. The returned error is that of the read or of the first-run insert.
Error InitHarvesterCfg() {
    std::map<QString, QString> values;
    Error readErr =
        Database::instance().exec(QStringLiteral("SELECT `key`, `val` FROM `harvester_config`"), {},
                                  [&](const SqlRow& row) { values[row.text(0)] = row.text(1); });

    // A file that cannot be read is reported as it is; writing first-run
    // defaults into it would only hide the fault behind another.
    if (readErr) return readErr;
    Error result;
    // Only a table without rows counts as a first run. When some keys are there and others are
    // not, the missing ones get their defaults below in memory and are not written back.
    if (values.empty()) {
        values.clear();
        const QString home = platform::defaultDataDirectory();
        result = Database::instance().exec(
            QStringLiteral("INSERT INTO `harvester_config` (`key`, `val`) VALUES "
                           "(?, ?), (?, ?), (?, ?), (?, ?), (?, ?), (?, ?)"),
            {QStringLiteral("plotPath"), QStringLiteral("[]"), QStringLiteral("layout"),
             QString::fromLatin1(kDefaultLayout), QStringLiteral("dataPath"), home,
             QStringLiteral("httpPort"), kDefaultHttpPort, QStringLiteral("autoUpdate"), qint64(0),
             QStringLiteral("autoRun"), qint64(0)});
    }

    // After a first-run insert the map is still empty, so each key reads as empty and the
    // fallbacks below produce the same values that were just written.
    auto get = [&](const char* key) {
        const auto it = values.find(QString::fromLatin1(key));
        return it == values.end() ? QString() : it->second;
    };
    HarvesterCfg cfg;
    cfg.DataPath = get("dataPath");
    // A relative path would depend on the working directory, so it is replaced just like an empty
    // one.
    if (cfg.DataPath.isEmpty() || !QDir::isAbsolutePath(cfg.DataPath))
        cfg.DataPath = platform::defaultDataDirectory();
    cfg.AutoUpdate = parseFlag(get("autoUpdate"));
    cfg.AutoRun = parseFlag(get("autoRun"));
    cfg.PlotPath = getJsonStringArray(get("plotPath"));
    cfg.Layout = get("layout");
    if (cfg.Layout.isEmpty()) cfg.Layout = QString::fromLatin1(kDefaultLayout);
    cfg.HttpPort = parseHttpPort(get("httpPort"));
    cfg.ArchivePassword = get("archivePassword");
    if (cfg.ArchivePassword.isEmpty())
        cfg.ArchivePassword = QString::fromLatin1(kDefaultArchivePassword);
    // Reached even when the first-run insert failed: the program then has usable defaults while
    // the caller still gets the error.
    updateHarvesterCfg([&](HarvesterCfg& c) { c = cfg; });
    return result;
}

// Updates the row when the key exists and inserts it otherwise. UPDATE touches `val` alone and so
// keeps the row's `note`. The limit on waiting lasts as long as the local object, which covers the
// count and the write.
Error saveConfigItem(const QString& key, const std::variant<QString, qint64>& value) {
    // Saved at the user's request, often from the interface thread.
    const Database::BoundedWait bounded(kSettingsBusyMs);
    Database& db = Database::instance();
    auto [count, err] = db.queryInt(
        QStringLiteral("SELECT COUNT(*) FROM `harvester_config` WHERE `key` = ?"), {key});
    if (err) return err;
    const SqlValue bound = std::holds_alternative<QString>(value)
                               ? SqlValue(std::get<QString>(value))
                               : SqlValue(std::get<qint64>(value));
    if (count == 0)
        return db.exec(
            QStringLiteral("INSERT INTO `harvester_config` (`key`, `val`) VALUES (?, ?)"),
            {key, bound});
    return db.exec(QStringLiteral("UPDATE `harvester_config` SET `val` = ? WHERE `key` = ?"),
                   {bound, key});
}

// A missing key is not an error: the callback does not run and the value stays empty, so it looks
// the same as a stored empty text. Check the error to tell a failed read from either.
Result<QString> readConfigItem(const QString& key) {
    Result<QString> out;
    out.error = Database::instance().exec(
        QStringLiteral("SELECT `val` FROM `harvester_config` WHERE `key` = ?"), {key},
        [&](const SqlRow& row) { out.value = row.text(0); });
    return out;
}

// Stored as a JSON array, the form that getJsonStringArray reads back at the next start.
Error SetPlotPath(const QStringList& list) {
    return saveConfigItem(QStringLiteral("plotPath"), toJsonStringArray(list));
}
Error SetDataPath(const QString& path) {
    return saveConfigItem(QStringLiteral("dataPath"), path);
}
// Flags are stored as 1 or 0, which parseFlag reads back as on and off.
Error SetAutoUpdate(bool on) {
    return saveConfigItem(QStringLiteral("autoUpdate"), qint64(on ? 1 : 0));
}
Error SetAutoRun(bool on) {
    return saveConfigItem(QStringLiteral("autoRun"), qint64(on ? 1 : 0));
}
Error SetHttpPort(qint64 port) {
    return saveConfigItem(QStringLiteral("httpPort"), port);
}
Error SetLayout(const QString& layout) {
    return saveConfigItem(QStringLiteral("layout"), layout);
}

}  // namespace pw
