#pragma once

#include <QString>
#include <QtGlobal>

#include <string>
#include <string_view>

namespace pw {

// What one line of a harvester's debug.log says, as far as the statistics
// and the farming state go.
struct LogEvent {
    enum class Kind {
        Skip,           // not a log line we read (no stamp, no message)
        Other,          // a log line with nothing for us
        SearchingDirs,  // "Searching directories ['/a', '/b']"
        FoundPlot,      // "Found plot …"
        PlotWarning,    // a warning of a plotting logger
        LoadedTotal,    // "Loaded a total of N plots of size S TiB, in T seconds"
        PlotRefresh,    // "_plot_refresh_callback: event done, … total plots: N"
        RefreshBatch,   // "refresh_batch: loaded_plots N, loaded_size S TiB, …" (1.2.4–1.2.9)
        Challenge,      // "… plots were eligible for farming …"
        Connected,      // "Connected with farmer"
        Disconnected,   // "peer disconnected"
        Reconnecting,   // "Reconnecting to peer" (to 1.7), "Failed to connect to" (from 1.8)
        CannotConnect,  // "Cannot connect to host"
        SlowLookup,     // "Looking up qualities on … took: X. This should be below …"
    };
    Kind kind = Kind::Skip;
    qint64 stamp = 0;  // seconds since 1970, from the line's local time

    QString
        text;  // SearchingDirs: "[…" part; PlotWarning: its message; CannotConnect: the whole line
    qint64 plots = 0;
    qint64 eligible = 0;
    qint64 proofs = 0;
    double time = 0;                 // Challenge: the lookup time; SlowLookup: its seconds
    double size = 0;                 // LoadedTotal and RefreshBatch, TiB
    QString words[3];                // LoadedTotal: words 4, 8 and 11 as they stand
    bool certificateFailed = false;  // CannotConnect
    bool connectCallFailed = false;  // CannotConnect
    bool timedOut = false;           // CannotConnect
};

// Reads log lines. Keeps a small cache for local-time conversion, so one
// parser belongs to one follower.
class LogParser {
  public:
    LogEvent parse(std::string_view line);

    // "2023-05-01T08:30:00.125" as local time, in whole seconds; false when it
    // is not such a stamp.
    bool parseStamp(std::string_view stamp, qint64* seconds);

    // A quick answer for a catch-up, where only challenges and the last
    // moments count: true only when parse(line) would give Skip, or an event
    // other than a challenge stamped before `before`. False when in doubt.
    bool skippable(std::string_view line, qint64 before);

  private:
    char cachedPrefix_[13] = {};  // "2023-05-01T08" of the cached value, once valid
    int cachedKey_ = -1;          // year, month, day and hour of the cached value
    int cachedYear_ = 0;
    qint64 cachedHourStart_ = 0;
    std::string scratch_;
};

}  // namespace pw
