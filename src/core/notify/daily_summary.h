#pragma once

#include <QString>
#include <QStringList>

#include <utility>

namespace pw {

// The figures of one harvester (or the farm) over a day, from the store's
// ten-minute history and its alerts.
struct DayFigures {
    QString name;
    qint64 challenges = 0;
    qint64 proofs = 0;
    qint64 over5 = 0, over10 = 0, over30 = 0;  // lookups over 5, 10 and 30 s
    double slowest = 0;                        // seconds
    qint64 plotsAdded = 0, plotsLost = 0;
    qint64 alerts = 0;
    qint64 minutesWithoutFarmer = 0;
};

// The day before `now` for `forks`, then the farm's sum (named "").
std::vector<DayFigures> dayFigures(const QStringList& forks, qint64 now);

// The summary in the user's language: a short text for a phone (the farm,
// and the harvesters that need a look) and the full table (for a mail).
std::pair<QString, QString> dailySummary(const std::vector<DayFigures>& figures);

}  // namespace pw
