#pragma once

#include "common/error.h"

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pw {

// A value bound into a statement. Values always travel as bound parameters,
// never as statement text.
using SqlValue = std::variant<std::monostate, qint64, double, QString>;

SqlValue toSqlValue(const QVariant& v);

// One result row while a statement steps.
class SqlRow {
  public:
    explicit SqlRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
    qint64 integer(int col) const;
    double real(int col) const;
    QString text(int col) const;
    QString columnName(int col) const;
    int columnCount() const;

  private:
    sqlite3_stmt* stmt_;
};

// The SQLite file shared by the whole program. Each statement borrows a
// connection from a small pool for its own duration, so the interface and many
// log followers can write at once. WAL and a long busy timeout keep writers
// from ever seeing "database is locked".
class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The program-wide database.
    static Database& instance();

    // Opens (and creates) the file; closes what was open before.
    Error open(const QString& path);
    // Opens a store that lives in this process's memory only: empty, or a
    // copy of the database file `copyOf`, which is read and never written.
    // Closes what was open before.
    Error openInMemory(const QString& copyOf = {});
    bool inMemory() const;
    void close();
    bool isOpen() const;
    QString path() const;

    using RowFn = std::function<void(const SqlRow&)>;
    // Runs one statement with bound parameters, calling `onRow` for each row.
    Error exec(const QString& sql, std::span<const SqlValue> params = {}, const RowFn& onRow = {});
    Error exec(const QString& sql, std::initializer_list<SqlValue> params,
               const RowFn& onRow = {}) {
        return exec(sql, std::span<const SqlValue>(params.begin(), params.size()), onRow);
    }
    // Runs statements with their parameters in one transaction: all of them
    // or, on the first error, none.
    struct Statement {
        QString sql;
        std::vector<SqlValue> params;
    };
    Error execAll(const std::vector<Statement>& statements);
    // Statements made one at a time as they run, so that a long batch is
    // never held in memory whole: `next` fills in the next one and returns
    // false when there is none.
    using StatementSource = std::function<bool(Statement& next)>;
    // The statements of a list, one after another (the list must outlive the source).
    static StatementSource sourceOf(const std::vector<Statement>& statements);
    // The same, with `optional` statements in a savepoint after them: when
    // one of those fails, they alone are undone, the others commit, and
    // `*optionalErr` tells the failure.
    Error execAll(const std::vector<Statement>& statements, const StatementSource& optional,
                  Error* optionalErr);

    // Runs a statement that yields one integer (for example COUNT(*)).
    Result<qint64> queryInt(const QString& sql, std::initializer_list<SqlValue> params = {});

    // For its lifetime, statements of this thread wait at most `ms` for a
    // database that another process holds, instead of kBusyTimeoutMs: a
    // setting saved from the interface must not freeze it for a minute.
    class BoundedWait {
      public:
        explicit BoundedWait(int ms);
        ~BoundedWait();
        BoundedWait(const BoundedWait&) = delete;
        BoundedWait& operator=(const BoundedWait&) = delete;

      private:
        int previous_;
    };

    static constexpr int kMaxOpen = 200;
    static constexpr int kMaxIdle = 10;
    static constexpr int kBusyTimeoutMs = 60000;

  private:
    Result<sqlite3*> acquire();
    void release(sqlite3* db);
    Result<sqlite3*> openConnection() const;

    mutable std::mutex mutex_;
    std::condition_variable available_;
    QString path_;
    bool open_ = false;
    bool memory_ = false;
    sqlite3* anchor_ = nullptr;  // keeps a store in memory alive between statements
    int openCount_ = 0;
    std::vector<sqlite3*> idle_;
};

}  // namespace pw
