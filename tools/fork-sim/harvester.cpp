// The harvester loop and its debug.log writer (real line format, rotation),
// and the daemon.
#include "fork_sim.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace forksim {

// ---------------------------------------------------------------- log writing

class Log {
  public:
    // Keeps a reference to the Identity, not a copy, so `id` must outlive the Log. The folder is
    // created first because the file is opened inside it.
    explicit Log(const Identity& id) : id_(id) {
        fs::create_directories(id.logFile().parent_path());
        // The default is 50 MiB (50 * 1024 * 1024). A small rotate_bytes makes rotation happen
        // after a few lines.
        rotateBytes_ = id.scenario.num("rotate_bytes", 52428800);
        open();
    }
    ~Log() {
        if (f_) std::fclose(f_);
    }

    // The whole line is built before it is written and then flushed, so a reader following the
    // file sees it at once. The size is checked only afterwards: a file may pass the limit by part
    // of its last line, but no line is split between two files.
    void line(const std::string& logger, const std::string& level, const std::string& message) {
        const std::string text =
            logLine(id_, std::chrono::system_clock::now(), logger, level, message);
        std::fwrite(text.data(), 1, text.size(), f_);
        std::fflush(f_);
        // After a write in append mode the position is the end of the file, so this also counts
        // what earlier runs left there.
        if (std::ftell(f_) >= rotateBytes_) rotate();
    }
    // A line without a header (a traceback's).
    void raw(const std::string& text) {
        // There is no size check here; the next line() does it.
        std::fputs((text + "\n").c_str(), f_);
        std::fflush(f_);
    }

  private:
    void open() { f_ = os::openForAppend(id_.logFile()); }
    // The file is closed before it is renamed, since Windows usually refuses to rename an open
    // file, and open() then starts a new one under the old name.
    void rotate() {
        std::fclose(f_);
        const std::string base = id_.logFile().string();
        std::error_code ec;
        // Runs from the highest number down so each name is free before the next file moves into
        // it: .6 to .7, then .5 to .6, and so on to .1 to .2. The former .7 is replaced, so at
        // most seven old files stay. The error code swallows the numbers that do not exist yet.
        for (int i = 6; i >= 1; --i)
            fs::rename(base + "." + std::to_string(i), base + "." + std::to_string(i + 1), ec);
        fs::rename(base, base + ".1", ec);
        open();
    }

    const Identity& id_;
    std::FILE* f_ = nullptr;
    long rotateBytes_;
};

// Builds stamp, optional version, "harvester", logger, level and message, ending in a newline. The
// logger is padded to 24 characters and the level to 8: "harvester_server" gets eight spaces,
// while "chia.harvester.harvester" is exactly 24 and gets none. The live harvester and runHistory
// both use it, so a change here alters both kinds of log.
std::string logLine(const Identity& id, std::chrono::system_clock::time_point at,
                    const std::string& logger, const std::string& level,
                    const std::string& message) {
    char stamp[32];
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    // strftime has no milliseconds, so they are taken from the full count: a count ending in 5042
    // gives 42, printed as "042".
    const long ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() %
             1000);
    const std::tm tm = os::localTime(t);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char millis[8];
    std::snprintf(millis, sizeof millis, "%03ld", ms);
    std::string head = std::string(stamp) + "." + millis + " ";
    // From 2.4.4 on the version stands between the stamp and "harvester". atLeast() reads three
    // entries of `ver`, so the Identity must have them filled.
    if (id.atLeast(2, 4, 4)) head += id.version + " ";
    std::string lg = logger;
    // The length test matters: resize() alone would cut a longer logger name.
    if (lg.size() < 24) lg.resize(24, ' ');
    std::string lv = level;
    if (lv.size() < 8) lv.resize(8, ' ');
    return head + "harvester " + lg + ": " + lv + " " + message + "\n";
}

// Tests the newest version first, so the first match decides: 1.8.0 and later print the
// IPv4Address form, 1.7.x the host= form, and anything older a Python dict.
std::string peerText(const Identity& id, const std::string& host, int port) {
    if (id.atLeast(1, 8, 0))
        return "PeerInfo(_ip=IPv4Address('" + host + "'), _port=" + std::to_string(port) + ")";
    if (id.atLeast(1, 7, 0))
        return "PeerInfo(host='" + host + "', port=" + std::to_string(port) + ")";
    return "{'host': '" + host + "', 'port': " + std::to_string(port) + "}";
}

// Sleeps in slices of at most 50 ms so that a stop request ends the wait early; callers must check
// stopped() again afterwards. The steady clock keeps the length right when the system time is
// changed. Zero or a negative `ms` returns at once.
void sleepMs(long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopped() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(50, ms)));
}

// std::to_string has a fixed six decimals, while the log texts need their own count: fixed(12.4,
// 1) is "12.4" and fixed(0.05, 5) is "0.05000".
std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Collects the plot files, sorts them, drops the bad, the small and the duplicate ones, then logs
// the summary in the version's own wording. Results go out through the three references;
// `firstPlot` is left as it was when no file remains. runHarvester calls it once, before its loop,
// so files added later are not noticed.
void loadPlots(const Identity& id, Log& log, const YAML::Node& config, long& plotCount,
               long& oldPlots, std::string& firstPlot) {
    const std::string pkg = id.exe;
    // The size is assumed per plot and not read from the files: 103840 / 1024 is 101.40625 GiB, so
    // 400 plots are reported as about 39.61 TiB.
    const double gib = id.scenario.num("plot_size_mib", 103840) / 1024.0;  // k32 by default
    std::vector<std::string> dirs = plotDirectories(config);
    std::vector<std::string> found;
    for (const auto& d : dirs) {
        std::error_code ec;
        if (!fs::is_directory(d, ec)) {
            log.line(pkg + (id.atLeast(1, 2, 4) ? ".plotting.util" : ".plotting.plot_tools"),
                     "WARNING", "Directory: " + d + " does not exist.");
            continue;
        }
        // Subfolders are not searched, and a folder that cannot be opened gives no entries.
        for (const auto& e : fs::directory_iterator(d, ec))
            if (e.path().extension() == ".plot" || e.path().extension() == ".plot2")
                found.push_back(e.path().string());
    }
    // Directory order is unspecified. Sorting by full path fixes which files bad_plots hits, which
    // copy of a duplicate is farmed and which plot comes first.
    std::sort(found.begin(), found.end());
    // bad_plots=N: the first N plot files cannot be opened, as a damaged file
    // gives; min_plot_mib=M: smaller files are taken for files being copied;
    // two files of the same plot id are one plot, with the client's warning.
    const long bad = id.scenario.num("bad_plots", 0);
    const long minMib = id.scenario.num("min_plot_mib", 0);
    std::vector<std::string> farmed;
    std::map<std::string, std::vector<std::string>> byId;
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string& p = found[i];
        // With bad_plots=2 the files at index 0 and 1 are refused. They leave the loop before the
        // id is taken, so they do not count as copies of another plot.
        if (static_cast<long>(i) < bad) {
            log.line(pkg + ".plotting.manager", "ERROR",
                     "Failed to open file " + p +
                         ". Invalid file: bad magic number. Traceback (most recent call last):");
            log.raw("  File \"chia/plotting/manager.py\", line 300, in process_file");
            continue;
        }
        std::error_code sec;
        const auto bytes = fs::file_size(p, sec);
        // Zero turns the check off, and a file whose size cannot be read is not treated as small.
        // With min_plot_mib=100 the limit is 104857600 bytes; a file of exactly that size is
        // farmed.
        if (minMib > 0 && !sec && bytes < static_cast<std::uintmax_t>(minMib) * 1048576) {
            log.line(pkg + ".plotting.manager", "WARNING",
                     "Not farming plot " + p + ". Size is " + fixed(double(bytes) / 1073741824, 2) +
                         " GiB, but expected at least: " + fixed(double(minMib) / 1024, 2) +
                         " GiB. We assume the file is being copied.");
            continue;
        }
        const std::string stem = fs::path(p).stem().string();
        // The id is what follows the last dash: "plot-k32-abc.plot" gives "abc". Without a dash,
        // npos + 1 wraps to 0 and the whole stem is the id.
        const std::string plotId = stem.substr(stem.find_last_of('-') + 1);
        byId[plotId].push_back(p);
        // Only the first copy in sorted order is farmed; the others are kept in byId for the
        // warning below.
        if (byId[plotId].size() == 1) farmed.push_back(p);
    }
    for (const auto& [plotId, copies] : byId) {
        if (copies.size() < 2) continue;
        std::string list = "[";
        for (size_t i = 0; i < copies.size(); ++i)
            list += (i ? ", '" : "'") + copies[i] + "'";
        log.line(pkg + ".plotting.manager", "WARNING",
                 "Have multiple copies of the plot " + fs::path(copies[0]).filename().string() +
                     " in " + list + "]");
    }
    found = farmed;
    oldPlots = 0;
    // Only ".plot" files count as old, and extra_plots, which have no file, are all added as old
    // ones. Three .plot, two .plot2 and extra_plots=10 give a plotCount of 15 and an oldPlots of
    // 13.
    for (const auto& p : found)
        if (fs::path(p).extension() == ".plot") ++oldPlots;
    plotCount = static_cast<long>(found.size()) + id.scenario.num("extra_plots", 0);
    oldPlots += id.scenario.num("extra_plots", 0);
    if (!found.empty()) firstPlot = found.front();
    const double tib = static_cast<double>(plotCount) * gib / 1024.0;
    // Clients before 1.2.4 list the folders and every plot before the total; later ones write a
    // single line, whose wording changes at 1.3.0. Extra plots appear in the totals but get no
    // "Found plot" line.
    if (!id.atLeast(1, 2, 4)) {
        std::string list = "[";
        for (size_t i = 0; i < dirs.size(); ++i)
            list += (i ? ", '" : "'") + dirs[i] + "'";
        list += "]";
        log.line(pkg + ".plotting.plot_tools", "INFO", "Searching directories " + list);
        for (const auto& p : found)
            log.line(pkg + ".plotting.plot_tools", "INFO", "Found plot " + p + " of size 32");
        log.line(pkg + ".plotting.plot_tools", "INFO",
                 "Loaded a total of " + std::to_string(plotCount) + " plots of size " +
                     fixed(tib, 14) + " TiB, in 0.10002422332763672 seconds");
    } else if (!id.atLeast(1, 3, 0)) {
        log.line(pkg + ".harvester.harvester", "INFO",
                 "refresh_batch: loaded_plots " + std::to_string(plotCount) + ", loaded_size " +
                     fixed(tib, 2) + " TiB, removed_plots 0, processed_plots " +
                     std::to_string(plotCount) + ", remaining_plots 0, duration: 0.12 seconds");
    } else {
        const std::string n = std::to_string(plotCount);
        log.line(pkg + ".plotting.manager", "INFO",
                 "_plot_refresh_callback: event done, loaded " + n + ", removed 0, processed " + n +
                     ", remaining 0, duration: 0.05 seconds, total plots: " + n);
    }
}

// Draws from `rng` in a fixed order: ten for the hash, one per farmable plot, one per eligible
// plot, one for the time. The same seed and arguments therefore repeat the same lines, and adding
// or moving a draw changes every line after it. `plots` is only printed as the total; `farmable`
// decides how many can pass.
std::string challengeLine(const Identity& id, std::mt19937& rng, long plots, double forcedTime,
                          long farmable) {
    if (farmable < 0) farmable = plots;
    static const char* hex = "0123456789abcdef";
    std::string hash;
    for (int i = 0; i < 10; ++i)
        hash += hex[rng() % 16];
    // About one plot in 512 passes the filter.
    long eligible = 0;
    // With 400 plots this gives about 0.8 eligible plots per challenge on average, so many lines
    // show zero.
    for (long i = 0; i < farmable; ++i)
        if (rng() % 512 == 0) ++eligible;
    // Added after the filter, so eligible_bonus=1 gives each line at least one eligible plot. The
    // bonus plots take part in the proof draw below.
    eligible += id.scenario.num("eligible_bonus", 0);
    long proofs = 0;
    for (long i = 0; i < eligible; ++i)
        if (rng() % 8 == 0) ++proofs;
    // Lookups take 0.05 to 0.949 s when a plot is eligible and 0.001 to 0.0049 s when none is. The
    // draw is made even if forcedTime then replaces the result, so a slow lookup does not shift
    // the random sequence.
    double t = eligible ? 0.05 + (rng() % 900) / 1000.0 : 0.001 + (rng() % 40) / 10000.0;
    if (forcedTime > 0) t = forcedTime;
    const std::string n = std::to_string(eligible), m = std::to_string(proofs),
                      k = std::to_string(plots);
    if (id.atLeast(2, 5, 7))
        return "challenge_hash: " + hash + " ..." + n +
               " plots were eligible for farming challengeFound " + m +
               " V1 proofs and 0 V2 qualities. Time: " + fixed(t, 5) + " s. Total " + k + " plots";
    return n + " plots were eligible for farming " + hash + "... Found " + m +
           " proofs. Time: " + fixed(t, 5) + " s. Total " + k + " plots";
}

// Stop requests are taken before the pid is written, so a process that finds the pid can already
// ask for an end. After loading, each turn of the outer loop is one attempt to reach the farmer,
// and the inner loop farms until the farmer leaves or a stop comes.
int runHarvester(const Identity& id) {
    os::takeStopRequests(stopFile(id, "harvester"));
    writePid(id, "harvester");
    Log log(id);
    const std::string pkg = id.exe;
    YAML::Node config;
    try {
        config = loadConfig(id);
    } catch (const std::exception& e) {
        log.line(pkg + ".harvester.harvester", "ERROR",
                 std::string("Cannot read config.yaml: ") + e.what());
        return 1;
    }
    log.line(pkg + ".harvester.harvester", "INFO", "Starting harvester");
    long plots = 0;
    long oldPlots = 0;
    std::string firstPlot;
    loadPlots(id, log, config, plots, oldPlots, firstPlot);
    // phase_out=1: old-format plots are skipped before the filter, and
    // phase_out_drop_every=K drops an old plot's proof every K-th challenge.
    const bool phaseOut = id.scenario.flag("phase_out");
    const long dropEvery = id.scenario.num("phase_out_drop_every", 0);

    const auto [host, port] = farmerPeer(config);
    const std::string peer = peerText(id, host, port);
    // Without a "seed" the pid is used, so runs usually differ; set one for repeatable challenge
    // lines.
    std::mt19937 rng(static_cast<unsigned>(id.scenario.num("seed", long(os::currentPid()))));
    const long challengeMs = id.scenario.num("challenge_ms", 9000);
    const long retryMs = id.scenario.num("retry_ms", 3000);
    const std::string addr = host + ":" + std::to_string(port);
    // farm_ca=<text>: the farmer only accepts a harvester whose installed CA
    // (config/ssl/ca/private_ca.crt) holds that text.
    const std::string farmCa = id.scenario.get("farm_ca");
    // Reads the file again at each attempt, so a CA installed while the harvester waits is
    // accepted without a restart. Trailing white space in the file is ignored; the rest must match
    // exactly. A missing file reads as empty and is refused.
    const auto caRefused = [&] {
        if (farmCa.empty()) return false;
        std::ifstream in(id.root / "config" / "ssl" / "ca" / "private_ca.crt");
        std::string installed((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        while (!installed.empty() && std::isspace(static_cast<unsigned char>(installed.back())))
            installed.pop_back();
        return installed != farmCa;
    };
    while (!stopped()) {
        if (id.scenario.flag("cert_error") || caRefused()) {
            // Real clients write these from harvester_server, at INFO.
            log.line("harvester_server", "INFO",
                     "Cannot connect to host " + addr +
                         " ssl:True [SSLCertVerificationError: (1, '[SSL: "
                         "CERTIFICATE_VERIFY_FAILED] certificate "
                         "verify failed: certificate signature failure (_ssl.c:1129)')]");
            sleepMs(retryMs);
            continue;
        }
        const os::Socket fd = os::connectTo(host, port, 2000);
        if (fd == os::kNoSocket) {
            log.line("harvester_server", "INFO",
                     "Cannot connect to host " + addr +
                         " ssl:<ssl.SSLContext object at 0x7f9997210940> [Connect call failed ('" +
                         host + "', " + std::to_string(port) + ")]");
            sleepMs(retryMs);
            // A stop may have ended the sleep early; the retry line is then left out and the loop
            // ends.
            if (!stopped())
                log.line(pkg + ".harvester.harvester", "INFO",
                         (id.atLeast(1, 8, 0) ? "Failed to connect to " : "Reconnecting to peer ") +
                             peer);
            continue;
        }
        log.line("harvester_server", "INFO", "Connected with farmer " + peer);
        // Farm until the farmer goes away.
        auto next = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::min(challengeMs, 1000L));
        bool connected = true;
        // Counts from this connection, so the every-K-th and after-N settings below start again
        // after a reconnect. `plots` is declared outside the loop and keeps its reduced value.
        long challenges = 0;
        while (!stopped() && connected) {
            std::vector<bool> readable;
            os::waitReadable({fd}, readable, 50);
            if (readable[0]) {
                char buf[256];
                // Received bytes are discarded; the read only serves to notice that the farmer has
                // closed the connection.
                if (os::receive(fd, buf, sizeof buf) <= 0) connected = false;
            }
            if (connected && std::chrono::steady_clock::now() >= next) {
                // Steps from the previous due time and not from now, so small delays do not add
                // up.
                next += std::chrono::milliseconds(challengeMs);
                ++challenges;
                // silent_after=N: no challenge line after the first N.
                const long silentAfter = id.scenario.num("silent_after", 0);
                // The connection stays open and the counter goes on; the harvester just goes
                // quiet, which also skips the drops and slow lookups below.
                if (silentAfter > 0 && challenges > silentAfter) continue;
                // plots_drop_after=N, plots_drop_by=M: M plots go away at the N-th challenge.
                if (challenges == id.scenario.num("plots_drop_after", 0)) {
                    plots = std::max(0L, plots - id.scenario.num("plots_drop_by", 1));
                    const std::string n = std::to_string(plots);
                    if (id.atLeast(1, 3, 0))
                        log.line(pkg + ".plotting.manager", "INFO",
                                 "_plot_refresh_callback: event done, loaded 0, removed " +
                                     std::to_string(id.scenario.num("plots_drop_by", 1)) +
                                     ", processed " + n +
                                     ", remaining 0, duration: 0.05 seconds, "
                                     "total plots: " +
                                     n);
                    else
                        log.line(
                            pkg + ".plotting.plot_tools", "INFO",
                            "Loaded a total of " + n + " plots of size 0.1 TiB, in 0.1 seconds");
                }
                // slow_every=K, slow_s=X: every K-th lookup takes X seconds, with
                // the client's own warning first.
                const long slowEvery = id.scenario.num("slow_every", 0);
                double forced = 0;
                // With slow_every=3 challenges 3, 6 and 9 are slow. Testing for a positive value
                // first also keeps the modulo from dividing by zero.
                if (slowEvery > 0 && challenges % slowEvery == 0) {
                    forced = std::strtod(id.scenario.get("slow_s", "12.4").c_str(), nullptr);
                    // Written as a negation so that it catches NaN too, besides zero, negative
                    // numbers and text that strtod cannot read.
                    if (!(forced > 0)) forced = 12.4;
                    log.line(pkg + ".harvester.harvester", "WARNING",
                             "Looking up qualities on /plots/plot-k32-slow.plot took: " +
                                 fixed(forced, 1) + ". This should be below " +
                                 (id.atLeast(2, 0, 0) ? "8" : "5") +
                                 " seconds to minimize risk of losing rewards.");
                }
                if (phaseOut && dropEvery > 0 && challenges % dropEvery == 0) {
                    const std::string file =
                        firstPlot.empty() ? "/plots/plot-k32-old.plot" : firstPlot;
                    log.line(pkg + ".harvester.harvester", "INFO",
                             "Proof dropped due to hard fork phase-out of v1 plots: " + file);
                    log.line(pkg + ".harvester.harvester", "INFO",
                             "File: " + file + " Plot ID: 0x" + std::string(64, 'a') +
                                 ", challenge: 0x" + std::string(64, 'b'));
                }
                // With phase_out, 15 plots of which 13 are old leave 2 that may pass the filter,
                // while the line still says "Total 15 plots".
                log.line(
                    pkg + ".harvester.harvester", "INFO",
                    challengeLine(id, rng, plots, forced, phaseOut ? plots - oldPlots : plots));
            }
        }
        os::closeSocket(fd);
        // After a stop request the farmer has not left, so neither the disconnect line nor the
        // pause applies.
        if (!connected) {
            log.line(pkg + ".harvester.harvester", "INFO", "peer disconnected " + peer);
            sleepMs(retryMs);
        }
    }
    log.line(pkg + ".harvester.harvester", "INFO", "Harvester shutting down");
    std::error_code ec;
    fs::remove(pidFile(id, "harvester"), ec);
    return 0;
}

// Does no work of its own: it publishes its pid and stays alive until asked to end, which it
// notices within about 100 ms. The pid file is removed last.
int runDaemon(const Identity& id) {
    os::takeStopRequests(stopFile(id, "daemon"));
    writePid(id, "daemon");
    while (!stopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    fs::remove(pidFile(id, "daemon"), ec);
    return 0;
}

}  // namespace forksim
