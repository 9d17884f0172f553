// The log parser as it was before its fast paths (the gates that skip
// searches for markers a line cannot hold), kept unchanged as the reference
// of the differential test: both must read every line alike.
#include "reference_log_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

namespace pw::reference {

namespace {

constexpr std::string_view kFiveSpaces = "     ";

// Where `needle` stands in `hay`, or npos (a skip search: a long log replays fast).
size_t findIn(std::string_view hay, std::string_view needle) {
    // An empty view may have no storage at all: memmem must never see it.
    if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
    const auto at = std::search(hay.begin(), hay.end(),
                                std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return at == hay.end() ? std::string_view::npos : static_cast<size_t>(at - hay.begin());
}

// The first run of five spaces: a skip search, since a log line has many
// single spaces and few runs.
size_t findFiveSpaces(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i + 5 <= n) {
        if (p[i + 4] != ' ') {
            i += 5;
            continue;
        }
        size_t k = i + 4;
        while (k > i && p[k - 1] == ' ')
            --k;
        if (k == i) return i;  // p[i..i+4] are all spaces
        i = k;                 // a run can start no earlier than after the last non-space
    }
    return std::string_view::npos;
}

// A marker counts only after the line's first character.
bool holds(std::string_view line, std::string_view marker) {
    const size_t at = findIn(line, marker);
    return at != std::string_view::npos && at > 0;
}

// The message cut at single spaces, empty words included; only the first
// kMaxWords are kept, `count` tells how many there are.
struct Words {
    static constexpr size_t kMaxWords = 16;
    std::string_view word[kMaxWords];
    size_t count = 0;
};

Words words(std::string_view message) {
    Words w;
    const char* p = message.data();
    const char* end = p + message.size();
    const char* start = p;
    for (;;) {
        // An empty rest may have no storage: memchr must not see it.
        const void* sp =
            start == end ? nullptr : std::memchr(start, ' ', static_cast<size_t>(end - start));
        const char* stop = sp ? static_cast<const char*>(sp) : end;
        if (w.count < Words::kMaxWords)
            w.word[w.count] = std::string_view(start, static_cast<size_t>(stop - start));
        ++w.count;
        if (!sp) return w;
        start = stop + 1;
    }
}

// A whole word as a base-10 integer; anything else counts as 0.
qint64 toInt(std::string_view w) {
    qint64 v = 0;
    const char* first = w.data();
    const char* last = w.data() + w.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && ptr == last && first != last ? v : 0;
}

// A whole word as a number (C locale, whatever the system's); anything else is 0.
double toDouble(std::string_view w) {
    double v = 0;
    const char* first = w.data();
    const char* last = w.data() + w.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && ptr == last && first != last ? v : 0;
}

// The run of digits (or a number) right after `marker`, or "".
std::string_view after(std::string_view text, std::string_view marker, bool number = false) {
    const size_t at = findIn(text, marker);
    if (at == std::string_view::npos) return {};
    const size_t from = at + marker.size();
    size_t end = from;
    while (end < text.size() &&
           ((text[end] >= '0' && text[end] <= '9') || (number && text[end] == '.')))
        ++end;
    return text.substr(from, end - from);
}

QString toQString(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A challenge line counts only with numbers that can be summed: no negative
// counts, and a lookup time that is a finite, non-negative number.
bool readableChallenge(const LogEvent& ev) {
    return ev.eligible >= 0 && ev.proofs >= 0 && ev.plots >= 0 && std::isfinite(ev.time) &&
           ev.time >= 0;
}

bool digits(std::string_view s, size_t from, size_t n, int* out) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

bool ReferenceParser::parseStamp(std::string_view s, qint64* seconds) {
    // 2023-05-01T08:30:00.125
    if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != '.')
        return false;
    int y, mo, d, h, mi, se, ms;
    if (!digits(s, 0, 4, &y) || !digits(s, 5, 2, &mo) || !digits(s, 8, 2, &d) ||
        !digits(s, 11, 2, &h) || !digits(s, 14, 2, &mi) || !digits(s, 17, 2, &se) ||
        !digits(s, 20, 3, &ms))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    // mktime only once an hour of log: the rest is arithmetic.
    const int key = ((mo * 32 + d) * 24 + h);
    if (key != cachedKey_ || y != cachedYear_) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return false;
        cachedKey_ = key;
        cachedYear_ = y;
        cachedHourStart_ = static_cast<qint64>(t);
    }
    *seconds = cachedHourStart_ + mi * 60 + se;
    return true;
}

LogEvent ReferenceParser::parse(std::string_view line) {
    LogEvent ev;
    // A crash can leave NUL bytes in front of the next line: they are not part of it.
    if (line.find('\0') != std::string_view::npos) {
        scratch_.clear();
        for (char c : line)
            if (c != '\0') scratch_.push_back(c);
        line = scratch_;
    }

    std::string_view header, message;
    bool hasMessage = false;
    if (const size_t cut = findFiveSpaces(line); cut != std::string_view::npos) {
        header = line.substr(0, cut);
        std::string_view rest = line.substr(cut + kFiveSpaces.size());
        message = rest.substr(0, findFiveSpaces(rest));
        hasMessage = true;
    }
    auto isPlotWarning = [&] {
        return holds(line, ": WARNING") && (holds(line, ".plotting.") || holds(line, "plot_tools"));
    };
    // Lines without the five-space cut (a padded WARNING or ERROR level) are
    // read when they hold any marker of an event.
    auto anyMarker = [&] {
        for (const char* m : {"Looking up qualities on",
                              "Looking up partial proofs on",
                              "Failed to open file",
                              "Exception fetching qualities for",
                              "Exception fetching full proof for",
                              "Error using prover object",
                              "No decompressor available. Cancelling",
                              "GPU harvesting failed initialization",
                              "Proof dropped due to",
                              "Searching directories",
                              "Found plot",
                              "plot_tools: WARNING",
                              "Loaded a total",
                              "refresh_batch: loaded_plots",
                              "_plot_refresh_callback: event done",
                              "Cannot connect to host",
                              "Failed to connect to",
                              "Reconnecting to peer",
                              "Connected with farmer",
                              "peer disconnected"})
            if (holds(line, m)) return true;
        return isPlotWarning();
    };
    if (!hasMessage && !anyMarker()) return ev;
    if (!hasMessage) header = line;

    const std::string_view stamp = header.substr(0, header.find(' '));
    if (!parseStamp(stamp, &ev.stamp)) return ev;
    ev.kind = LogEvent::Kind::Other;

    // The most common line first: a challenge. (Real clients never write a
    // challenge line that also holds one of the plot-loading markers below, so
    // testing it first changes no result and keeps a long replay fast.)
    if (holds(line, "eligible for farming")) {
        const bool digitFirst = !message.empty() && message[0] >= '0' && message[0] <= '9';
        if (!digitFirst && holds(message, "challengeFound")) {
            // Clients from 2.5.7: "challenge_hash: 4e3b0f2d9a ...3 plots were eligible for
            // farming challengeFound 0 V1 proofs and 0 V2 qualities. Time: 0.12346 s. Total 1250
            // plots"
            ev.kind = LogEvent::Kind::Challenge;
            ev.eligible = toInt(after(message, "..."));
            ev.proofs = toInt(after(message, "challengeFound "));
            ev.time = toDouble(after(message, "Time: ", true));
            ev.plots = toInt(after(message, "Total "));
            if (!readableChallenge(ev)) ev.kind = LogEvent::Kind::Other;
            return ev;
        }
        const Words w = words(message);
        if (w.count < 15) return ev;  // Other: not a challenge we can read
        ev.kind = LogEvent::Kind::Challenge;
        ev.eligible = toInt(w.word[0]);
        ev.proofs = toInt(w.word[8]);
        ev.time = toDouble(w.word[11]);
        ev.plots = toInt(w.word[14]);
        if (!readableChallenge(ev)) ev.kind = LogEvent::Kind::Other;
        return ev;
    }
    if (holds(line, "Looking up qualities on") || holds(line, "Looking up partial proofs on")) {
        ev.kind = LogEvent::Kind::SlowLookup;
        std::string_view seconds = after(line, "took: ", true);
        if (!seconds.empty() && seconds.back() == '.') seconds.remove_suffix(1);  // end of sentence
        ev.time = toDouble(seconds);
        if (!std::isfinite(ev.time) || ev.time <= 0) ev.kind = LogEvent::Kind::Other;
        return ev;
    }
    // The plot a message names after `marker`: to the plot file's suffix, or
    // to the end of its sentence.
    auto plotAfter = [](std::string_view text, std::string_view marker) {
        const size_t at = text.find(marker);
        if (at == std::string_view::npos) return std::string_view();
        std::string_view rest = text.substr(at + marker.size());
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        for (std::string_view suffix : {".plot2", ".plot"})
            if (const size_t end = rest.find(suffix); end != std::string_view::npos)
                return rest.substr(0, end + suffix.size());
        std::string_view plot = rest.substr(0, rest.find(". "));
        while (!plot.empty() && (plot.back() == '.' || plot.back() == ' ' || plot.back() == '\r'))
            plot.remove_suffix(1);
        return plot;
    };
    if (holds(line, "Failed to open file")) {
        ev.kind = LogEvent::Kind::PlotLoadFailed;
        ev.text = toQString(plotAfter(line, "Failed to open file"));
        return ev;
    }
    for (const char* m : {"Exception fetching qualities for", "Exception fetching full proof for",
                          "Error using prover object", "No decompressor available. Cancelling",
                          "GPU harvesting failed initialization"}) {
        if (!holds(line, m)) continue;
        ev.kind = LogEvent::Kind::LookupFailed;
        // The message after the level, whatever its padding.
        size_t best = std::string_view::npos, skip = 0;
        for (std::string_view level :
             {": INFO ", ": WARNING ", ": ERROR ", ": DEBUG ", ": CRITICAL "}) {
            const size_t at = line.find(level);
            if (at != std::string_view::npos && at < best) {
                best = at;
                skip = level.size();
            }
        }
        std::string_view rest = best == std::string_view::npos ? message : line.substr(best + skip);
        while (best != std::string_view::npos && !rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        ev.text = toQString(rest.empty() ? message : rest);
        return ev;
    }
    if (holds(line, "Proof dropped due to")) {
        ev.kind = LogEvent::Kind::ProofDropped;
        ev.phaseOut = holds(line, "phase-out");
        ev.text = toQString(plotAfter(line, ev.phaseOut ? "plots:" : " for "));
        return ev;
    }
    if (holds(line, "Searching directories")) {
        ev.kind = LogEvent::Kind::SearchingDirs;
        const size_t first = line.find('[');
        if (first != std::string_view::npos) {
            const size_t second = line.find('[', first + 1);
            ev.text = QChar('[') + toQString(line.substr(first + 1, second == std::string_view::npos
                                                                        ? std::string_view::npos
                                                                        : second - first - 1));
        }
        return ev;
    }
    if (holds(line, "Found plot")) {
        ev.kind = LogEvent::Kind::FoundPlot;
        return ev;
    }
    if (holds(line, "plot_tools: WARNING") || isPlotWarning()) {
        ev.kind = LogEvent::Kind::PlotWarning;
        // The text after the level: a short logger name's padding may hold the
        // five-space cut, so the cut's message is not the warning's.
        const size_t level = line.find(": WARNING");
        std::string_view rest = level == std::string_view::npos ? message : line.substr(level + 9);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        ev.text = toQString(rest);
        ev.leftOut = holds(line, "Plot compression level") ||
                     holds(line, "Not farming compressed plot") ||
                     holds(line, "pool public key that is not in");
        return ev;
    }
    if (holds(line, "Loaded a total")) {
        ev.kind = LogEvent::Kind::LoadedTotal;
        const Words w = words(message);
        if (w.count > 11) {
            ev.plots = toInt(w.word[4]);
            ev.size = toDouble(w.word[8]);
            if (ev.plots < 0) ev.plots = 0;  // not a count: as a word that is not a number
            if (!std::isfinite(ev.size) || ev.size < 0) ev.size = 0;
            ev.words[0] = toQString(w.word[4]);
            ev.words[1] = toQString(w.word[8]);
            ev.words[2] = toQString(w.word[11]);
        } else {
            ev.kind = LogEvent::Kind::Other;
        }
        return ev;
    }
    if (holds(line, "refresh_batch: loaded_plots")) {
        // Clients 1.2.4 to 1.2.9: "refresh_batch: loaded_plots 10, loaded_size 0.99 TiB, …"
        ev.kind = LogEvent::Kind::RefreshBatch;
        ev.plots = toInt(after(line, "loaded_plots "));
        ev.size = toDouble(after(line, "loaded_size ", true));
        if (ev.plots < 0 || !std::isfinite(ev.size) || ev.size < 0) ev.kind = LogEvent::Kind::Other;
        return ev;
    }
    if (holds(line, "_plot_refresh_callback: event done")) {
        ev.kind = LogEvent::Kind::PlotRefresh;
        ev.plots = toInt(after(line, "total plots: "));
        return ev;
    }
    if (holds(line, "Connected with farmer")) {
        ev.kind = LogEvent::Kind::Connected;
    } else if (holds(line, "peer disconnected")) {
        ev.kind = LogEvent::Kind::Disconnected;
    } else if (holds(line, "Reconnecting to peer") || holds(line, "Failed to connect to")) {
        ev.kind = LogEvent::Kind::Reconnecting;
    } else if (holds(line, "Cannot connect to host")) {
        ev.kind = LogEvent::Kind::CannotConnect;
        ev.text = toQString(line);
        ev.certificateFailed = holds(line, "CERTIFICATE_VERIFY_FAILED");
        ev.connectCallFailed = holds(line, "Connect call failed");
        ev.timedOut = holds(line, "timeout") || holds(line, "\xe8\xb6\x85\xe6\x97\xb6");  // "超时"
    }
    return ev;
}

}  // namespace pw::reference
