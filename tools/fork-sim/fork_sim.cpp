// A stand-in for a Chia fork's command-line client, for tests and the demo.
//
// Installed as <base>/blockchain/<fork>/<exe> (a copy, so that the process
// scan sees the path), it answers the commands plotWarden issues with the
// lines real clients print, keeps a config.yaml under its root, and runs a
// daemon and a harvester process that write debug.log in the real format and
// really connect to the farmer over TCP. Like real clients up to 2.4.2, the
// daemon inherits the caller's output streams, so a caller that waits for
// end-of-file hangs.
//
// A scenario file <exe folder>/fork-sim.scenario (key=value lines) changes
// the behaviour; see Scenario below.

#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Set by the signal handlers and polled by the loops of the harvester, daemon and farmer and by
// sleepMs. The type is one that the language lets a handler write.
volatile sig_atomic_t gStop = 0;

// Settings that bend the simulated behaviour. Each lookup carries its own default, so an empty or
// missing scenario file gives the plain behaviour. Every process loads the file itself in
// identify(), so a change reaches a running harvester only after a restart.
struct Scenario {
    std::map<std::string, std::string> values;

    std::string get(const std::string& key, const std::string& def = "") const {
        auto it = values.find(key);
        return it == values.end() ? def : it->second;
    }
    // std::stol reads a leading number, so "250ms" gives 250. Text without one, or a number too
    // large for long, gives the default instead of an exception.
    long num(const std::string& key, long def) const {
        auto it = values.find(key);
        if (it == values.end()) return def;
        try {
            return std::stol(it->second);
        } catch (...) {
            return def;
        }
    }
    // Only a non-zero number switches a flag on: "1" does, while "true" is no number and counts as
    // off.
    bool flag(const std::string& key) const { return num(key, 0) != 0; }
};

Scenario loadScenario(const fs::path& file) {
    Scenario s;
    // A file that cannot be opened yields no lines, so the result is an empty scenario and not an
    // error.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first equals sign splits the line, so a value may contain more of them: "a=b=c"
        // stores "b=c" under "a". Spaces are kept as part of key and value, and a repeated key
        // takes its last value.
        s.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
}

// Version as three numbers for comparisons ("2.4.4" -> {2,4,4}).
std::vector<int> versionParts(const std::string& v) {
    std::vector<int> parts;
    std::stringstream ss(v);
    std::string p;
    while (std::getline(ss, p, '.')) {
        try {
            // Trailing letters are dropped, so "4rc1" counts as 4, while a part that starts with
            // no digit becomes 0.
            parts.push_back(std::stoi(p));
        } catch (...) {
            parts.push_back(0);
        }
    }
    // atLeast reads the first three parts without checking the size, so short versions are filled
    // up: "2.5" becomes {2,5,0}.
    while (parts.size() < 3)
        parts.push_back(0);
    return parts;
}

// Who this process plays and where its files live. main builds one through identify() and hands it
// on by const reference; Log keeps such a reference, so the object must outlive it.
struct Identity {
    fs::path exeFile;  // the client executable itself
    fs::path exeDir;   // blockchain/<fork>/
    std::string fork;  // folder name
    std::string exe;   // file name, e.g. "chia"
    fs::path root;     // the network root
    Scenario scenario;
    std::string version;
    std::vector<int> ver;

    fs::path configFile() const { return root / "config" / "config.yaml"; }
    fs::path logFile() const { return root / "log" / "debug.log"; }
    fs::path runDir() const { return root / "run"; }
    bool atLeast(int a, int b, int c) const {
        // Vectors compare part by part as numbers, so 2.10.0 is newer than 2.5.7, which a
        // comparison of the texts would get wrong.
        return std::vector<int>{ver[0], ver[1], ver[2]} >= std::vector<int>{a, b, c};
    }
};

// Names the environment variable family of a client: executable "chia" gives "CHIA" and so
// CHIA_ROOT. The folder "ssd" is the exception, where the prefix does not follow from the
// executable name.
std::string envPrefix(const std::string& fork, const std::string& exe) {
    if (fork == "ssd") return "SSDCOIN";
    std::string p = exe;
    // The inner cast matters because std::toupper is undefined for negative values, which a plain
    // char can hold.
    for (char& c : p)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

Identity identify() {
    Identity id;
    std::error_code ec;
    // The kernel's link gives the full path however the program was called, which argv[0] does
    // not. runningPid compares against the same kind of link.
    id.exeFile = fs::read_symlink("/proc/self/exe", ec);
    id.exeDir = id.exeFile.parent_path();
    id.fork = id.exeDir.filename().string();
    id.exe = id.exeFile.filename().string();
    const std::string prefix = envPrefix(id.fork, id.exe);
    const char* root = std::getenv((prefix + "_ROOT").c_str());
    // The client's own variable wins over CHIA_ROOT, and a variable set to nothing counts as
    // unset.
    if (!root || !*root) root = std::getenv("CHIA_ROOT");
    if (root && *root) {
        id.root = root;
    } else {
        const char* home = std::getenv("HOME");
        // With executable "chia" and HOME=/home/u this gives /home/u/.chia/mainnet.
        id.root = fs::path(home ? home : "/tmp") / ("." + id.exe) / "mainnet";
    }
    // Needs exeDir from above, since the scenario lies beside the executable and not under the
    // root. The version lines below in turn need the scenario.
    id.scenario = loadScenario(id.exeDir / "fork-sim.scenario");
    id.version = id.scenario.get("version", "1.2.3");
    id.ver = versionParts(id.version);
    return id;
}

// ---------------------------------------------------------------- config.yaml

void writeFreshConfig(const Identity& id) {
    // Opening the output file would fail if its folder were absent.
    fs::create_directories(id.configFile().parent_path());
    const long port = id.scenario.num("farmer_port", 8447);
    std::ofstream out(id.configFile());
    // Both logging entries are aliases of the one logging map, and the peer's host is an alias of
    // self_hostname, so yaml-cpp loads each pair as one shared node.
    out << "self_hostname: &self_hostname \"localhost\"\n"
           "selected_network: &selected_network \"mainnet\"\n"
           "logging: &logging\n"
           "  log_stdout: False\n"
           "  log_filename: \"log/debug.log\"\n"
           "  log_level: \"WARNING\"\n"
           "  log_maxfilesrotation: 7\n"
           "  log_maxbytesrotation: 52428800\n"
           "harvester:\n"
           "  farmer_peers:\n"
           "    - host: *self_hostname\n"
           "      port: "
        << port
        << "\n"
           "  logging: *logging\n"
           "  selected_network: *selected_network\n"
           "  plot_directories: []\n"
           "  parallel_decompressor_count: 0\n"
           "  decompressor_thread_count: 0\n"
           "  use_gpu_harvesting: False\n"
           "farmer:\n"
           "  port: "
        << port
        << "\n"
           "  pool_public_keys: !!set {}\n"
           "  logging: *logging\n";
}

YAML::Node loadConfig(const Identity& id) {
    // Throws when the file is missing or malformed. For the commands main turns that into an error
    // line and exit code 1; runHarvester catches it itself and logs it.
    return YAML::LoadFile(id.configFile().string());
}

void saveConfig(const Identity& id, const YAML::Node& config) {
    YAML::Emitter out;
    out << config;
    // The temporary file sits beside the config, so the rename stays within one file system and
    // replaces the old file in one step.
    const fs::path tmp = id.configFile().string() + ".tmp";
    {
        std::ofstream f(tmp);
        f << out.c_str() << "\n";
    }
    fs::rename(tmp, id.configFile());
}

std::vector<std::string> plotDirectories(const YAML::Node& config) {
    std::vector<std::string> dirs;
    const YAML::Node list = config["harvester"]["plot_directories"];
    // Anything but a list is treated as no folders at all.
    if (list && list.IsSequence())
        for (const auto& d : list)
            dirs.push_back(d.as<std::string>());
    return dirs;
}

// Copying a YAML::Node copies only a handle, so this by-value parameter still edits the caller's
// config.
void setPlotDirectories(YAML::Node config, const std::vector<std::string>& dirs) {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& d : dirs)
        list.push_back(d);
    config["harvester"]["plot_directories"] = list;
}

// The farmer the harvester connects to: farmer_peers (2.1.2 on) or farmer_peer.
std::pair<std::string, int> farmerPeer(const YAML::Node& config) {
    // Lookups through a const node do not add missing keys, so asking for either form of the entry
    // leaves the config as it was.
    const YAML::Node h = config["harvester"];
    YAML::Node peer;
    if (h["farmer_peers"] && h["farmer_peers"].IsSequence() && h["farmer_peers"].size() > 0)
        peer = h["farmer_peers"][0];
    else if (h["farmer_peer"])
        peer = h["farmer_peer"];
    if (!peer) return {"localhost", 8447};
    // Host and port fall back independently when a key is absent or cannot be converted.
    return {peer["host"].as<std::string>("localhost"), peer["port"].as<int>(8447)};
}

// ---------------------------------------------------------------- processes

fs::path pidFile(const Identity& id, const std::string& what) {
    return id.runDir() / (what + ".pid");
}

// The pid of a running daemon/harvester of this client, or 0.
pid_t runningPid(const Identity& id, const std::string& what) {
    std::ifstream in(pidFile(id, what));
    pid_t pid = 0;
    // A missing file, unreadable text and a pid of zero or less all count as not running.
    if (!(in >> pid) || pid <= 0) return 0;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // A pid file can outlive its process and the number can be reused, so the pid counts only if
    // it belongs to this very executable. A process that has ended but was not yet reaped has no
    // readable link and counts as gone too.
    if (ec || exe != id.exeFile) return 0;
    return pid;
}

void writePid(const Identity& id, const std::string& what) {
    fs::create_directories(id.runDir());
    // The temporary stream closes at the end of the statement, so the pid is in the file when the
    // function returns. The process records its own pid, and the parent polls for it in
    // waitForPid.
    std::ofstream(pidFile(id, what)) << getpid() << "\n";
}

// Starts this executable again in `mode`, detached into its own session but
// with the caller's standard streams, as real clients' daemons are.
pid_t spawnSelf(const Identity& id, const std::string& mode) {
    const pid_t pid = fork();
    // The parent leaves here with the child's pid, or with -1 when the fork failed. Only the child
    // goes on.
    if (pid != 0) return pid;
    // In a session of its own the child has no controlling terminal, so a Ctrl-C typed at the
    // caller does not reach it.
    setsid();
    const std::string exe = id.exeFile.string();
    // The mode becomes args[0] in the new process, where main picks runDaemon or runHarvester by
    // it. execl returns only when it fails.
    execl(exe.c_str(), id.exe.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stream flushing of the parent's copied state, so buffered
    // output is not written twice.
    _exit(127);
}

bool waitForPid(const Identity& id, const std::string& what, int ms) {
    // The time is counted in sleeps of 20 ms and not by the clock: 3000 allows 150 checks, and the
    // real wait is slightly longer.
    for (int waited = 0; waited < ms; waited += 20) {
        if (runningPid(id, what)) return true;
        // Reap a child that died at once, so it does not linger as a zombie.
        waitpid(-1, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Asks first and forces later: 250 rounds of 20 ms give the process about 5 seconds to react to
// SIGTERM. The result is false only when the first signal cannot be sent.
bool stopPid(pid_t pid) {
    if (kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 250; ++i) {
        // Signal 0 delivers nothing and only tests whether the pid still exists.
        if (kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A process ended this way cannot remove its pid file. runningPid copes with the leftover
    // because it checks the process behind the number.
    kill(pid, SIGKILL);
    return true;
}

// ---------------------------------------------------------------- log writing

class Log {
  public:
    // The folder has to exist before open(), since fopen creates only the file. The size limit
    // comes from the scenario and not from config.yaml, though the default equals the
    // log_maxbytesrotation of a fresh config.
    explicit Log(const Identity& id) : id_(id) {
        fs::create_directories(id.logFile().parent_path());
        rotateBytes_ = id.scenario.num("rotate_bytes", 52428800);
        open();
    }
    ~Log() {
        if (f_) std::fclose(f_);
    }

    void line(const std::string& logger, const std::string& level, const std::string& message) {
        char stamp[32];
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        // The remainder is the part within the current second: 1700000000007 ms gives 7, which
        // pad3 writes as "007".
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        std::string head = std::string(stamp) + "." + pad3(ms) + " ";
        // From 2.4.4 on the version stands between the time and the word harvester, so the columns
        // after it shift.
        if (id_.atLeast(2, 4, 4)) head += id_.version + " ";
        std::string lg = logger;
        // The size check matters because resize would cut a longer name off. Short ones are padded
        // to a fixed column: "INFO" gets four spaces to fill eight.
        if (lg.size() < 24) lg.resize(24, ' ');
        std::string lv = level;
        if (lv.size() < 8) lv.resize(8, ' ');
        const std::string text = head + "harvester " + lg + ": " + lv + " " + message + "\n";
        std::fwrite(text.data(), 1, text.size(), f_);
        // Flushed line by line, so that a program following the log sees each entry at once.
        std::fflush(f_);
        // Checked after the write, so a line is never split over two files and the file may pass
        // the limit by part of its last line.
        if (std::ftell(f_) >= rotateBytes_) rotate();
    }

  private:
    static std::string pad3(long v) {
        char b[8];
        std::snprintf(b, sizeof b, "%03ld", v);
        return b;
    }
    // Append mode keeps the lines of earlier runs.
    void open() { f_ = std::fopen(id_.logFile().c_str(), "a"); }
    void rotate() {
        std::fclose(f_);
        const std::string base = id_.logFile().string();
        std::error_code ec;
        // Counting down frees each name before it is needed: .6 moves to .7, then .5 to .6.
        // Counting up would overwrite .2 with .1 first. An old .7 is replaced, and gaps in the
        // series are ignored through ec.
        for (int i = 6; i >= 1; --i)
            fs::rename(base + "." + std::to_string(i), base + "." + std::to_string(i + 1), ec);
        fs::rename(base, base + ".1", ec);
        // The name is free again after the renames, so this starts an empty file.
        open();
    }

    const Identity& id_;
    std::FILE* f_ = nullptr;
    long rotateBytes_;
};

// The log text for a peer changed with the client version, so the newest form is tested first:
// 1.7.5 fails the first check and gets the host= form, 1.6.0 gets the last.
std::string peerText(const Identity& id, const std::string& host, int port) {
    if (id.atLeast(1, 8, 0))
        return "PeerInfo(_ip=IPv4Address('" + host + "'), _port=" + std::to_string(port) + ")";
    if (id.atLeast(1, 7, 0))
        return "PeerInfo(host='" + host + "', port=" + std::to_string(port) + ")";
    return "{'host': '" + host + "', 'port': " + std::to_string(port) + "}";
}

// Returns a connected socket that the caller must close, or -1. The time limit holds for each
// address of the host, so a name with two addresses can take twice as long.
int connectTo(const std::string& host, int port, int timeoutMs) {
    addrinfo hints{};
    // The zeroed address family leaves both IPv4 and IPv6 open.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the poll below sets the time limit
        // instead of the system's much longer one.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means that the attempt is over. SO_ERROR tells how it ended, and 0
            // means connected.
            if (poll(&p, 1, timeoutMs) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                break;
        }
        close(fd);
        // Reset so that the function returns -1, not a closed descriptor, when this was the last
        // address.
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Sleeps in slices of at most 50 ms so that a stop request cuts the wait short. The steady clock
// keeps the length right when the system time is changed.
void sleepMs(long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(50, ms)));
}

std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Scans the folders, sets plotCount for the later challenge lines and logs the result in the
// wording of the simulated version.
void loadPlots(const Identity& id, Log& log, const YAML::Node& config, long& plotCount) {
    const std::string pkg = id.exe;
    // The default comes to 103840 / 1024 = 101.40625 GiB a plot, so ten plots are 1014.0625 GiB
    // and are logged as 0.99 TiB.
    const double gib = id.scenario.num("plot_size_mib", 103840) / 1024.0;  // k32 by default
    std::vector<std::string> dirs = plotDirectories(config);
    std::vector<std::string> found;
    for (const auto& d : dirs) {
        std::error_code ec;
        // A missing folder costs one warning and does not keep the others from loading.
        if (!fs::is_directory(d, ec)) {
            log.line(pkg + (id.atLeast(1, 2, 4) ? ".plotting.util" : ".plotting.plot_tools"),
                     "WARNING", "Directory: " + d + " does not exist.");
            continue;
        }
        // Only the folder itself is read, not its subfolders, in line with the note that cmdPlots
        // prints.
        for (const auto& e : fs::directory_iterator(d, ec))
            if (e.path().extension() == ".plot") found.push_back(e.path().string());
    }
    // Directory iteration has no defined order; sorting makes the log the same from run to run.
    std::sort(found.begin(), found.end());
    // extra_plots raises the total without any files, so the "Found plot" lines can be fewer than
    // the total.
    plotCount = static_cast<long>(found.size()) + id.scenario.num("extra_plots", 0);
    const double tib = static_cast<double>(plotCount) * gib / 1024.0;
    if (!id.atLeast(1, 2, 4)) {
        std::string list = "[";
        // Builds a Python-style list: two folders give ['/a', '/b'], and none gives [].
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

// Makes up one challenge result. All draws come from the caller's generator in a fixed order, so
// the same seed and plot count give the same lines.
std::string challengeLine(const Identity& id, std::mt19937& rng, long plots) {
    static const char* hex = "0123456789abcdef";
    std::string hash;
    for (int i = 0; i < 10; ++i)
        hash += hex[rng() % 16];
    // About one plot in 512 passes the filter.
    long eligible = 0;
    // Each plot is drawn separately, so 5120 plots give about 10 eligible ones on average. The
    // bonus added afterwards gives tests a count that does not depend on luck.
    for (long i = 0; i < plots; ++i)
        if (rng() % 512 == 0) ++eligible;
    eligible += id.scenario.num("eligible_bonus", 0);
    long proofs = 0;
    // Proofs are drawn from the eligible plots alone, one in eight on average, so there are never
    // more proofs than eligible plots.
    for (long i = 0; i < eligible; ++i)
        if (rng() % 8 == 0) ++proofs;
    // With eligible plots the time lies between 0.05 and 0.949 s, without any between 0.001 and
    // 0.0049 s.
    const double t = eligible ? 0.05 + (rng() % 900) / 1000.0 : 0.001 + (rng() % 40) / 10000.0;
    const std::string n = std::to_string(eligible), m = std::to_string(proofs),
                      k = std::to_string(plots);
    if (id.atLeast(2, 5, 7))
        return "challenge_hash: " + hash + " ..." + n +
               " plots were eligible for farming challengeFound " + m +
               " V1 proofs and 0 V2 qualities. Time: " + fixed(t, 5) + " s. Total " + k + " plots";
    return n + " plots were eligible for farming " + hash + "... Found " + m +
           " proofs. Time: " + fixed(t, 5) + " s. Total " + k + " plots";
}

int runHarvester(const Identity& id) {
    // The process shares its caller's output streams and talks to a farmer that may vanish.
    // Writing to a closed pipe or socket would otherwise end it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // The handlers only set the flag. The loops below notice it, so the shutdown line is written
    // and the pid file removed in normal code.
    signal(SIGTERM, [](int) { gStop = 1; });
    signal(SIGINT, [](int) { gStop = 1; });
    // Comes before the log and the config because startHarvester is waiting for this file.
    writePid(id, "harvester");
    Log log(id);
    const std::string pkg = id.exe;
    YAML::Node config;
    // A broken config is reported in debug.log, since startHarvester watches only the pid file and
    // not the exit code.
    try {
        config = loadConfig(id);
    } catch (const std::exception& e) {
        log.line(pkg + ".harvester.harvester", "ERROR",
                 std::string("Cannot read config.yaml: ") + e.what());
        return 1;
    }
    log.line(pkg + ".harvester.harvester", "INFO", "Starting harvester");
    long plots = 0;
    loadPlots(id, log, config, plots);

    const auto [host, port] = farmerPeer(config);
    const std::string peer = peerText(id, host, port);
    // A fixed seed makes the challenge lines repeatable; without one the pid makes them differ
    // between processes.
    std::mt19937 rng(static_cast<unsigned>(id.scenario.num("seed", getpid())));
    const long challengeMs = id.scenario.num("challenge_ms", 9000);
    const long retryMs = id.scenario.num("retry_ms", 3000);
    const std::string addr = host + ":" + std::to_string(port);
    while (!gStop) {
        // With this flag no connection is tried at all: the error repeats every retryMs until the
        // process is stopped.
        if (id.scenario.flag("cert_error")) {
            log.line(pkg + ".server.server", "ERROR",
                     "Cannot connect to host " + addr +
                         " ssl:True [SSLCertVerificationError: (1, '[SSL: "
                         "CERTIFICATE_VERIFY_FAILED] certificate "
                         "verify failed: certificate signature failure (_ssl.c:1129)')]");
            sleepMs(retryMs);
            continue;
        }
        const int fd = connectTo(host, port, 2000);
        if (fd < 0) {
            log.line(pkg + ".server.server", "WARNING",
                     "Cannot connect to host " + addr +
                         " ssl:<ssl.SSLContext object at 0x7f9997210940> [Connect call failed ('" +
                         host + "', " + std::to_string(port) + ")]");
            sleepMs(retryMs);
            // When the wait was cut short by a stop request, the retry line is left out and the
            // shutdown line follows directly.
            if (!gStop)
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
        while (!gStop && connected) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit paces the loop, so that both a stop request and a due challenge are
            // noticed soon.
            if (poll(&p, 1, 50) == 1) {
                char buf[256];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                // Zero means the farmer closed the connection and a negative value is an error.
                // Received data itself is ignored.
                if (n <= 0) connected = false;
            }
            if (connected && std::chrono::steady_clock::now() >= next) {
                log.line(pkg + ".harvester.harvester", "INFO", challengeLine(id, rng, plots));
                // Counted from the planned time and not from now, so small delays do not add up.
                next += std::chrono::milliseconds(challengeMs);
            }
        }
        close(fd);
        // If connected is still true here, a stop request ended the loop, and no disconnect is
        // logged.
        if (!connected) {
            log.line(pkg + ".harvester.harvester", "INFO", "peer disconnected " + peer);
            sleepMs(retryMs);
        }
    }
    log.line(pkg + ".harvester.harvester", "INFO", "Harvester shutting down");
    std::error_code ec;
    // Removed last, so the harvester counts as running until its shutdown line is written.
    fs::remove(pidFile(id, "harvester"), ec);
    return 0;
}

// Does no work of its own: the commands look only at whether it is alive. stopHarvester leaves it
// running, so it lasts until a signal ends it.
int runDaemon(const Identity& id) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, [](int) { gStop = 1; });
    writePid(id, "daemon");
    while (!gStop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    fs::remove(pidFile(id, "daemon"), ec);
    return 0;
}

// ---------------------------------------------------------------- commands

bool failStep(const Identity& id, const std::string& step) {
    // The key is built from the step name, so "plots" looks up fail.plots. The caller returns 1
    // when this gives true.
    const std::string msg = id.scenario.get("fail." + step);
    if (msg.empty()) return false;
    std::cout << msg << std::endl;
    return true;
}

int cmdInit(const Identity& id, const std::vector<std::string>& args) {
    if (failStep(id, "init")) return 1;
    // Remembered now because the file exists in either case once the next block has run.
    const bool fresh = !fs::exists(id.configFile());
    if (fresh) {
        std::cout << "Chia directory " << id.root.string() << std::endl;
        writeFreshConfig(id);
        std::cout << "To see your keys, run '" << id.exe << " keys show --show-mnemonic-seed'"
                  << std::endl;
    }
    if (args.size() >= 2 && args[0] == "-c") {
        const fs::path dir = args[1];
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            std::cout << "** Directory " << dir.string() << " does not exist **" << std::endl;
            return 0;
        }
        const fs::path ca = id.root / "config" / "ssl" / "ca";
        if (fs::exists(ca)) {
            std::cout << "Deleting your OLD CA in " << ca.string() << std::endl;
            fs::remove_all(ca, ec);
        }
        std::cout << "Copying your CA from " << dir.string() << " to " << ca.string() << std::endl;
        fs::create_directories(ca);
        // Takes the subfolders along and reports errors through ec instead of throwing.
        fs::copy(dir, ca, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        std::cout << "Found private CA in " << id.root.string()
                  << ", using it to generate TLS certificates" << std::endl;
    } else if (!fresh) {
        std::cout << id.root.string() << " already exists, no migration action taken" << std::endl;
    }
    return 0;
}

int cmdConfigure(const Identity& id, const std::vector<std::string>& args) {
    if (failStep(id, "configure")) return 1;
    if (!fs::exists(id.configFile())) writeFreshConfig(id);
    YAML::Node config = loadConfig(id);
    // The bound leaves room for the value after each option, so a trailing option without one has
    // no effect.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--set-farmer-peer") {
            const std::string& value = args[i + 1];
            const auto colon = value.rfind(':');
            int port = 0;
            try {
                port = colon == std::string::npos ? 0 : std::stoi(value.substr(colon + 1));
            } catch (...) {
            }
            // Catches a missing colon, an empty host and a port outside 1 to 65535, including the
            // 0 left behind when the number could not be read.
            if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
                std::cout << "Farmer address must be in format [IP:Port]" << std::endl;
                continue;
            }
            YAML::Node peerNode;
            peerNode["host"] = value.substr(0, colon);
            peerNode["port"] = port;
            YAML::Node peers(YAML::NodeType::Sequence);
            peers.push_back(peerNode);
            // Assigning a new list leaves self_hostname untouched, which the old entry's host may
            // be an alias of.
            config["harvester"]["farmer_peers"] = peers;
            std::cout
                << "Farmer peer updated, make sure your harvester has the proper cert installed"
                << std::endl;
        } else if (args[i] == "-log-level" || args[i] == "--log-level") {
            config["logging"]["log_level"] = args[i + 1];
            std::cout << "Logging level updated. Check " << (id.root / "log" / "debug.log").string()
                      << std::endl;
        }
    }
    saveConfig(id, config);
    std::cout << "Restart any running " << id.exe << " services for changes to take effect"
              << std::endl;
    return 0;
}

int startHarvester(const Identity& id, bool restart) {
    const std::string svc = id.exe + "_harvester";
    if (const std::string result = id.scenario.get("start.result"); result == "failed") {
        std::cout << svc << ": " << svc << " failed to start. Error: simulated failure"
                  << std::endl;
        return 1;
    } else if (result == "daemon-failed") {
        std::cout << "Failed to create the " << id.exe << " daemon" << std::endl;
        return 1;
    }
    // Without -r a running harvester is left alone and the command still succeeds.
    if (pid_t running = runningPid(id, "harvester")) {
        if (!restart) {
            std::cout << svc << ": Already running, use `-r` to restart" << std::endl;
            return 0;
        }
        stopPid(running);
        std::cout << svc << ": stopped" << std::endl;
    }
    if (!runningPid(id, "daemon")) {
        std::cout << "Starting daemon" << std::endl;
        spawnSelf(id, "_daemon");
        // Gives the daemon up to about 3 seconds to appear before the harvester is spawned.
        waitForPid(id, "daemon", 3000);
    }
    spawnSelf(id, "_harvester");
    // Started means that the pid file names a live process. The harvester writes it before reading
    // its config or connecting, so success here says nothing about either.
    if (!waitForPid(id, "harvester", 5000)) {
        std::cout << svc << ": " << svc << " failed to start. Error: no harvester process"
                  << std::endl;
        return 1;
    }
    std::cout << svc << ": started" << std::endl;
    return 0;
}

int stopHarvester(const Identity& id) {
    const std::string svc = id.exe + "_harvester";
    const std::string result = id.scenario.get("stop.result");
    // Two ways lead here: the scenario demands it, or nothing runs and the flag asks for this
    // answer instead of "Not running".
    if (result == "no-daemon" || (!runningPid(id, "daemon") && !runningPid(id, "harvester") &&
                                  id.scenario.flag("no_daemon_when_stopped"))) {
        std::cout << "Couldn't connect to " << id.exe << " daemon" << std::endl;
        return 1;
    }
    if (result == "failed") {
        std::cout << svc << ": Stop failed" << std::endl;
        return 1;
    }
    const pid_t pid = runningPid(id, "harvester");
    if (!pid) {
        std::cout << svc << ": Not running" << std::endl;
        return 0;
    }
    stopPid(pid);
    std::cout << svc << ": Stopped" << std::endl;
    return 0;
}

int cmdPlots(const Identity& id, const std::vector<std::string>& args) {
    if (failStep(id, "plots")) return 1;
    if (!fs::exists(id.configFile())) {
        std::cout << "Config file " << id.configFile().string() << " not found" << std::endl;
        return 1;
    }
    YAML::Node config = loadConfig(id);
    std::vector<std::string> dirs = plotDirectories(config);
    const std::string sub = args.empty() ? "" : args[0];
    if (sub == "show") {
        std::cout << "Directories where plots are being searched for:\n"
                  << "Note that subdirectories must be added manually\n"
                  << "Add with '" << id.exe << " plots add -d [dir]' and remove with '" << id.exe
                  << " plots remove -d [dir]' Scan and check plots with '" << id.exe
                  << " plots check'\n\n";
        for (const auto& d : dirs)
            std::cout << d << "\n";
        std::cout.flush();
        return 0;
    }
    if ((sub == "add" || sub == "remove") && args.size() >= 3 && args[1] == "-d") {
        const std::string dir = args[2];
        if (sub == "remove") {
            // Removes all entries equal to the given text, and the list is saved even when there
            // were none.
            dirs.erase(std::remove(dirs.begin(), dirs.end(), dir), dirs.end());
            setPlotDirectories(config, dirs);
            saveConfig(id, config);
            return 0;
        }
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            std::cout << "Path doesn't exist: " << dir << std::endl;
        } else if (!fs::is_directory(dir, ec)) {
            std::cout << "Path is not a directory: " << dir << std::endl;
        } else if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) {
            std::cout << "Path already added: " << dir << std::endl;
        } else {
            dirs.push_back(dir);
            setPlotDirectories(config, dirs);
            saveConfig(id, config);
            std::cout << "Successfully added: " << dir << std::endl;
        }
        return 0;
    }
    std::cerr << "Usage: " << id.exe << " plots show|add -d DIR|remove -d DIR" << std::endl;
    return 2;
}

// A farmer that accepts harvester connections and holds them open, on
// 127.0.0.1:<port> (0: any free port, printed), until it is ended.
int runFarmer(const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, [](int) { gStop = 1; });
    signal(SIGINT, [](int) { gStop = 1; });
    // No argument means 8447, and text that is no number becomes 0, which asks for a free port.
    const int port = args.empty() ? 8447 : std::atoi(args[0].c_str());
    const int srv = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a restarted farmer take the same port while connections of the previous one are still
    // timing out.
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only, so other machines cannot connect. Address and port have to be in network byte
    // order.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(srv, 128) != 0) {
        std::cerr << "farmer: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the address in use, as the system picks the port itself when 0 was given.
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    std::cout << "farmer listening on 127.0.0.1:" << ntohs(addr.sin_port) << std::endl;
    std::vector<pollfd> fds{{srv, POLLIN, 0}};
    while (!gStop) {
        // Zero is a timeout and a negative value can be a signal breaking in. Both go back to the
        // check of gStop.
        if (poll(fds.data(), fds.size(), 200) <= 0) continue;
        // Backwards, so that erasing entry i moves only entries already handled. The listener at
        // index 0 comes last, and access by index stays valid when push_back moves the storage.
        for (size_t i = fds.size(); i-- > 0;) {
            // Hang-ups and errors are reported even though only POLLIN was asked for. The recv
            // below then gives 0 or less, and the entry is dropped.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == srv) {
                const int c = accept(srv, nullptr, nullptr);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
                continue;
            }
            char buf[256];
            if (recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "Usage: <client> init|configure|start|stop|plots|version ..." << std::endl;
        return 2;
    }
    // Handled before identify(), because the farmer needs neither a root nor a scenario.
    if (args[0] == "farmer")
        return runFarmer(std::vector<std::string>(args.begin() + 1, args.end()));
    Identity id = identify();
    try {
        const std::string cmd = args[0];
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        // The two modes that spawnSelf passes to a new process. They are sorted out first, so that
        // no delay applies to them.
        if (cmd == "_harvester") return runHarvester(id);
        if (cmd == "_daemon") return runDaemon(id);
        // Set for each command by name: delay_ms.start=2000 holds up start for two seconds and
        // leaves stop alone.
        if (const long delay = id.scenario.num("delay_ms." + cmd, 0)) sleepMs(delay);
        if (cmd == "version") {
            std::cout << id.version << std::endl;
            return 0;
        }
        if (cmd == "init") return cmdInit(id, rest);
        if (cmd == "configure") return cmdConfigure(id, rest);
        if (cmd == "plots") return cmdPlots(id, rest);
        if (cmd == "start" || cmd == "stop") {
            // The -r and the service name are found anywhere in the arguments, so their order does
            // not matter.
            const bool restart = std::find(rest.begin(), rest.end(), "-r") != rest.end();
            if (std::find(rest.begin(), rest.end(), "harvester") == rest.end()) {
                std::cerr << "Only the harvester service is simulated" << std::endl;
                return 2;
            }
            // start and stop are checked here because their functions do not call failStep
            // themselves, unlike the commands above.
            if (failStep(id, cmd)) return 1;
            return cmd == "start" ? startHarvester(id, restart) : stopHarvester(id);
        }
        std::cerr << "Unknown command: " << cmd << std::endl;
        return 2;
    } catch (const std::exception& e) {
        // Printed on standard output, where the commands also report their other failures.
        std::cout << "Error: " << e.what() << std::endl;
        return 1;
    }
}
