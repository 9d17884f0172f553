#pragma once

#include "farm/control_channel.h"
#include "farm/farm.h"

#include <QString>

namespace pw {

// The table `status` answers: one row per shown (or running) harvester with
// its state, farmer connection, plots, eligible plots, proofs, average
// lookup time, last challenge and standing alerts, in the language in use.
QString farmStatus(const Farm& farm);

// The table `status --plots FORK` answers: the fork's plot directories with
// their figures, then its plots with their states (the troubled first).
Result<QString> plotsStatus(const Farm& farm, const QString& fork);

// Answers one control request for `farm`: "who", "status", "start FORK",
// "start all", "stop FORK", "stop all", "reset FORK", "plots FORK". `holder` names this program in
// the answer to "who". A single start or stop answers with its outcome.
void answerControl(Farm& farm, const QString& holder, const QString& request,
                   ControlServer::Reply reply);

}  // namespace pw
