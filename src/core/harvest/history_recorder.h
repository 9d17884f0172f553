#pragma once

#include "store/harvester_history.h"

#include <map>
#include <vector>

namespace pw {

// Gathers one harvester's log into ten-minute buckets until they go to the
// store with its statistics. Used by the harvester's follower only (and
// under the harvester's lock where others reset it).
//
// Time is read from the lines' stamps, which are local time: they may go
// back (daylight saving ends, a clock set back). A line stamped earlier than
// the one before it is a normal event: it counts in the bucket of its stamp,
// and the pauses are measured from it.
class HistoryRecorder {
  public:
    // A pause between two challenges longer than this is time without a
    // farmer: a connected farmer sends a signage point every ten seconds or so.
    static constexpr qint64 kFarmerLostAfter = 60;
    // A pause without any line at all longer than this is time the harvester
    // did not run: a running one without a farmer still writes its attempts
    // to reach it every few seconds.
    static constexpr qint64 kNotRunningAfter = 300;

    // Goes on from a reading kept with the statistics: the stamp of the last
    // line counted and since when no challenge had come (0: none).
    explicit HistoryRecorder(qint64 lastLine = 0, qint64 lostSince = 0)
        : lastLine_(lastLine), lostFrom_(lostSince > 0 ? lostSince : lastLine) {}
    qint64 lastLine() const { return lastLine_; }
    qint64 lostSince() const { return lostFrom_; }

    // Any line of the log (challenge lines too, before `challenge`).
    void line(qint64 stamp);
    // One challenge line; `plots` and `plotsSize` (TiB, -1 unknown) as the
    // harvester knows them then.
    void challenge(qint64 stamp, double lookupSeconds, qint64 eligible, qint64 proofs, qint64 plots,
                   double plotsSize);
    // A proof the client found and threw away (the phase-out of old plots).
    void proofDropped(qint64 stamp);
    // A new run of the harvester begins: the pause before its first line was
    // time it did not run, however short.
    void newRun() { newRun_ = true; }
    // What was gathered since the last take, oldest first.
    std::vector<HistoryBucket> take();
    // Forgets everything (the statistics were cleared).
    void clear();

  private:
    HistoryBucket& bucket(qint64 start);
    // Adds [from, to) to one of the buckets' seconds.
    void addSpan(qint64 from, qint64 to, qint64 HistoryBucket::*field);

    std::map<qint64, HistoryBucket> pending_;
    qint64 lastLine_ = 0;  // the stamp of the line before
    qint64 lostFrom_ = 0;  // since when no challenge came (while running)
    bool newRun_ = false;
    qint64 lastPlots_ = -1;
    double lastSize_ = -1;
};

}  // namespace pw
