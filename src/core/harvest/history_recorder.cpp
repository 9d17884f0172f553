/*
 * Sorts challenge figures and the gaps between challenges into time buckets in pending_, which
 * take() hands out in start order and empties. The last stamp and plot figures outlive take(), so
 * a gap across two takes is still measured.
 */
#include "harvest/history_recorder.h"

#include <algorithm>

namespace pw {

HistoryBucket& HistoryRecorder::bucket(qint64 start) {
    auto [it, added] = pending_.try_emplace(start);
    if (added) it->second.start = start;
    return it->second;
}

void HistoryRecorder::addLost(qint64 from, qint64 to) {
    // A clock that jumped years is not years of buckets: only what is kept counts.
    from = std::max(from, to - kHistoryKeepSeconds);
    // With ten-minute buckets, a gap from 595 to 700 adds 5 seconds to bucket 0 and 100 to bucket
    // 600.
    for (qint64 start = HistoryBucket::startOf(from); start < to;
         start += HistoryBucket::kSeconds) {
        const qint64 lo = std::max(from, start);
        const qint64 hi = std::min(to, start + HistoryBucket::kSeconds);
        HistoryBucket& b = bucket(start);
        b.farmerLost = std::min(HistoryBucket::kSeconds, b.farmerLost + (hi - lo));
        // Ten minutes without a line still had the plots last seen.
        if (b.plots < 0) b.plots = lastPlots_;
        if (b.plotsSize < 0) b.plotsSize = lastSize_;
    }
}

void HistoryRecorder::challenge(qint64 stamp, double lookupSeconds, qint64 eligible, qint64 proofs,
                                qint64 plots, double plotsSize) {
    // Zero means no earlier challenge to measure from; a gap of 61 seconds counts in full, one of
    // 60 not at all.
    if (last_ > 0 && stamp - last_ > kFarmerLostAfter) addLost(last_, stamp);
    HistoryBucket& b = bucket(HistoryBucket::startOf(stamp));
    b.addChallenge(lookupSeconds, eligible, proofs);
    b.plots = plots;
    b.plotsSize = plotsSize;
    lastPlots_ = plots;
    lastSize_ = plotsSize;
    // An older stamp must not move this back, or the next gap would be overstated.
    last_ = std::max(last_, stamp);
}

std::vector<HistoryBucket> HistoryRecorder::take() {
    std::vector<HistoryBucket> out;
    out.reserve(pending_.size());
    for (auto& [start, b] : pending_)
        out.push_back(b);
    pending_.clear();
    return out;
}

void HistoryRecorder::clear() {
    pending_.clear();
    last_ = 0;
    lastPlots_ = -1;
    lastSize_ = -1;
}

}  // namespace pw
