// `fork-sim history`: days of past farming written as a harvester's debug.log,
// stamped in the past, for history tests, benchmarks and the demo.
#include "fork_sim.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace forksim {

namespace {

// Goes to standard output for --help and to standard error after a mistake. The defaults it names
// (9 seconds, 2.1.1) are set in runHistory and must be changed in both places.
const char* kUsage =
    "Usage: fork-sim history --out FILE --days N [--version V] [--plots N] [--seed N]\n"
    "                        [--every-s S] [--away HOURS_AGO:HOURS]... [--slow "
    "HOURS_AGO:HOURS:S]...\n"
    "                        [--stopped HOURS_AGO:HOURS]... [--burst N]\n"
    "                        [--clock-back HOURS_AGO:MINUTES]... [--end-epoch SECONDS]\n"
    "Writes N days of challenge lines up to ten seconds ago (or up to --end-epoch),\n"
    "one every S seconds (9), as client version V (2.1.1) writes them, in local time.\n"
    "--away leaves the farmer away for a while (no challenges, the harvester's\n"
    "attempts to reach it instead); --stopped stops the harvester (no line at all);\n"
    "--slow makes every lookup of a while take S seconds; --burst writes N challenge\n"
    "lines of the same stamp at each signage point (a harvester that fell behind);\n"
    "--clock-back sets the machine's clock back by MINUTES at that point.\n";

// Starts `agoHours` before the end of the history and lasts `hours`. `seconds` is the lookup time
// for --slow; --clock-back stores its minutes there and leaves `hours` at 0.
struct Span {
    double agoHours = 0;
    double hours = 0;
    double seconds = 0;
};

// The closing %c catches trailing text: "5:2" converts two fields, but "5:2x" converts three and
// is refused. A span may not be longer than its start is ago, so it cannot reach past the end of
// the history.
bool parseSpan(const std::string& text, bool withSeconds, Span& span) {
    char extra = 0;
    int n = withSeconds
                ? std::sscanf(text.c_str(), "%lf:%lf:%lf%c", &span.agoHours, &span.hours,
                              &span.seconds, &extra)
                : std::sscanf(text.c_str(), "%lf:%lf%c", &span.agoHours, &span.hours, &extra);
    return n == (withSeconds ? 3 : 2) && span.hours > 0 && span.agoHours >= span.hours;
}

int usageError(const std::string& why) {
    std::cerr << "fork-sim history: " << why << "\n" << kUsage;
    return 2;
}

}  // namespace

// Checks all options before opening the file, then walks from the oldest moment to the end in
// equal steps, each giving the lines that a harvester in that state would write. Returns 0 on
// success or --help, 1 when the file cannot be written and 2 for wrong options.
int runHistory(const std::vector<std::string>& args) {
    std::string out;
    long days = 0, plots = 400, seed = 1;
    double every = 9;
    std::string version = "2.1.1";
    std::vector<Span> away, slow, stopped, back;
    long burst = 1;
    long long endEpoch = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= args.size()) return usageError("missing value for " + a);
        const std::string& v = args[++i];
        // The std::sto* functions throw when no number can be read or it is out of range; the
        // catch below turns both into a usage error.
        try {
            if (a == "--out")
                out = v;
            else if (a == "--days")
                days = std::stol(v);
            else if (a == "--plots")
                plots = std::stol(v);
            else if (a == "--seed")
                seed = std::stol(v);
            else if (a == "--every-s")
                every = std::stod(v);
            else if (a == "--version")
                version = v;
            else if (a == "--burst")
                burst = std::stol(v);
            else if (a == "--end-epoch")
                endEpoch = std::stoll(v);
            else if (a == "--stopped") {
                Span sp;
                if (!parseSpan(v, false, sp)) return usageError("bad span " + v);
                stopped.push_back(sp);
            } else if (a == "--clock-back") {
                // HOURS_AGO:MINUTES: a point and a jump, not a span.
                Span sp;
                char extra = 0;
                if (std::sscanf(v.c_str(), "%lf:%lf%c", &sp.agoHours, &sp.seconds, &extra) != 2 ||
                    sp.agoHours <= 0 || sp.seconds <= 0)
                    return usageError("bad clock change " + v);
                back.push_back(sp);
            } else if (a == "--away" || a == "--slow") {
                Span s;
                if (!parseSpan(v, a == "--slow", s)) return usageError("bad span " + v);
                (a == "--away" ? away : slow).push_back(s);
            } else {
                return usageError("unknown option " + a);
            }
        } catch (const std::exception&) {
            return usageError("bad number " + v);
        }
    }
    // The lower bound on `every` also keeps the step above zero, without which the main loop would
    // not advance.
    if (out.empty() || days <= 0 || days > 400 || every < 1 || plots < 0 || burst < 1 ||
        burst > 100 || endEpoch < 0)
        return usageError(
            "--out and --days (1 to 400) are needed; --every-s at least 1, --burst 1 to 100");

    // Only the fields that logLine and challengeLine read are filled. The scenario stays empty, so
    // no eligible_bonus applies.
    Identity id;
    id.exe = "chia";
    id.version = version;
    id.ver = versionParts(version);
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (!f) {
        std::cerr << "fork-sim history: cannot write " << out << std::endl;
        return 1;
    }
    std::mt19937 rng(static_cast<unsigned>(seed));
    using Clock = std::chrono::system_clock;
    // With --end-epoch, the same options and time zone give the same log on each run, as the seed
    // is fixed too.
    const auto end = endEpoch > 0 ? Clock::time_point(std::chrono::seconds(endEpoch))
                                  : Clock::now() - std::chrono::seconds(10);
    const auto begin = end - std::chrono::hours(24 * days);
    const auto hoursAgo = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::ratio<3600>>(end - t).count();
    };
    // The start is included and the end is not: 5:2 covers 5 hours ago down to just above 3. Where
    // spans overlap, the first one given wins.
    const auto within = [&](const std::vector<Span>& spans, double ago) -> const Span* {
        for (const Span& s : spans)
            if (ago <= s.agoHours && ago > s.agoHours - s.hours) return &s;
        return nullptr;
    };
    const std::string peer = "PeerInfo(_ip=IPv4Address('127.0.0.1'), _port=8447)";
    const std::string logger = id.exe + ".harvester.harvester";
    const auto step = std::chrono::milliseconds(static_cast<long>(every * 1000));
    bool connected = false;
    std::string text;
    // `real` is the true time and decides which spans apply; only the stamp `t` follows the
    // machine's clock.
    for (auto real = begin; real < end; real += step) {
        const double ago = hoursAgo(real);
        // What the clock says: set back at each change already past.
        auto t = real;
        // Changes add up: with 10:30 and 5:15, a line from 4 hours ago is stamped 45 minutes
        // early. Lines stay in true order, so the stamps jump back at each change.
        for (const Span& b : back)
            if (ago <= b.agoHours) t -= std::chrono::seconds(static_cast<long>(b.seconds * 60));
        // Tested before `away`, so a stopped harvester writes nothing even when both spans match.
        // Clearing `connected` brings a new "Connected" line once it resumes.
        if (within(stopped, ago)) {
            connected = false;
            continue;
        }
        if (within(away, ago)) {
            if (connected) text += logLine(id, t, logger, "INFO", "peer disconnected " + peer);
            // A harvester without its farmer keeps trying to reach it.
            text += logLine(
                id, t, logger, "INFO",
                (id.atLeast(1, 8, 0) ? "Failed to connect to " : "Reconnecting to peer ") + peer);
            connected = false;
            continue;
        }
        if (!connected)
            text += logLine(id, t, "harvester_server", "INFO", "Connected with farmer " + peer);
        connected = true;
        const Span* s = within(slow, ago);
        // The lines of a burst share one stamp, but each draws its own hash and counts. Outside a
        // slow span the 0 leaves the lookup time to chance.
        for (long k = 0; k < burst; ++k)
            text +=
                logLine(id, t, logger, "INFO", challengeLine(id, rng, plots, s ? s->seconds : 0));
        // Writes in blocks of about 1 MiB, so a long history is not held in memory whole.
        if (text.size() > (1 << 20)) {
            std::fwrite(text.data(), 1, text.size(), f);
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), f);
    // The stream's error flag stays set after a failed write, so this one check also covers the
    // blocks written in the loop. It has to come before fclose, which ends the stream.
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        std::cerr << "fork-sim history: cannot write " << out << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace forksim
