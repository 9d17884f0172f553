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
        SlowLookup,  // "Looking up qualities on … took: X." or "Looking up partial proofs on …"
        PlotLoadFailed,  // "Failed to open file {plot}. {error}": a plot the client cannot read
        LookupFailed,    // a lookup that failed: exceptions, no decompressor, GPU fallback
        ProofDropped,    // "Proof dropped due to …": found, but thrown away
    };
    Kind kind = Kind::Skip;
    qint64 stamp = 0;  // seconds since 1970, from the line's local time

    // SearchingDirs: "[…" part; PlotWarning and LookupFailed: the message;
    // CannotConnect: the whole line; PlotLoadFailed and ProofDropped: the plot.
    QString text;
    qint64 plots = 0;
    qint64 eligible = 0;
    qint64 proofs = 0;
    double time = 0;                 // Challenge: the lookup time; SlowLookup: its seconds
    double size = 0;                 // LoadedTotal and RefreshBatch, TiB
    QString words[3];                // LoadedTotal: words 4, 8 and 11 as they stand
    bool certificateFailed = false;  // CannotConnect
    bool connectCallFailed = false;  // CannotConnect
    bool timedOut = false;           // CannotConnect
    bool leftOut = false;            // PlotWarning: a plot the client found and will not farm
    bool phaseOut = false;           // ProofDropped: by the hard fork's phase-out of old plots
    // PlotWarning: the plot it names and why it is not farmed ("copying",
    // "farmerKey", "poolKey", "compression", "duplicate"; empty for another
    // warning); PlotLoadFailed: the client's reason.
    QString plot;
    QString reason;
};

// The words by which the parser knows an event, every client generation's
// wording a row (the plot warnings are known by level and logger instead).
struct LogMarker {
    LogEvent::Kind kind;
    std::string_view marker;
};
extern const LogMarker kLogMarkers[];
extern const size_t kLogMarkerCount;

// Reads log lines. Keeps a small cache for local-time conversion, so one
// parser belongs to one follower.
class LogParser {
  public:
    LogEvent parse(std::string_view line);

    // "2023-05-01T08:30:00.125" as local time, in whole seconds; false when it
    // is not such a stamp.
    bool parseStamp(std::string_view stamp, qint64* seconds);

    // A quick answer for a catch-up, where only challenges and dropped
    // proofs count: true only when parse(line) would give neither. False when
    // in doubt.
    bool skippable(std::string_view line);

  private:
    char cachedPrefix_[13] = {};  // "2023-05-01T08" of the cached value, once valid
    int cachedKey_ = -1;          // year, month, day and hour of the cached value
    int cachedYear_ = 0;
    qint64 cachedHourStart_ = 0;
    std::string scratch_;
};

}  // namespace pw
