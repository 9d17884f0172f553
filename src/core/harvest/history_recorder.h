#pragma once

#include "store/harvester_history.h"

#include <map>
#include <vector>

namespace pw {

// Gathers one harvester's challenge lines into ten-minute buckets until they
// go to the store with its statistics. Used by the harvester's follower only
// (and under the harvester's lock where others reset it).
class HistoryRecorder {
  public:
    // A pause between two challenges longer than this is time without a
    // farmer: a connected farmer sends a signage point every ten seconds or so.
    static constexpr qint64 kFarmerLostAfter = 60;

    // `lastChallenge`: the stamp of the last challenge already counted (0: none).
    explicit HistoryRecorder(qint64 lastChallenge = 0) : last_(lastChallenge) {}

    // One challenge line; `plots` and `plotsSize` (TiB, -1 unknown) as the
    // harvester knows them then.
    void challenge(qint64 stamp, double lookupSeconds, qint64 eligible, qint64 proofs, qint64 plots,
                   double plotsSize);
    // A new run of the harvester: the pause before it is not a lost farmer.
    void newRun() { last_ = 0; }
    // What was gathered since the last take, oldest first.
    std::vector<HistoryBucket> take();
    // Forgets everything (the statistics were cleared).
    void clear();

  private:
    HistoryBucket& bucket(qint64 start);
    void addLost(qint64 from, qint64 to);

    std::map<qint64, HistoryBucket> pending_;
    qint64 last_ = 0;
    qint64 lastPlots_ = -1;
    double lastSize_ = -1;
};

}  // namespace pw
