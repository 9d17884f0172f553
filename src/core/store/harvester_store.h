#pragma once

#include "catalog/harvester_item.h"
#include "common/error.h"
#include "store/database.h"

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace pw {

// The statistics of one harvester, one row of harvester_total.
struct HarvesterTotal {
    qint64 Id = 0;
    QString Name;
    qint64 Plots = 0;
    qint64 PlotsErr = 0;
    double PlotsSize = 0;  // TiB
    qint64 Eligible = 0;
    qint64 Proofs = 0;
    qint64 ProofsSum = 0;
    qint64 EligibleSum = 0;
    qint64 HarvestsCount = 0;
    qint64 EligibleCount = 0;
    double HarvestsTime = 0;
    double EligibleTime = 0;
    double HarvestsTimeSum = 0;
    double EligibleTimeSum = 0;
    qint64 Timestamp = 0;
    qint64 UTime = 0;
    qint64 ProofsDropped = 0;  // proofs the client found and threw away (the phase-out)
    // Where the log was read to when these figures were made: the file's
    // identity, the offset after the last line counted, and its check.
    QString LogFile;
    qint64 LogOffset = 0;
    QString LogCheck;
    // The history's reading of time at that place: the stamp of the last line
    // and since when no challenge had come.
    qint64 LineStamp = 0;
    qint64 LostSince = 0;

    static QString TableName() { return QStringLiteral("harvester_total"); }
    bool operator==(const HarvesterTotal&) const = default;
};

// The stored harvester rows merged with the fork catalogue, sorted by `Sort`.
// New forks get rows; rows of forks the catalogue dropped are deleted together
// with their client folder. The list is complete even when the error is set
// by the delete or insert; it is empty when the read failed.
Result<HarvesterList> HarvesterListGet();

// The stored statistics of `name`; zeroed (and `Name` empty) when there are none.
HarvesterTotal HarvesterTotalOne(const QString& name);

// Saves statistics columns; `columns` holds "name" and any of harvester_total's
// other columns. The first save of a harvester inserts, later ones update.
Error HarvesterTotalSave(const QVariantMap& columns);
// Saves several harvesters' columns in one transaction, all of them or none,
// together with `more` statements (their history) in a savepoint of it: when
// those fail, they alone are undone, the rows are saved all the same and
// `*moreErr` tells what failed.
Error HarvesterTotalSaveAll(const std::vector<QVariantMap>& rows,
                            const Database::StatementSource& more = {}, Error* moreErr = nullptr);

// Zeroes every statistics column of `name`'s row, or of every row, and sets
// `utime` to now; the history of `name` (or everyone's) goes too. No row of
// harvester_total is deleted.
Error HarvesterTotalClear(const std::optional<QString>& name = std::nullopt);

// Forgets the insert-or-update cache (the program never needs this; tests do).
void resetHarvesterTotalCache();

}  // namespace pw
