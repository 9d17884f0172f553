/*
 * Folds one parsed challenge line into a harvester's record: latest values are replaced, sums and
 * counts grow but stop at the end of their range.
 */
#include "harvest/statistics.h"

#include <cmath>
#include <limits>

namespace pw {

qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    // The sign of b tells which end was passed: maximum plus 1 stays at the maximum.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

double saturatingAdd(double a, double b) {
    const double sum = a + b;
    // Infinity and NaN both become the largest finite double.
    return std::isfinite(sum) ? sum : std::numeric_limits<double>::max();
}

void applyChallenge(HarvesterTotal& t, const LogEvent& ev) {
    t.Plots = ev.plots;
    t.Eligible = ev.eligible;
    t.Proofs = ev.proofs;
    t.ProofsSum = saturatingAdd(t.ProofsSum, ev.proofs);
    t.HarvestsTime = ev.time;
    t.Timestamp = ev.stamp;
    // Without eligible plots the eligible time, sums and count stay as they were, while the
    // harvest still counts below.
    if (ev.eligible > 0) {
        t.EligibleTime = ev.time;
        t.EligibleTimeSum = saturatingAdd(t.EligibleTimeSum, ev.time);
        t.EligibleSum = saturatingAdd(t.EligibleSum, ev.eligible);
        t.EligibleCount = saturatingAdd(t.EligibleCount, qint64(1));
    }
    t.HarvestsTimeSum = saturatingAdd(t.HarvestsTimeSum, ev.time);
    t.HarvestsCount = saturatingAdd(t.HarvestsCount, qint64(1));
}

}  // namespace pw
