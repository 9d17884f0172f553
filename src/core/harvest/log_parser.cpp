#include "harvest/log_parser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pw {

namespace {

constexpr std::string_view kFiveSpaces = "     ";

// Where `needle` stands in `hay`, or npos. A log line is short and a marker
// a few bytes long: comparing the marker's first and last byte at sixteen
// places at once, and the whole marker only where both agree, costs a
// fraction of a general search's setup.
size_t findIn(std::string_view hay, std::string_view needle) {
    // An empty view may have no storage at all: nothing may read through it.
    if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
    const size_t last = needle.size() - 1;
    const size_t starts = hay.size() - last;  // places where the needle may begin
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i final = _mm_set1_epi8(needle.back());
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + last));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        while (mask) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(hay.data() + i + bit + 1, needle.data() + 1, last) == 0 || last == 0)
                return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    for (; i < starts; ++i)
        if (hay[i] == needle.front() && hay[i + last] == needle.back() &&
            std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0)
            return i;
    return std::string_view::npos;
}

// The first run of five spaces: a skip search, since a log line has many
// single spaces and few runs.
size_t findFiveSpaces(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
#if defined(__SSE2__)
    // The spaces of 32 bytes as bits; a run of five starts where five
    // neighbouring bits are set. Places 0 to 15 see their whole run.
    const __m128i space = _mm_set1_epi8(' ');
    auto spaces = [&](size_t at) {
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), space)));
    };
    for (; i + 32 <= n; i += 16) {
        const unsigned m = spaces(i) | (spaces(i + 16) << 16);
        const unsigned run = m & (m >> 1) & (m >> 2) & (m >> 3) & (m >> 4) & 0xFFFFu;
        if (run) return i + static_cast<unsigned>(__builtin_ctz(run));
    }
#endif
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

// Cheap answers to "can this marker be in the line at all?": a byte that
// every marker of a family holds, looked for once per line. A marker whose
// byte is absent cannot be there, so the search for it is skipped; where the
// byte is present the search runs as before, so no result changes.
class Gate {
  public:
    explicit Gate(std::string_view line) : line_(line) {}
    // The bytes the markers are gated on, found in one pass when first asked.
    void scan() {
        scanned_ = true;
        const char* p = line_.data();
        const size_t n = line_.size();
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i w = _mm_set1_epi8('W'), l = _mm_set1_epi8('L'), s = _mm_set1_epi8('S');
        const __m128i f = _mm_set1_epi8('F'), u = _mm_set1_epi8('_');
        const __m128i e = _mm_set1_epi8('E'), g = _mm_set1_epi8('G'), nn = _mm_set1_epi8('N');
        const __m128i pp = _mm_set1_epi8('P');
        for (; i + 16 <= n; i += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, w))) present_ |= 1u << 1;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, l))) present_ |= 1u << 2;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, s))) present_ |= 1u << 3;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, f))) present_ |= 1u << 4;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, u))) present_ |= 1u << 5;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, e))) present_ |= 1u << 6;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, g))) present_ |= 1u << 7;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, nn))) present_ |= 1u << 8;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, pp))) present_ |= 1u << 9;
        }
#endif
        for (; i < n; ++i)
            if (const int b = bitOf(p[i]); b > 0) present_ |= 1u << b;
    }
    bool may(char c) {
        if (!scanned_) scan();
        return present_ & (1u << bitOf(c));
    }
    // Can `marker` (row `row` of the table) be in the line? Asked by a byte
    // of it that the gate tracks, or, for the connection markers, "onnect".
    bool mayHold(std::string_view marker, size_t row) {
        static const std::vector<char> gateOf = [] {
            std::vector<char> out;
            for (size_t i = 0; i < kLogMarkerCount; ++i) {
                char c = 0;
                for (char m : kLogMarkers[i].marker)
                    if (bitOf(m) > 0) {
                        c = m;
                        break;
                    }
                out.push_back(c);
            }
            return out;
        }();
        const char c = gateOf[row];
        if (c) return may(c);
        if (marker.find("onnect") != std::string_view::npos) return mayConnect();
        return true;
    }
    // Every farmer-connection marker holds "onnect".
    bool mayConnect() {
        if (connect_ == 0) connect_ = findIn(line_, "onnect") != std::string_view::npos ? 1 : 2;
        return connect_ == 1;
    }

  private:
    static constexpr int bitOf(char c) {
        switch (c) {
            case 'W':
                return 1;
            case 'L':
                return 2;
            case 'S':
                return 3;
            case 'F':
                return 4;
            case '_':
                return 5;
            case 'E':
                return 6;
            case 'G':
                return 7;
            case 'N':
                return 8;
            case 'P':
                return 9;
            default:
                return -1;
        }
    }
    std::string_view line_;
    unsigned present_ = 0;
    bool scanned_ = false;
    unsigned char connect_ = 0;
};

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
    const size_t n = message.size();
    size_t start = 0;
    auto cut = [&](size_t stop) {
        if (w.count < Words::kMaxWords) w.word[w.count] = std::string_view(p + start, stop - start);
        ++w.count;
        start = stop + 1;
    };
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a challenge line has fifteen words.
    const __m128i space = _mm_set1_epi8(' ');
    for (; i + 16 <= n; i += 16) {
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), space)));
        while (mask) {
            cut(i + static_cast<unsigned>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i)
        if (p[i] == ' ') cut(i);
    cut(n);  // the last word
    return w;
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

// The message after a line's level, whatever the padding before it: the
// levels of ERROR and WARNING lines are followed by fewer than five blanks.
std::string_view afterLevel(std::string_view line) {
    size_t best = std::string_view::npos;
    size_t skip = 0;
    for (std::string_view level :
         {": INFO ", ": WARNING ", ": ERROR ", ": DEBUG ", ": CRITICAL "}) {
        const size_t at = findIn(line, level);
        if (at != std::string_view::npos && at < best) {
            best = at;
            skip = level.size();
        }
    }
    if (best == std::string_view::npos) return {};
    std::string_view rest = line.substr(best + skip);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    return rest;
}

// The plot a message names after `marker`: up to the plot file's suffix
// when it has one (a path may hold ". "), else to the end of the sentence.
std::string_view plotAfter(std::string_view text, std::string_view marker) {
    const size_t at = findIn(text, marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + marker.size());
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    for (std::string_view suffix : {".plot2", ".plot"}) {
        const size_t end = rest.find(suffix);
        if (end != std::string_view::npos) return rest.substr(0, end + suffix.size());
    }
    const size_t end = rest.find(". ");
    std::string_view plot = rest.substr(0, end);
    while (!plot.empty() && (plot.back() == '.' || plot.back() == ' ' || plot.back() == '\r'))
        plot.remove_suffix(1);
    return plot;
}

}  // namespace

using K = LogEvent::Kind;
// The order is the order of precedence: the first row whose words a line
// holds decides its kind (the challenge line and the plot warnings come
// before all of these).
const LogMarker kLogMarkers[] = {
    {K::Challenge, "eligible for farming"},  // both challenge generations
    {K::SlowLookup, "Looking up qualities on"},
    {K::SlowLookup, "Looking up partial proofs on"},  // new plot format, 2.5.7+
    {K::PlotLoadFailed, "Failed to open file"},
    {K::LookupFailed, "Exception fetching qualities for"},
    {K::LookupFailed, "Exception fetching full proof for"},
    {K::LookupFailed, "Error using prover object"},
    {K::LookupFailed, "No decompressor available. Cancelling"},
    {K::LookupFailed, "GPU harvesting failed initialization"},
    {K::ProofDropped, "Proof dropped due to"},
    {K::SearchingDirs, "Searching directories"},
    {K::FoundPlot, "Found plot"},
    {K::PlotWarning, "plot_tools: WARNING"},  // up to 1.2.3
    {K::PlotWarning, ": WARNING"},            // of a plotting logger (util, manager)
    {K::LoadedTotal, "Loaded a total"},
    {K::RefreshBatch, "refresh_batch: loaded_plots"},        // 1.2.4–1.2.9
    {K::PlotRefresh, "_plot_refresh_callback: event done"},  // 1.3+
    {K::Connected, "Connected with farmer"},
    {K::Disconnected, "peer disconnected"},
    {K::Reconnecting, "Reconnecting to peer"},  // up to 1.7
    {K::Reconnecting, "Failed to connect to"},  // 1.8+
    {K::CannotConnect, "Cannot connect to host"},
};
const size_t kLogMarkerCount = sizeof kLogMarkers / sizeof kLogMarkers[0];

bool LogParser::parseStamp(std::string_view s, qint64* seconds) {
    // 2023-05-01T08:30:00.125
    if (s.size() != 23 || s[13] != ':' || s[16] != ':' || s[19] != '.') return false;
    int mi, se, ms;
    if (!digits(s, 14, 2, &mi) || !digits(s, 17, 2, &se) || !digits(s, 20, 3, &ms) || mi > 59 ||
        se > 60)
        return false;
    // The date and hour as last read and found valid: a log holds thousands
    // of lines of one hour.
    if (cachedKey_ >= 0 && std::memcmp(s.data(), cachedPrefix_, sizeof cachedPrefix_) == 0) {
        *seconds = cachedHourStart_ + mi * 60 + se;
        return true;
    }
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T') return false;
    int y, mo, d, h;
    if (!digits(s, 0, 4, &y) || !digits(s, 5, 2, &mo) || !digits(s, 8, 2, &d) ||
        !digits(s, 11, 2, &h))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23) return false;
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
    std::memcpy(cachedPrefix_, s.data(), sizeof cachedPrefix_);
    *seconds = cachedHourStart_ + mi * 60 + se;
    return true;
}

bool LogParser::skippable(std::string_view line) {
    // Not a challenge and no proof of the phase-out: neither marker, and no
    // NUL whose removal could join one. One pass: the NULs, and each
    // marker's two rare bytes four apart ('b' and 'f' of "eligible for
    // farming", 'h' and '-' of "phase-out").
    constexpr std::string_view kChallenge = "eligible for farming";
    constexpr std::string_view kPhaseOut = "phase-out";
    constexpr size_t kB = 5, kH = 1, kApart = 4;  // where the first rare byte stands
    const char* p = line.data();
    const size_t n = line.size();
    auto markerAt = [&](std::string_view marker, size_t at, size_t i) {
        return i >= at && i - at + marker.size() <= n &&
               std::memcmp(p + i - at, marker.data(), marker.size()) == 0;
    };
#if defined(__SSE2__)
    constexpr size_t kBlock = 16 + kApart;
    if (n >= kBlock) {
        // Gathered over the line and looked at once: most lines have none.
        // The last block may overlap the one before it instead of a
        // byte-by-byte tail.
        const __m128i zero = _mm_setzero_si128(), bs = _mm_set1_epi8('b'), fs = _mm_set1_epi8('f');
        const __m128i hs = _mm_set1_epi8('h'), dash = _mm_set1_epi8('-');
        __m128i nuls = zero, pairs = zero;
        auto block = [&](size_t i) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kApart));
            nuls =
                _mm_or_si128(nuls, _mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(c, zero)));
            pairs = _mm_or_si128(
                pairs, _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, bs), _mm_cmpeq_epi8(c, fs)),
                                    _mm_and_si128(_mm_cmpeq_epi8(a, hs), _mm_cmpeq_epi8(c, dash))));
        };
        for (size_t at = 0; at + kBlock <= n; at += 16)
            block(at);
        block(n - kBlock);
        if (_mm_movemask_epi8(nuls)) return false;
        if (!_mm_movemask_epi8(pairs)) return true;
        // A pair somewhere: look closely.
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\0') return false;
        if (p[i] == 'b' && markerAt(kChallenge, kB, i)) return false;
        if (p[i] == 'h' && markerAt(kPhaseOut, kH, i)) return false;
    }
    return true;
}

LogEvent LogParser::parse(std::string_view line) {
    LogEvent ev;
    // A crash can leave NUL bytes in front of the next line: they are not part of it.
    if (!line.empty() && std::memchr(line.data(), '\0', line.size())) {
        scratch_.clear();
        for (char c : line)
            if (c != '\0') scratch_.push_back(c);
        line = scratch_;
    }
    Gate gate(line);

    std::string_view header, message;
    bool hasMessage = false;
    if (const size_t cut = findFiveSpaces(line); cut != std::string_view::npos) {
        header = line.substr(0, cut);
        std::string_view rest = line.substr(cut + kFiveSpaces.size());
        message = rest.substr(0, findFiveSpaces(rest));
        hasMessage = true;
    }
    // Real clients pad the level to eight characters, so a WARNING or an
    // ERROR has fewer than five spaces after it and no five-space cut: such
    // lines are read by the markers of the table.
    auto isPlotWarning = [&] {
        return gate.may('W') && holds(line, ": WARNING") &&
               (holds(line, ".plotting.") || holds(line, "plot_tools"));
    };
    bool markedKnown = false;
    K markedKind = K::Other;
    auto marked = [&] {
        if (markedKnown) return markedKind;
        markedKnown = true;
        for (size_t i = 0; i < kLogMarkerCount; ++i) {
            const LogMarker& m = kLogMarkers[i];
            if (m.kind == K::Challenge || !gate.mayHold(m.marker, i)) continue;
            const bool found = m.kind == K::PlotWarning && m.marker == ": WARNING"
                                   ? isPlotWarning()
                                   : holds(line, m.marker);
            if (found) return markedKind = m.kind;
        }
        return markedKind;
    };
    if (!hasMessage && marked() == K::Other) return ev;
    if (!hasMessage) header = line;

    const std::string_view stamp = header.substr(0, header.find(' '));
    if (!parseStamp(stamp, &ev.stamp)) return ev;
    ev.kind = K::Other;

    // The most common line first: a challenge. (Real clients never write a
    // challenge line that also holds one of the other markers, so testing it
    // first changes no result and keeps a long replay fast.)
    if (holds(line, "eligible for farming")) {
        const bool digitFirst = !message.empty() && message[0] >= '0' && message[0] <= '9';
        if (!digitFirst && holds(message, "challengeFound")) {
            // Clients from 2.5.7: "challenge_hash: 4e3b0f2d9a ...3 plots were eligible for
            // farming challengeFound 0 V1 proofs and 0 V2 qualities. Time: 0.12346 s. Total 1250
            // plots"
            ev.kind = K::Challenge;
            ev.eligible = toInt(after(message, "..."));
            ev.proofs = toInt(after(message, "challengeFound "));
            ev.time = toDouble(after(message, "Time: ", true));
            ev.plots = toInt(after(message, "Total "));
            if (!readableChallenge(ev)) ev.kind = K::Other;
            return ev;
        }
        const Words w = words(message);
        if (w.count < 15) return ev;  // Other: not a challenge we can read
        ev.kind = K::Challenge;
        ev.eligible = toInt(w.word[0]);
        ev.proofs = toInt(w.word[8]);
        ev.time = toDouble(w.word[11]);
        ev.plots = toInt(w.word[14]);
        if (!readableChallenge(ev)) ev.kind = K::Other;
        return ev;
    }
    switch (marked()) {
        case K::SlowLookup: {
            ev.kind = K::SlowLookup;
            std::string_view seconds = after(line, "took: ", true);
            if (!seconds.empty() && seconds.back() == '.')
                seconds.remove_suffix(1);  // sentence end
            ev.time = toDouble(seconds);
            if (!std::isfinite(ev.time) || ev.time <= 0) ev.kind = K::Other;
            return ev;
        }
        case K::PlotLoadFailed: {
            ev.kind = K::PlotLoadFailed;
            const std::string_view plot = plotAfter(line, "Failed to open file");
            ev.text = toQString(plot);
            ev.plot = ev.text;
            // The client's reason follows the plot: its first sentence will do.
            if (!plot.empty()) {
                std::string_view rest =
                    line.substr(static_cast<size_t>(plot.data() + plot.size() - line.data()));
                while (!rest.empty() && (rest.front() == '.' || rest.front() == ' '))
                    rest.remove_prefix(1);
                while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' '))
                    rest.remove_suffix(1);
                ev.reason = toQString(rest.substr(0, 300));
            }
            return ev;
        }
        case K::LookupFailed: {
            ev.kind = K::LookupFailed;
            const std::string_view rest = afterLevel(line);
            ev.text = toQString(rest.empty() ? message : rest);
            return ev;
        }
        case K::ProofDropped:
            ev.kind = K::ProofDropped;
            ev.phaseOut = holds(line, "phase-out");
            ev.text = toQString(plotAfter(
                line, ev.phaseOut ? std::string_view("plots:") : std::string_view(" for ")));
            return ev;
        case K::SearchingDirs: {
            ev.kind = K::SearchingDirs;
            const size_t first = line.find('[');
            if (first != std::string_view::npos) {
                const size_t second = line.find('[', first + 1);
                ev.text =
                    QChar('[') + toQString(line.substr(first + 1, second == std::string_view::npos
                                                                      ? std::string_view::npos
                                                                      : second - first - 1));
            }
            return ev;
        }
        case K::FoundPlot:
            ev.kind = K::FoundPlot;
            return ev;
        case K::PlotWarning: {
            ev.kind = K::PlotWarning;
            // The text after the level: a short logger name's padding may hold the
            // five-space cut, so the cut's message is not the warning's.
            const size_t level = line.find(": WARNING");
            std::string_view rest =
                level == std::string_view::npos ? message : line.substr(level + 9);
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
            ev.text = toQString(rest);
            ev.leftOut = holds(line, "Plot compression level") ||
                         holds(line, "Not farming compressed plot") ||
                         holds(line, "pool public key that is not in");
            // Which plot, and why the client leaves it out.
            struct Why {
                std::string_view words, before, reason;
            };
            static constexpr Why kWhy[] = {
                {"Not farming compressed plot", "Not farming compressed plot", "compression"},
                {"Plot compression level", "Not farming plot", "compression"},
                {"We assume the file is being copied", "Not farming plot", "copying"},
                {"farmer public key that is not in", "Plot", "farmerKey"},
                {"pool public key that is not in", "Plot", "poolKey"},
                {"Have multiple copies of the plot", "Have multiple copies of the plot",
                 "duplicate"},
            };
            for (const Why& why : kWhy) {
                if (!holds(line, why.words)) continue;
                ev.plot = toQString(plotAfter(rest, why.before));
                ev.reason = QString::fromLatin1(why.reason.data(), qsizetype(why.reason.size()));
                break;
            }
            return ev;
        }
        case K::LoadedTotal: {
            ev.kind = K::LoadedTotal;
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
                ev.kind = K::Other;
            }
            return ev;
        }
        case K::RefreshBatch:
            // Clients 1.2.4 to 1.2.9: "refresh_batch: loaded_plots 10, loaded_size 0.99 TiB, …"
            ev.kind = K::RefreshBatch;
            ev.plots = toInt(after(line, "loaded_plots "));
            ev.size = toDouble(after(line, "loaded_size ", true));
            if (ev.plots < 0 || !std::isfinite(ev.size) || ev.size < 0) ev.kind = K::Other;
            return ev;
        case K::PlotRefresh:
            ev.kind = K::PlotRefresh;
            ev.plots = toInt(after(line, "total plots: "));
            return ev;
        case K::Connected:
        case K::Disconnected:
        case K::Reconnecting:
            ev.kind = marked();
            return ev;
        case K::CannotConnect:
            ev.kind = K::CannotConnect;
            ev.text = toQString(line);
            ev.certificateFailed = holds(line, "CERTIFICATE_VERIFY_FAILED");
            ev.connectCallFailed = holds(line, "Connect call failed");
            ev.timedOut =
                holds(line, "timeout") || holds(line, "\xe8\xb6\x85\xe6\x97\xb6");  // "超时"
            return ev;
        default:
            return ev;
    }
}

}  // namespace pw
