#pragma once

#include "farm/control_channel.h"
#include "farm/farm.h"

#include <QString>

namespace pw {

// The table `status` answers: one row per shown (or running) harvester with
// its state, farmer connection, plots, eligible plots, proofs, average
// lookup time, last challenge and standing alerts, in the language in use.
QString farmStatus(const Farm& farm);

// Answers one control request for `farm`: "who", "status", "start FORK",
// "start all", "stop FORK", "stop all". `holder` names this program in the
// answer to "who". A single start or stop answers with its outcome.
void answerControl(Farm& farm, const QString& holder, const QString& request,
                   ControlServer::Reply reply);

}  // namespace pw
