#include "harvest/log_parser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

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
        for (; i + 16 <= n; i += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, w))) present_ |= 1u << 1;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, l))) present_ |= 1u << 2;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, s))) present_ |= 1u << 3;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, f))) present_ |= 1u << 4;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, u))) present_ |= 1u << 5;
        }
#endif
        for (; i < n; ++i)
            if (const int b = bitOf(p[i]); b > 0) present_ |= 1u << b;
    }
    bool may(char c) {
        if (!scanned_) scan();
        return present_ & (1u << bitOf(c));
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

}  // namespace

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

bool LogParser::skippable(std::string_view line, qint64 before) {
    // A stamp of its own in front: whatever parse() makes of the line, this
    // is its stamp (a valid stamp holds no space, so no cut falls inside it).
    qint64 stamp = 0;
    if (line.size() < 24 || line[23] != ' ' || !parseStamp(line.substr(0, 23), &stamp) ||
        stamp >= before)
        return false;
    // Not a challenge: no marker, and no NUL whose removal could join one.
    // One pass: the NULs, and the marker's rare 'b' and 'f' four apart.
    constexpr std::string_view kMarker = "eligible for farming";
    constexpr size_t kB = 5, kF = 9;  // where they stand in the marker
    const char* p = line.data();
    const size_t n = line.size();
    auto markerAt = [&](size_t b) {  // a 'b' at b: the marker around it?
        return b >= kB && b - kB + kMarker.size() <= n &&
               std::memcmp(p + b - kB, kMarker.data(), kMarker.size()) == 0;
    };
#if defined(__SSE2__)
    // Gathered over the line and looked at once: most lines have neither. The
    // line holds at least a stamp, so the last block may overlap the one
    // before it instead of a byte-by-byte tail.
    const __m128i zero = _mm_setzero_si128(), bs = _mm_set1_epi8('b'), fs = _mm_set1_epi8('f');
    __m128i nuls = zero, pairs = zero;
    constexpr size_t kBlock = 16 + (kF - kB);
    static_assert(kBlock <= 24);
    auto block = [&](size_t i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kF - kB));
        nuls = _mm_or_si128(nuls, _mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(c, zero)));
        pairs = _mm_or_si128(pairs, _mm_and_si128(_mm_cmpeq_epi8(a, bs), _mm_cmpeq_epi8(c, fs)));
    };
    for (size_t at = 0; at + kBlock <= n; at += 16)
        block(at);
    block(n - kBlock);
    if (_mm_movemask_epi8(nuls)) return false;
    if (!_mm_movemask_epi8(pairs)) return true;
        // A 'b' and an 'f' four apart somewhere: look closely.
#endif
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\0') return false;
        if (p[i] == 'b' && markerAt(i)) return false;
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
    // Real clients pad the level to eight characters, so a WARNING has only
    // two spaces after it and no five-space cut: plotting warnings are read
    // by their level instead.
    auto isPlotWarning = [&] {
        return gate.may('W') && holds(line, ": WARNING") &&
               (holds(line, ".plotting.") || holds(line, "plot_tools"));
    };
    // Farmer connection lines are read by their markers too: their loggers and
    // levels differ between client generations, and so does the padding.
    auto isConnectionLine = [&] {
        return gate.mayConnect() &&
               (holds(line, "Cannot connect to host") || holds(line, "Failed to connect to") ||
                holds(line, "Reconnecting to peer") || holds(line, "Connected with farmer") ||
                holds(line, "peer disconnected"));
    };
    // The client's own slow-lookup warning: a padded WARNING level, no cut.
    auto isSlowLookup = [&] { return gate.may('L') && holds(line, "Looking up qualities on"); };
    if (!hasMessage && !isPlotWarning() && !isConnectionLine() && !isSlowLookup()) return ev;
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
    if (isSlowLookup()) {
        ev.kind = LogEvent::Kind::SlowLookup;
        std::string_view seconds = after(line, "took: ", true);
        if (!seconds.empty() && seconds.back() == '.') seconds.remove_suffix(1);  // end of sentence
        ev.time = toDouble(seconds);
        if (!std::isfinite(ev.time) || ev.time <= 0) ev.kind = LogEvent::Kind::Other;
        return ev;
    }
    if (gate.may('S') && holds(line, "Searching directories")) {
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
    if (gate.may('F') && holds(line, "Found plot")) {
        ev.kind = LogEvent::Kind::FoundPlot;
        return ev;
    }
    if ((gate.may('W') && holds(line, "plot_tools: WARNING")) || isPlotWarning()) {
        ev.kind = LogEvent::Kind::PlotWarning;
        // The text after the level: a short logger name's padding may hold the
        // five-space cut, so the cut's message is not the warning's.
        const size_t level = line.find(": WARNING");
        std::string_view rest = level == std::string_view::npos ? message : line.substr(level + 9);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        ev.text = toQString(rest);
        return ev;
    }
    if (gate.may('L') && holds(line, "Loaded a total")) {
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
    if (gate.may('_') && holds(line, "refresh_batch: loaded_plots")) {
        // Clients 1.2.4 to 1.2.9: "refresh_batch: loaded_plots 10, loaded_size 0.99 TiB, …"
        ev.kind = LogEvent::Kind::RefreshBatch;
        ev.plots = toInt(after(line, "loaded_plots "));
        ev.size = toDouble(after(line, "loaded_size ", true));
        if (ev.plots < 0 || !std::isfinite(ev.size) || ev.size < 0) ev.kind = LogEvent::Kind::Other;
        return ev;
    }
    if (gate.may('_') && holds(line, "_plot_refresh_callback: event done")) {
        ev.kind = LogEvent::Kind::PlotRefresh;
        ev.plots = toInt(after(line, "total plots: "));
        return ev;
    }
    if (!gate.mayConnect()) return ev;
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

}  // namespace pw
