#include "harvest/history_recorder.h"

#include <algorithm>

namespace pw {

HistoryBucket& HistoryRecorder::bucket(qint64 start) {
    auto [it, added] = pending_.try_emplace(start);
    if (added) it->second.start = start;
    return it->second;
}

void HistoryRecorder::addSpan(qint64 from, qint64 to, qint64 HistoryBucket::*field) {
    // A clock that jumped years is not years of buckets: only what is kept counts.
    from = std::max(from, to - kHistoryKeepSeconds);
    for (qint64 start = HistoryBucket::startOf(from); start < to;
         start += HistoryBucket::kSeconds) {
        const qint64 lo = std::max(from, start);
        const qint64 hi = std::min(to, start + HistoryBucket::kSeconds);
        HistoryBucket& b = bucket(start);
        b.*field = std::min(HistoryBucket::kSeconds, b.*field + (hi - lo));
        // Ten minutes without a line still had the plots last seen.
        if (b.plots < 0) b.plots = lastPlots_;
        if (b.plotsSize < 0) b.plotsSize = lastSize_;
    }
}

void HistoryRecorder::line(qint64 stamp) {
    if (lastLine_ > 0 && stamp > lastLine_ && (newRun_ || stamp - lastLine_ > kNotRunningAfter)) {
        // Silence: the harvester did not run. Up to its last line it may have
        // been without a farmer all the same.
        if (lostFrom_ > 0 && lastLine_ - lostFrom_ > kFarmerLostAfter)
            addSpan(lostFrom_, lastLine_, &HistoryBucket::farmerLost);
        addSpan(lastLine_, stamp, &HistoryBucket::notRunning);
        lostFrom_ = stamp;
    } else if (lostFrom_ == 0 || stamp < lostFrom_) {
        lostFrom_ = stamp;  // the first line, or the clock went back
    }
    newRun_ = false;
    lastLine_ = stamp;
}

void HistoryRecorder::challenge(qint64 stamp, double lookupSeconds, qint64 eligible, qint64 proofs,
                                qint64 plots, double plotsSize) {
    if (lostFrom_ > 0 && stamp - lostFrom_ > kFarmerLostAfter)
        addSpan(lostFrom_, stamp, &HistoryBucket::farmerLost);
    HistoryBucket& b = bucket(HistoryBucket::startOf(stamp));
    b.addChallenge(lookupSeconds, eligible, proofs);
    b.plots = plots;
    b.plotsSize = plotsSize;
    lastPlots_ = plots;
    lastSize_ = plotsSize;
    lostFrom_ = stamp;
}

void HistoryRecorder::proofDropped(qint64 stamp) {
    ++bucket(HistoryBucket::startOf(stamp)).proofsDropped;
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
    lastLine_ = 0;
    lostFrom_ = 0;
    newRun_ = false;
    lastPlots_ = -1;
    lastSize_ = -1;
}

}  // namespace pw
