/*
 * Sums a day of stored history and alerts into figures for each harvester and for the farm, then
 * words them as two texts. The two functions share one convention: the farm's figures come last
 * and have an empty name. The text side takes the last element as the farm and puts a translated
 * label where the name is empty, so the order must not change between the calls.
 */
#include "notify/daily_summary.h"

#include "alerts/alert_store.h"
#include "i18n/lang.h"
#include "store/harvester_history.h"

#include <algorithm>
#include <vector>

namespace pw {

std::vector<DayFigures> dayFigures(const QStringList& forks, qint64 now) {
    std::vector<DayFigures> out;
    // The day ends at a bucket's start, not at `now`; alerts from that moment on are left out
    // below.
    const qint64 to = HistoryBucket::startOf(now);
    const qint64 from = to - 86400;
    const auto [alerts, alertErr] = alertsSince(from);
    DayFigures farm;
    for (const QString& fork : forks) {
        DayFigures d;
        d.name = fork;
        const auto [buckets, err] = historyLoad(fork, from, to);
        // -1 until a plot count is known. The first known count only sets the base, and buckets
        // with a negative count are passed over: 100, -1, 97, 99 gives 3 lost and 2 added.
        qint64 lastPlots = -1;
        for (const HistoryBucket& b : buckets) {
            d.challenges += b.challenges;
            d.proofs += b.proofs;
            // The history's classes: lookups over 5, 10 and 30 seconds.
            for (int i = 9; i < HistoryBucket::kClasses; ++i)
                d.over5 += b.lookupClasses[size_t(i)];
            // The counts are nested: whatever is added here is in `over5` too.
            for (int i = 10; i < HistoryBucket::kClasses; ++i)
                d.over10 += b.lookupClasses[size_t(i)];
            d.over30 += b.lookupClasses[size_t(HistoryBucket::kClasses - 1)];
            d.slowest = std::max(d.slowest, double(b.lookupMaxUs) / 1e6);
            d.minutesWithoutFarmer += b.farmerLost;
            if (b.plots >= 0) {
                if (lastPlots >= 0) {
                    d.plotsAdded += std::max<qint64>(0, b.plots - lastPlots);
                    d.plotsLost += std::max<qint64>(0, lastPlots - b.plots);
                }
                lastPlots = b.plots;
            }
        }
        // Divided once, after the sum: 40 and 40 give 1, while dividing each bucket would give 0.
        d.minutesWithoutFarmer /= 60;
        for (const AlertChange& a : alerts)
            if (a.fork == fork && a.at < to) ++d.alerts;
        farm.challenges += d.challenges;
        farm.proofs += d.proofs;
        farm.over5 += d.over5;
        farm.over10 += d.over10;
        farm.over30 += d.over30;
        farm.slowest = std::max(farm.slowest, d.slowest);
        farm.plotsAdded += d.plotsAdded;
        farm.plotsLost += d.plotsLost;
        farm.alerts += d.alerts;
        // The longest time of one harvester, not the sum: 30 and 45 minutes give 45, since one
        // outage can touch several at once.
        farm.minutesWithoutFarmer = std::max(farm.minutesWithoutFarmer, d.minutesWithoutFarmer);
        out.push_back(d);
    }
    for (const AlertChange& a : alerts)
        if (!forks.contains(a.fork) && a.at < to) ++farm.alerts;  // the farm's own and the places'
    out.push_back(farm);
    return out;
}

// An empty list gives two empty strings.
std::pair<QString, QString> dailySummary(const std::vector<DayFigures>& figures) {
    if (figures.empty()) return {};
    const DayFigures& farm = figures.back();
    const auto line = [](const DayFigures& d) {
        return IdResF(
            QStringLiteral("summary.line"),
            {d.name.isEmpty() ? IdRes(QStringLiteral("summary.farm")) : d.name, d.challenges,
             d.proofs, d.over5, d.over10, d.over30, QString::number(d.slowest, 'f', 1),
             d.plotsAdded, d.plotsLost, d.alerts, d.minutesWithoutFarmer});
    };
    // The phone's text: the farm, then only the harvesters with something to look at.
    QStringList shortText{line(farm)};
    int quiet = 0;
    // `i + 1 < size` leaves out the farm, whose line is already there. `over10` and `over30` need
    // no test, being part of `over5`; a proof earns a line as well.
    for (size_t i = 0; i + 1 < figures.size(); ++i) {
        const DayFigures& d = figures[i];
        if (d.challenges == 0 || d.over5 > 0 || d.plotsLost > 0 || d.alerts > 0 ||
            d.minutesWithoutFarmer > 0 || d.proofs > 0)
            shortText << line(d);
        else
            ++quiet;
    }
    if (quiet > 0) shortText << IdResF(QStringLiteral("summary.fine"), {qint64(quiet)});
    // Here the farm keeps its place at the end, unlike in the short text.
    QStringList full{IdRes(QStringLiteral("summary.header"))};
    for (const DayFigures& d : figures)
        full << line(d);
    return {shortText.join(QChar('\n')), full.join(QChar('\n'))};
}

}  // namespace pw
