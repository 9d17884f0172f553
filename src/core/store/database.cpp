/*
 * Runs SQL for the whole program over a pool of SQLite connections guarded by one mutex. A
 * statement or batch borrows a connection, prepares, binds and steps on it without holding the
 * mutex, and gives it back. Opening marks the store open before the first connection is made, and
 * closing wakes the threads that wait for one. Errors travel as values holding SQLite's message,
 * copied before the connection is used again.
 */
#include "store/database.h"

#include <sqlite3.h>

#include <atomic>

namespace pw {

namespace {

Error sqliteError(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(QString::fromUtf8(msg ? msg : sqlite3_errstr(rc)));
}

}  // namespace

// Only an invalid variant becomes SQL null. Booleans are stored as 1 or 0, and types not listed
// here as their string form.
SqlValue toSqlValue(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::UnknownType:
            return std::monostate{};
        case QMetaType::Bool:
            return qint64(v.toBool() ? 1 : 0);
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return v.toLongLong();
        case QMetaType::Double:
        case QMetaType::Float:
            return v.toDouble();
        default:
            return v.toString();
    }
}

qint64 SqlRow::integer(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double SqlRow::real(int col) const {
    return sqlite3_column_double(stmt_, col);
}
QString SqlRow::text(int col) const {
    // The text is asked for before its length: that call may convert the value to UTF-8, and the
    // byte count must be that of the converted text. SQL null gives a null string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? QString::fromUtf8(p, n) : QString();
}
QString SqlRow::columnName(int col) const {
    return QString::fromUtf8(sqlite3_column_name(stmt_, col));
}
int SqlRow::columnCount() const {
    return sqlite3_column_count(stmt_);
}

Database::~Database() {
    close();
}

Database& Database::instance() {
    static Database db;
    return db;
}

Error Database::open(const QString& path) {
    close();
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        memory_ = false;
        // Set before the first connection is asked for, because acquire() refuses while the store
        // is closed.
        open_ = true;
    }
    // Open one connection now so that a bad path fails here, and set the
    // journal mode, which is stored in the file.
    auto [db, err] = acquire();
    if (err) {
        std::lock_guard lock(mutex_);
        open_ = false;
        return err;
    }
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg);
    Error result;
    if (rc != SQLITE_OK) result = Error(QString::fromUtf8(msg ? msg : sqlite3_errstr(rc)));
    sqlite3_free(msg);
    // Given back before a possible close(), so that it is among the idle connections closed there.
    release(db);
    if (result) close();
    return result;
}

Error Database::openInMemory(const QString& copyOf) {
    close();
    static std::atomic<int> made{0};
    {
        std::lock_guard lock(mutex_);
        // Connections using the same name share one store. A new number each time keeps a fresh
        // store apart from an earlier one that a borrowed connection may still hold.
        path_ = QStringLiteral("file:plotwarden-%1?mode=memory&cache=shared").arg(++made);
        memory_ = true;
        open_ = true;
    }
    // SQLite drops a shared store in memory when its last connection closes. This one stays
    // outside the pool and its count, so the data lasts however many pooled connections come and
    // go.
    auto [anchor, err] = openConnection();
    if (err) {
        close();
        return err;
    }
    {
        std::lock_guard lock(mutex_);
        anchor_ = anchor;
    }
    if (copyOf.isEmpty()) return {};
    sqlite3* source = nullptr;
    int rc = sqlite3_open_v2(copyOf.toUtf8().constData(), &source, SQLITE_OPEN_READONLY, nullptr);
    Error result;
    if (rc == SQLITE_OK) {
        sqlite3_backup* copy = sqlite3_backup_init(anchor, "main", source, "main");
        if (copy) {
            // -1 copies all pages in one step, and a complete copy reports SQLITE_DONE, not
            // SQLITE_OK.
            rc = sqlite3_backup_step(copy, -1);
            sqlite3_backup_finish(copy);
            if (rc != SQLITE_DONE) result = sqliteError(anchor, rc);
        } else {
            // When a backup can't start, SQLite leaves the error on the destination connection.
            result = sqliteError(anchor, sqlite3_errcode(anchor));
        }
    } else {
        result = sqliteError(source, rc);
    }
    // Needed after a failed open too, since SQLite usually hands out a handle even then; null is
    // harmless.
    sqlite3_close_v2(source);
    if (result) close();
    return result;
}

bool Database::inMemory() const {
    std::lock_guard lock(mutex_);
    return open_ && memory_;
}

void Database::close() {
    std::unique_lock lock(mutex_);
    open_ = false;
    if (anchor_) {
        sqlite3_close_v2(anchor_);
        anchor_ = nullptr;
    }
    // Connections in use are closed when they come back.
    for (sqlite3* db : idle_)
        sqlite3_close_v2(db);
    // Connections that are lent out stay in the count until they are closed themselves.
    openCount_ -= static_cast<int>(idle_.size());
    idle_.clear();
    // Threads waiting in acquire() wake, see that the store is closed and return an error instead
    // of waiting on.
    available_.notify_all();
}

bool Database::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

QString Database::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

Result<sqlite3*> Database::openConnection() const {
    sqlite3* db = nullptr;
    // For a store in memory the path is a "file:" URI, which SQLite parses only with the URI flag.
    // NOMUTEX fits the pool, as a connection has one borrower at a time.
    const QByteArray file = path_.toUtf8();
    const int rc = sqlite3_open_v2(file.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX | (memory_ ? SQLITE_OPEN_URI : 0),
                                   nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the handle is closed.
        Error err = sqliteError(db, rc);
        sqlite3_close_v2(db);
        return {nullptr, err};
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Unlike the journal mode, this setting and the busy timeout belong to the connection, not the
    // file, so each new one needs them.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return {db, {}};
}

Result<sqlite3*> Database::acquire() {
    // Takes an idle connection, else opens one while fewer than kMaxOpen exist, else waits. With
    // 200 lent out, the next caller sleeps until one returns or the store closes. The loop checks
    // everything again after each wake, because another thread may have been quicker.
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!open_) return {nullptr, Error(QStringLiteral("sql: database is closed"))};
        if (!idle_.empty()) {
            sqlite3* db = idle_.back();
            idle_.pop_back();
            return {db, {}};
        }
        if (openCount_ < kMaxOpen) break;
        available_.wait(lock);
    }
    ++openCount_;
    auto result = openConnection();
    if (result.error) {
        // The slot was counted before the attempt, so a failure gives it back and lets a waiter
        // try.
        --openCount_;
        available_.notify_one();
    }
    return result;
}

void Database::release(sqlite3* db) {
    std::lock_guard lock(mutex_);
    // Up to kMaxIdle connections are kept for reuse and the rest closed. Either way a waiter can
    // go on, with the idle connection or with the freed slot.
    if (open_ && static_cast<int>(idle_.size()) < kMaxIdle) {
        idle_.push_back(db);
    } else {
        sqlite3_close_v2(db);
        --openCount_;
    }
    available_.notify_one();
}

namespace {
// Kept per thread, so a short limit set on one thread doesn't shorten the waits of others.
thread_local int busyLimitMs = Database::kBusyTimeoutMs;
}

// The earlier limit is remembered so that these can nest: 500 inside the default 60000 goes back
// to 60000, and 100 inside 500 goes back to 500.
Database::BoundedWait::BoundedWait(int ms) : previous_(busyLimitMs) {
    busyLimitMs = ms;
}
Database::BoundedWait::~BoundedWait() {
    busyLimitMs = previous_;
}

namespace {

// Binds `params` to a prepared statement and steps it to its end.
Error bindAndStep(sqlite3* db, sqlite3_stmt* stmt, std::span<const SqlValue> params,
                  const Database::RowFn& onRow, int* code) {
    Error result;
    int rc = SQLITE_OK;
    // SQLite numbers parameters from 1.
    int index = 1;
    for (const SqlValue& v : params) {
        if (std::holds_alternative<qint64>(v)) {
            rc = sqlite3_bind_int64(stmt, index, std::get<qint64>(v));
        } else if (std::holds_alternative<double>(v)) {
            rc = sqlite3_bind_double(stmt, index, std::get<double>(v));
        } else if (std::holds_alternative<QString>(v)) {
            const QByteArray utf8 = std::get<QString>(v).toUtf8();
            // TRANSIENT makes SQLite copy the bytes, since the buffer is gone at the end of this
            // branch, before the statement is stepped.
            rc = sqlite3_bind_text(stmt, index, utf8.constData(), static_cast<int>(utf8.size()),
                                   SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(stmt, index);
        }
        if (rc != SQLITE_OK) break;
        ++index;
    }
    if (rc != SQLITE_OK) {
        result = sqliteError(db, rc);
    } else {
        // The row object is a view of the statement's current row, so a callback must copy what it
        // wants to keep before it returns.
        const SqlRow row(stmt);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (onRow) onRow(row);
        if (rc != SQLITE_DONE) result = sqliteError(db, rc);
    }
    *code = rc;
    return result;
}

Error prepare(sqlite3* db, const QString& sql, sqlite3_stmt** stmt, int* code) {
    // No tail is asked for, so text after the first statement would be ignored.
    const QByteArray text = sql.toUtf8();
    *code = sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), stmt, nullptr);
    return *code == SQLITE_OK ? Error() : sqliteError(db, *code);
}

// One statement on a connection the caller holds.
Error run(sqlite3* db, const QString& sql, std::span<const SqlValue> params,
          const Database::RowFn& onRow, int* code) {
    sqlite3_stmt* stmt = nullptr;
    Error result = prepare(db, sql, &stmt, code);
    if (!result) result = bindAndStep(db, stmt, params, onRow, code);
    // Also reached when preparing failed; finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    return result;
}

}  // namespace

Error Database::exec(const QString& sql, std::span<const SqlValue> params, const RowFn& onRow) {
    // The connection stays borrowed while rows are delivered, so a callback that calls exec()
    // takes a second one.
    auto [db, err] = acquire();
    if (err) return err;
    const int limit = busyLimitMs;
    if (limit != kBusyTimeoutMs) sqlite3_busy_timeout(db, limit);
    int rc = SQLITE_OK;
    Error result = run(db, sql, params, onRow, &rc);
    if (limit != kBusyTimeoutMs) {
        // Put back before the release, or the next borrower would inherit the short wait.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        if (result && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED))
            result = Error(QStringLiteral("the database is in use by another program (%1)")
                               .arg(result.text()));
    }
    release(db);
    return result;
}

namespace {

// Runs statements on a connection the caller holds, in a transaction it has
// begun; the first error stops them.
Error runBatch(sqlite3* db, const Database::StatementSource& source, int* rc) {
    // A batch often repeats one statement with other values (a row per
    // harvester): it is prepared once for the run of them.
    Error result;
    sqlite3_stmt* stmt = nullptr;
    QString prepared;
    // The same object is handed to the source each time, so a source must replace both the text
    // and the parameters.
    Database::Statement s;
    while (source(s)) {
        if (stmt && prepared == s.sql) {
            // A stepped statement must be reset before it is bound again. Clearing makes
            // parameters that the next entry leaves out null, rather than the previous entry's
            // values.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        } else {
            sqlite3_finalize(stmt);
            stmt = nullptr;
            if ((result = prepare(db, s.sql, &stmt, rc))) break;
            prepared = s.sql;
        }
        if ((result = bindAndStep(db, stmt, s.params, {}, rc))) break;
    }
    sqlite3_finalize(stmt);
    return result;
}

}  // namespace

Database::StatementSource Database::sourceOf(const std::vector<Statement>& statements) {
    // The position lives in the closure, so a source serves one pass and then keeps returning
    // false.
    return [&statements, i = size_t(0)](Statement& next) mutable {
        if (i >= statements.size()) return false;
        next = statements[i++];
        return true;
    };
}

Error Database::execAll(const std::vector<Statement>& statements) {
    return execAll(statements, {}, nullptr);
}

// The returned error covers the required statements and the commit. A failure among the optional
// ones is told only through `optionalErr`, and the rest still commits.
Error Database::execAll(const std::vector<Statement>& statements, const StatementSource& optional,
                        Error* optionalErr) {
    if (optionalErr) *optionalErr = {};
    if (statements.empty() && !optional) return {};
    auto [db, err] = acquire();
    if (err) return err;
    int rc = SQLITE_OK;
    // IMMEDIATE: the write lock from the start, so no statement of the batch
    // can fail half-way for want of it.
    Error result = run(db, QStringLiteral("BEGIN IMMEDIATE"), {}, {}, &rc);
    if (!result) {
        result = runBatch(db, Database::sourceOf(statements), &rc);
        if (!result && optional) {
            Error failed = run(db, QStringLiteral("SAVEPOINT optional"), {}, {}, &rc);
            if (!failed) {
                failed = runBatch(db, optional, &rc);
                // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE below
                // is needed after success and failure alike.
                if (failed) run(db, QStringLiteral("ROLLBACK TO optional"), {}, {}, &rc);
                run(db, QStringLiteral("RELEASE optional"), {}, {}, &rc);
            }
            if (optionalErr) *optionalErr = failed;
        }
        result = result ? result : run(db, QStringLiteral("COMMIT"), {}, {}, &rc);
        // Also reached when COMMIT itself fails, so that the connection doesn't go back to the
        // pool inside a transaction.
        if (result) run(db, QStringLiteral("ROLLBACK"), {}, {}, &rc);
    }
    release(db);
    return result;
}

Result<qint64> Database::queryInt(const QString& sql, std::initializer_list<SqlValue> params) {
    // Stays 0 when no row comes; with several rows the last one counts.
    qint64 value = 0;
    Error err = exec(sql, params, [&](const SqlRow& row) { value = row.integer(0); });
    return {value, err};
}

}  // namespace pw
