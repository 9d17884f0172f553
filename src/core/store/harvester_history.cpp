/*
 * Collects challenge figures into ten-minute buckets and stores, loads and prunes them as rows
 * keyed by harvester name and start time. addChallenge fills a bucket in memory,
 * historyAddStatement turns it into an upsert, and historyLoad reads rows back into buckets. The
 * rules for joining two parts of the same ten minutes exist twice, in merge for memory and in
 * addSql for the database, and must stay the same. The column order in addSql must likewise match
 * the parameters in historyAddStatement.
 */
#include "store/harvester_history.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace pw {

namespace {

// Gives `lookup_c0` to `lookup_c11`, one for each of the twelve classes. Changing kEdges changes
// this list, so the table's columns must change with it, and rows already stored would be read
// against the new edges.
QStringList classColumns() {
    QStringList cols;
    for (int i = 0; i < HistoryBucket::kClasses; ++i)
        cols << QStringLiteral("`lookup_c%1`").arg(i);
    return cols;
}

// The statement text is the same for every bucket: made once, and never
// destroyed (the statistics writer may still use it as the program ends).
const QString& addSql() {
    static const QString& sql = *new QString([] {
        const QStringList classes = classColumns();
        QStringList cols = {QStringLiteral("`name`"),          QStringLiteral("`start`"),
                            QStringLiteral("`challenges`"),    QStringLiteral("`eligible`"),
                            QStringLiteral("`proofs`"),        QStringLiteral("`lookup_sum_us`"),
                            QStringLiteral("`lookup_max_us`"), QStringLiteral("`plots`"),
                            QStringLiteral("`plots_size`"),    QStringLiteral("`farmer_lost`"),
                            QStringLiteral("`not_running`"),   QStringLiteral("`proofs_dropped`")};
        cols += classes;
        QStringList marks;
        // One mark for each column, so the VALUES list keeps pace with the column list.
        for (qsizetype i = 0; i < cols.size(); ++i)
            marks << QStringLiteral("?");
        QStringList sets;
        // These add up: a stored `proofs` of 2 and a new 1 become 3. Writing the same bucket twice
        // therefore counts it twice, so pass only figures not yet stored.
        for (const char* c :
             {"challenges", "eligible", "proofs", "lookup_sum_us", "proofs_dropped"})
            sets << QStringLiteral("`%1` = `%1` + excluded.`%1`").arg(QLatin1String(c));
        sets << QStringLiteral("`lookup_max_us` = max(`lookup_max_us`, excluded.`lookup_max_us`)");
        // A negative figure means not seen and leaves the stored one; zero is a real figure and
        // replaces it.
        for (const char* c : {"plots", "plots_size"})
            sets << QStringLiteral(
                        "`%1` = CASE WHEN excluded.`%1` >= 0 THEN excluded.`%1` ELSE "
                        "`%1` END")
                        .arg(QLatin1String(c));
        // Capped at the bucket's 600 seconds, so a stored 400 and a new 300 give 600.
        for (const char* c : {"farmer_lost", "not_running"})
            sets << QStringLiteral("`%1` = min(%2, `%1` + excluded.`%1`)")
                        .arg(QLatin1String(c))
                        .arg(HistoryBucket::kSeconds);
        for (const QString& c : classes)
            sets << QStringLiteral("%1 = %1 + excluded.%1").arg(c);
        return QStringLiteral(
                   "INSERT INTO `harvester_history` (%1) VALUES (%2) ON "
                   "CONFLICT(`name`, `start`) DO UPDATE SET %3")
            .arg(cols.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")),
                 sets.join(QStringLiteral(", ")));
    }());
    return sql;
}

}  // namespace

// For example 1250 gives 1200. For -1, division truncates to 0 with remainder -1, so the quotient
// is lowered to -1 and the start is -600.
qint64 HistoryBucket::startOf(qint64 stamp) {
    // Floor, also for stamps before 1970 (a broken clock): buckets never overlap.
    qint64 q = stamp / kSeconds;
    if (stamp % kSeconds < 0) --q;
    return q * kSeconds;
}

// An edge belongs to the class below it: 0.05 is class 0, 0.06 is class 1, and anything above 30
// falls through to class 11.
int HistoryBucket::classOf(double seconds) {
    for (int i = 0; i < int(kEdges.size()); ++i)
        if (seconds <= kEdges[size_t(i)]) return i;
    return kClasses - 1;
}

void HistoryBucket::addChallenge(double lookupSeconds, qint64 eligiblePlots, qint64 proofsFound) {
    // Rounding NaN or infinity to an integer has no defined result, so both count as 0. The upper
    // clamp of 1e9 seconds gives 1e15 microseconds, well within 64 bits.
    const double s = std::isfinite(lookupSeconds) ? std::clamp(lookupSeconds, 0.0, 1e9) : 0.0;
    const auto us = qint64(std::llround(s * 1e6));
    ++challenges;
    eligible += std::max<qint64>(eligiblePlots, 0);
    proofs += std::max<qint64>(proofsFound, 0);
    lookupSumUs += us;
    lookupMaxUs = std::max(lookupMaxUs, us);
    // Each challenge lands in exactly one class, so the classes add up to challenges, which
    // lookupQuantile relies on. A lookup of 0.25 s adds 250000 to the sum and one to class 3.
    ++lookupClasses[size_t(classOf(s))];
}

// Leaves start alone and does not compare it, so the caller decides which buckets belong together.
// The argument should be the later part, because its plot figures win when it has them.
void HistoryBucket::merge(const HistoryBucket& o) {
    challenges += o.challenges;
    eligible += o.eligible;
    proofs += o.proofs;
    lookupSumUs += o.lookupSumUs;
    lookupMaxUs = std::max(lookupMaxUs, o.lookupMaxUs);
    for (int i = 0; i < kClasses; ++i)
        lookupClasses[size_t(i)] += o.lookupClasses[size_t(i)];
    if (o.plots >= 0) plots = o.plots;
    if (o.plotsSize >= 0) plotsSize = o.plotsSize;
    farmerLost = std::min(kSeconds, farmerLost + o.farmerLost);
    notRunning = std::min(kSeconds, notRunning + o.notRunning);
    proofsDropped += o.proofsDropped;
}

// Walks the classes until the wanted rank is reached, then interpolates in that class. With 8
// lookups in class 0, 2 in class 1 and a maximum of 0.09 s, q = 0.95 wants rank 9.5: 8 lie below,
// so the result is 0.05 + 0.05 * 1.5 / 2 = 0.0875 s.
double HistoryBucket::lookupQuantile(double q) const {
    if (challenges <= 0) return 0;
    const double max = double(lookupMaxUs) / 1e6;
    const double want = std::clamp(q, 0.0, 1.0) * double(challenges);
    double below = 0;
    for (int i = 0; i < kClasses; ++i) {
        const double n = double(lookupClasses[size_t(i)]);
        if (n > 0 && below + n >= want) {
            const double lo = i == 0 ? 0.0 : kEdges[size_t(i - 1)];
            // The last class has no upper edge, so the largest lookup seen takes its place.
            const double hi = i < int(kEdges.size()) ? kEdges[size_t(i)] : std::max(max, lo);
            // Interpolation can run past the slowest lookup in the class, so the result is held to
            // the measured maximum.
            return std::min(max, lo + (hi - lo) * std::max(0.0, want - below) / n);
        }
        below += n;
    }
    return max;
}

double HistoryBucket::lookupMean() const {
    return challenges > 0 ? double(lookupSumUs) / 1e6 / double(challenges) : 0;
}

double HistoryBucket::eligiblePerChallenge() const {
    return challenges > 0 ? double(eligible) / double(challenges) : 0;
}

// Clearing the vector keeps its memory, so a caller that passes the same statement again avoids a
// new allocation.
void historyAddStatement(const QString& name, const HistoryBucket& b, Database::Statement& out) {
    out.sql = addSql();
    std::vector<SqlValue>& v = out.params;
    v.clear();
    v.reserve(12 + HistoryBucket::kClasses);
    for (const SqlValue& value :
         {SqlValue(name), SqlValue(b.start), SqlValue(b.challenges), SqlValue(b.eligible),
          SqlValue(b.proofs), SqlValue(b.lookupSumUs), SqlValue(b.lookupMaxUs), SqlValue(b.plots),
          SqlValue(b.plotsSize), SqlValue(b.farmerLost), SqlValue(b.notRunning),
          SqlValue(b.proofsDropped)})
        v.push_back(value);
    for (qint64 c : b.lookupClasses)
        v.emplace_back(c);
}

std::vector<Database::Statement> historyAddStatements(const QString& name,
                                                      const std::vector<HistoryBucket>& buckets) {
    std::vector<Database::Statement> out(buckets.size());
    for (size_t i = 0; i < buckets.size(); ++i)
        historyAddStatement(name, buckets[i], out[i]);
    return out;
}

Result<std::vector<HistoryBucket>> historyLoad(const QString& name, qint64 from, qint64 to) {
    std::vector<HistoryBucket> rows;
    // Only a size hint: 90 days make 12960 rows, a reversed range gives 0, and the cap keeps a
    // very wide range from reserving too much.
    rows.reserve(size_t(std::clamp<qint64>((to - from) / HistoryBucket::kSeconds, 0, 20000)));
    const QString sql = QStringLiteral(
                            "SELECT `start`, `challenges`, `eligible`, `proofs`, `lookup_sum_us`, "
                            "`lookup_max_us`, `plots`, `plots_size`, `farmer_lost`, `not_running`, "
                            "`proofs_dropped`, %1 FROM `harvester_history` "
                            "WHERE `name` = ? AND `start` >= ? AND `start` < ? ORDER BY `start`")
                            .arg(classColumns().join(QStringLiteral(", ")));
    const Error err = Database::instance().exec(sql, {name, from, to}, [&](const SqlRow& r) {
        HistoryBucket b;
        b.start = r.integer(0);
        b.challenges = r.integer(1);
        b.eligible = r.integer(2);
        b.proofs = r.integer(3);
        b.lookupSumUs = r.integer(4);
        b.lookupMaxUs = r.integer(5);
        b.plots = r.integer(6);
        b.plotsSize = r.real(7);
        b.farmerLost = r.integer(8);
        b.notRunning = r.integer(9);
        b.proofsDropped = r.integer(10);
        // The class columns follow the eleven fixed ones, so they start at index 11; a new column
        // in the SELECT before them moves this offset.
        for (int i = 0; i < HistoryBucket::kClasses; ++i)
            b.lookupClasses[size_t(i)] = r.integer(11 + i);
        rows.push_back(b);
    });
    // Rows read before a failure are dropped, so a caller does not take part of a range for the
    // whole.
    if (err) return {{}, err};
    return {std::move(rows), {}};
}

// Only builds the statement; nothing is deleted until the caller runs it. No name at all means
// every harvester, whereas an empty name matches only rows with that name.
Database::Statement historyClearStatement(const std::optional<QString>& name) {
    if (name) return {QStringLiteral("DELETE FROM `harvester_history` WHERE `name` = ?"), {*name}};
    return {QStringLiteral("DELETE FROM `harvester_history`"), {}};
}

// Each pass finds the next greater name and deletes that harvester's old rows, so the loop moves
// forward and ends after the last name. A bucket that starts exactly at `before` stays.
Error historyPrune(qint64 before) {
    Database& db = Database::instance();
    // The names one seek at a time along the key: no scan of the whole table.
    QString name;
    for (;;) {
        bool found = false;
        QString next;
        if (Error err = db.exec(QStringLiteral("SELECT `name` FROM `harvester_history` WHERE "
                                               "`name` > ? ORDER BY `name` LIMIT 1"),
                                {name}, [&](const SqlRow& r) {
                                    next = r.text(0);
                                    found = true;
                                }))
            return err;
        if (!found) return {};
        name = next;
        // Name and start are the table's primary key in that order, so this delete covers one
        // continuous stretch of it.
        if (Error err = db.exec(QStringLiteral("DELETE FROM `harvester_history` WHERE `name` = ? "
                                               "AND `start` < ?"),
                                {name, before}))
            return err;
    }
}

}  // namespace pw
