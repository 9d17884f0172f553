#pragma once

#include "alerts/alert_engine.h"
#include "common/error.h"

#include <vector>

namespace pw {

// The alerts table: one row per alert, kept 30 days (and at most
// kAlertRowsPerFork per harvester), so that a restart knows what stood.
Error saveAlertRaised(const AlertChange& alert);
Error saveAlertCleared(const AlertChange& alert);
// The alerts raised and not cleared.
Result<std::vector<AlertChange>> standingAlerts();
// Every alert raised since `since`, newest first.
Result<std::vector<AlertChange>> alertsSince(qint64 since);
// Drops what was raised more than 30 days before `now` and has ended.
Error pruneAlerts(qint64 now);

inline constexpr qint64 kAlertKeepSeconds = 30LL * 24 * 3600;
// The most rows one harvester keeps (standing ones always stay).
inline constexpr qint64 kAlertRowsPerFork = 500;

}  // namespace pw
