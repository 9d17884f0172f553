#pragma once

#include "common/error.h"
#include "store/database.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace pw {

// One harvester's figures of ten minutes, a row of harvester_history.
// Counts and sums add up when two parts of the same ten minutes meet (a
// batch written before a restart and the lines read after it); plots and
// plot size are those seen last.
struct HistoryBucket {
    static constexpr qint64 kSeconds = 600;
    // Upper edges of the lookup-time classes, in seconds; the last class
    // holds everything above the last edge. Fine below a second, where
    // healthy lookups are, so p50 and p95 read to within one class.
    static constexpr std::array<double, 11> kEdges = {0.05, 0.1, 0.2, 0.3, 0.5, 0.75,
                                                      1,    2,   5,   10,  30};
    static constexpr int kClasses = int(kEdges.size()) + 1;

    qint64 start = 0;  // seconds since 1970, a multiple of kSeconds
    qint64 challenges = 0;
    qint64 eligible = 0;
    qint64 proofs = 0;
    qint64 lookupSumUs = 0;  // microseconds
    qint64 lookupMaxUs = 0;
    std::array<qint64, kClasses> lookupClasses{};
    qint64 plots = -1;         // -1: not seen in these ten minutes
    double plotsSize = -1;     // TiB; -1: not seen
    qint64 farmerLost = 0;     // seconds of these ten minutes without a challenge from the farmer
    qint64 notRunning = 0;     // seconds of these ten minutes the harvester was not running
    qint64 proofsDropped = 0;  // proofs found and thrown away by the client (the phase-out)

    static qint64 startOf(qint64 stamp);
    static int classOf(double seconds);
    // Adds one challenge's figures.
    void addChallenge(double lookupSeconds, qint64 eligiblePlots, qint64 proofsFound);
    // Adds `other`'s counts; takes its plots when it saw any.
    void merge(const HistoryBucket& other);
    // The lookup time below which the share `q` (0..1) of challenges lies,
    // interpolated within its class; 0 without challenges.
    double lookupQuantile(double q) const;
    double lookupMean() const;
    double eligiblePerChallenge() const;
    bool operator==(const HistoryBucket&) const = default;
};

// How long history is kept. Older ten-minute rows are dropped, not folded
// into coarser ones: 90 days is what the history window shows.
inline constexpr qint64 kHistoryKeepSeconds = 90LL * 24 * 3600;

// The statements that add `buckets` of `name` to the store (for a batch
// written in one transaction with other rows).
std::vector<Database::Statement> historyAddStatements(const QString& name,
                                                      const std::vector<HistoryBucket>& buckets);
// The statement that adds one bucket, made in `out` (whose room is used again).
void historyAddStatement(const QString& name, const HistoryBucket& bucket,
                         Database::Statement& out);

// `name`'s buckets with from <= start < to, oldest first.
Result<std::vector<HistoryBucket>> historyLoad(const QString& name, qint64 from, qint64 to);

// The statement that deletes `name`'s history, or everyone's.
Database::Statement historyClearStatement(const std::optional<QString>& name);

// Drops the buckets older than `before`, one harvester at a time (each a
// short delete along the key, so a batch of statistics never waits long).
Error historyPrune(qint64 before);

}  // namespace pw
