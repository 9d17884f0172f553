// Shared by the simulated client's parts: who this client is, its scenario,
// and the operations one part calls in another.
#pragma once

#include "sim_os.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace forksim {

namespace fs = std::filesystem;

// A stop request came (the long-running modes; see os::takeStopRequests).
inline bool stopped() {
    return os::stopRequested();
}

// key=value lines of <exe folder>/fork-sim.scenario.
struct Scenario {
    std::map<std::string, std::string> values;

    std::string get(const std::string& key, const std::string& def = "") const {
        auto it = values.find(key);
        return it == values.end() ? def : it->second;
    }
    long num(const std::string& key, long def) const {
        auto it = values.find(key);
        if (it == values.end()) return def;
        try {
            return std::stol(it->second);
        } catch (...) {
            return def;
        }
    }
    bool flag(const std::string& key) const { return num(key, 0) != 0; }
};

Scenario loadScenario(const fs::path& file);
// Version as three numbers for comparisons ("2.4.4" -> {2,4,4}).
std::vector<int> versionParts(const std::string& v);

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
        return std::vector<int>{ver[0], ver[1], ver[2]} >= std::vector<int>{a, b, c};
    }
};

std::string envPrefix(const std::string& fork, const std::string& exe);
Identity identify();
// What `version` answers, as a real client does from its installed package:
// the scenario's "version" when it has one, else the version of the
// <exe>_blockchain-<version>.dist-info folder beside the program, else the
// default.
std::string installedVersion(const Identity& id);

// config.yaml
void writeFreshConfig(const Identity& id);
YAML::Node loadConfig(const Identity& id);
void saveConfig(const Identity& id, const YAML::Node& config);
std::vector<std::string> plotDirectories(const YAML::Node& config);
void setPlotDirectories(YAML::Node config, const std::vector<std::string>& dirs);
// The farmer the harvester connects to: farmer_peers (2.1.2 on) or farmer_peer.
std::pair<std::string, int> farmerPeer(const YAML::Node& config);

// processes
fs::path pidFile(const Identity& id, const std::string& what);
// The pid of a running daemon/harvester of this client, or 0.
os::Pid runningPid(const Identity& id, const std::string& what);
void writePid(const Identity& id, const std::string& what);
// Starts this executable again in `mode`, detached into its own session but
// with the caller's standard streams, as real clients' daemons are.
os::Pid spawnSelf(const Identity& id, const std::string& mode);
bool waitForPid(const Identity& id, const std::string& what, int ms);
// The file whose appearance asks a daemon/harvester to end (Windows).
fs::path stopFile(const Identity& id, const std::string& what);
// Asks the daemon/harvester `pid` to end; ends it after five seconds.
void stopPid(const Identity& id, const std::string& what, os::Pid pid);

// the harvester and the daemon
void sleepMs(long ms);
// One debug.log line as `id`'s client version writes it, stamped `at` (local time).
std::string logLine(const Identity& id, std::chrono::system_clock::time_point at,
                    const std::string& logger, const std::string& level,
                    const std::string& message);
// A challenge line of `id`'s version for a harvester with `plots` plots.
// `farmable`: the plots that may pass the filter (-1: all of them).
std::string challengeLine(const Identity& id, std::mt19937& rng, long plots, double forcedTime = 0,
                          long farmable = -1);
// Writes days of past farming as a harvester's debug.log (see its usage).
int runHistory(const std::vector<std::string>& args);
int runHarvester(const Identity& id);
int runDaemon(const Identity& id);

// commands
bool failStep(const Identity& id, const std::string& step);
int cmdInit(const Identity& id, const std::vector<std::string>& args);
int cmdConfigure(const Identity& id, const std::vector<std::string>& args);
int startHarvester(const Identity& id, bool restart);
int stopHarvester(const Identity& id);
int cmdPlots(const Identity& id, const std::vector<std::string>& args);

// A farmer that accepts harvester connections and holds them open, on
// 127.0.0.1:<port> (0: any free port, printed), until it is ended.
int runFarmer(const std::vector<std::string>& args);

}  // namespace forksim
