// The commands plotWarden runs: init, configure, start, stop, plots.
#include "fork_sim.h"

#include <yaml-cpp/yaml.h>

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

namespace forksim {

// ---------------------------------------------------------------- commands

bool failStep(const Identity& id, const std::string& step) {
    // For example, a scenario line fail.init=Disk full makes cmdInit print "Disk full" and return
    // 1 before it touches the disk. An absent key and an empty value both mean the step goes
    // ahead.
    const std::string msg = id.scenario.get("fail." + step);
    if (msg.empty()) return false;
    std::cout << msg << std::endl;
    return true;
}

int cmdInit(const Identity& id, const std::vector<std::string>& args) {
    if (failStep(id, "init")) return 1;
    // Must be read before writeFreshConfig creates the file, because the "already exists" message
    // further down depends on the state before this run.
    const bool fresh = !fs::exists(id.configFile());
    if (fresh) {
        std::cout << "Chia directory " << id.root.string() << std::endl;
        writeFreshConfig(id);
        std::cout << "To see your keys, run '" << id.exe << " keys show --show-mnemonic-seed'"
                  << std::endl;
    }
    // The option counts only as the first argument with a folder after it. A lone -c falls through
    // to the branch below.
    if (args.size() >= 2 && args[0] == "-c") {
        const fs::path dir = args[1];
        std::error_code ec;
        // A missing source folder is reported in the text but still returns 0, so a caller has to
        // read the output to tell. The old CA is left alone in that case.
        if (!fs::is_directory(dir, ec)) {
            std::cout << "** Directory " << dir.string() << " does not exist **" << std::endl;
            return 0;
        }
        const fs::path ca = id.root / "config" / "ssl" / "ca";
        // The old folder goes first, so that certificates present only in the old set do not
        // survive beside the new ones.
        if (fs::exists(ca)) {
            std::cout << "Deleting your OLD CA in " << ca.string() << std::endl;
            fs::remove_all(ca, ec);
        }
        std::cout << "Copying your CA from " << dir.string() << " to " << ca.string() << std::endl;
        fs::create_directories(ca);
        // File by file: libstdc++'s recursive copy on Windows refuses a
        // target folder that exists ("File exists").
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            // The path relative to the source keeps the subfolders: dir/private/x.crt lands in
            // ca/private/x.crt.
            const fs::path to = ca / fs::relative(it->path(), dir);
            if (it->is_directory())
                fs::create_directories(to, ec);
            else
                fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        }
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
    // Stopping one short of the end keeps args[i + 1] valid, and an option given last without a
    // value is ignored. The index moves by one, so a value is itself looked at as a possible
    // option in the next round.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--set-farmer-peer") {
            const std::string& value = args[i + 1];
            // Splitting at the last colon lets the host contain colons itself: "::1:8447" gives
            // host "::1" and port 8447.
            const auto colon = value.rfind(':');
            int port = 0;
            try {
                // std::stoi throws on text that is no number or is too large. The empty catch then
                // leaves port at 0, which the range check below rejects.
                port = colon == std::string::npos ? 0 : std::stoi(value.substr(colon + 1));
            } catch (...) {
            }
            // A colon at position 0 means an empty host, as in ":8447". A rejected address only
            // skips this option: the others are still applied and saved.
            if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
                std::cout << "Farmer address must be in format [IP:Port]" << std::endl;
                continue;
            }
            // A new node is built rather than changing the old host in place. In a fresh config
            // that host is an alias of self_hostname, and yaml-cpp shares aliased nodes, so
            // writing through it would change self_hostname too.
            YAML::Node peerNode;
            peerNode["host"] = value.substr(0, colon);
            peerNode["port"] = port;
            YAML::Node peers(YAML::NodeType::Sequence);
            peers.push_back(peerNode);
            // The whole list is replaced, not extended, because farmerPeer uses only the first
            // entry.
            config["harvester"]["farmer_peers"] = peers;
            std::cout
                << "Farmer peer updated, make sure your harvester has the proper cert installed"
                << std::endl;
        } else if (args[i] == "-log-level" || args[i] == "--log-level") {
            // In a fresh config the logging entries of harvester and farmer are aliases of this
            // map, so the one assignment changes the level for them as well.
            config["logging"]["log_level"] = args[i + 1];
            std::cout << "Logging level updated. Check " << (id.root / "log" / "debug.log").string()
                      << std::endl;
        }
    }
    // One save after the loop covers all options, and it also happens when none was recognised.
    saveConfig(id, config);
    std::cout << "Restart any running " << id.exe << " services for changes to take effect"
              << std::endl;
    return 0;
}

int startHarvester(const Identity& id, bool restart) {
    const std::string svc = id.exe + "_harvester";
    // The simulated failures are answered before any process is looked up, stopped or started.
    if (const std::string result = id.scenario.get("start.result"); result == "failed") {
        std::cout << svc << ": " << svc << " failed to start. Error: simulated failure"
                  << std::endl;
        return 1;
    } else if (result == "daemon-failed") {
        std::cout << "Failed to create the " << id.exe << " daemon" << std::endl;
        return 1;
    }
    // A pid of 0 means not running and skips the block, so a restart request without a running
    // harvester is a plain start.
    if (os::Pid running = runningPid(id, "harvester")) {
        if (!restart) {
            std::cout << svc << ": Already running, use `-r` to restart" << std::endl;
            return 0;
        }
        stopPid(id, "harvester", running);
        std::cout << svc << ": stopped" << std::endl;
    }
    // A daemon that already runs is kept, also on a restart. The harvester is spawned after the
    // wait whether or not the daemon's pid has shown up.
    if (!runningPid(id, "daemon")) {
        std::cout << "Starting daemon" << std::endl;
        spawnSelf(id, "_daemon");
        waitForPid(id, "daemon", 3000);
    }
    spawnSelf(id, "_harvester");
    if (!waitForPid(id, "harvester", 5000)) {
        std::cout << svc << ": " << svc << " failed to start. Error: no harvester process"
                  << std::endl;
        return 1;
    }
    // stderr_note: a warning on standard error (Python clients print some).
    if (const std::string note = id.scenario.get("start.stderr_note"); !note.empty())
        std::cerr << note << std::endl;
    // unterminated: the last line without its line end.
    if (id.scenario.flag("start.unterminated")) {
        // Without std::endl nothing else flushes here, so the text is pushed out explicitly.
        std::cout << svc << ": started" << std::flush;
        return 0;
    }
    std::cout << svc << ": started" << std::endl;
    return 0;
}

int stopHarvester(const Identity& id) {
    const std::string svc = id.exe + "_harvester";
    // Real clients take a few seconds to stop a harvester.
    if (const std::string delay = id.scenario.get("stop.delay_ms"); !delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(delay)));
    const std::string result = id.scenario.get("stop.result");
    // The scenario can force this answer outright. Otherwise it needs the flag as well as both
    // processes being gone; without the flag, an idle client answers "Not running" below.
    if (result == "no-daemon" || (!runningPid(id, "daemon") && !runningPid(id, "harvester") &&
                                  id.scenario.flag("no_daemon_when_stopped"))) {
        std::cout << "Couldn't connect to " << id.exe << " daemon" << std::endl;
        return 1;
    }
    // The harvester keeps running here, so a later start finds it still there.
    if (result == "failed") {
        std::cout << svc << ": Stop failed" << std::endl;
        return 1;
    }
    const os::Pid pid = runningPid(id, "harvester");
    if (!pid) {
        std::cout << svc << ": Not running" << std::endl;
        return 0;
    }
    // Only the harvester is ended; the daemon stays up for the next start.
    stopPid(id, "harvester", pid);
    std::cout << svc << ": Stopped" << std::endl;
    return 0;
}

int cmdPlots(const Identity& id, const std::vector<std::string>& args) {
    if (failStep(id, "plots")) return 1;
    // Unlike cmdConfigure, this command does not create a missing config but fails with 1.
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
            // std::remove moves the entries to keep to the front and erase cuts off the rest, so
            // every exact match goes. An unknown folder changes nothing and still returns 0.
            dirs.erase(std::remove(dirs.begin(), dirs.end(), dir), dirs.end());
            setPlotDirectories(config, dirs);
            saveConfig(id, config);
            return 0;
        }
        std::error_code ec;
        // The checks run from missing path to wrong type to duplicate, and only a path that passes
        // all three is saved. Each outcome returns 0; the printed line tells them apart.
        if (!fs::exists(dir, ec)) {
            std::cout << "Path doesn't exist: " << dir << std::endl;
        } else if (!fs::is_directory(dir, ec)) {
            std::cout << "Path is not a directory: " << dir << std::endl;
        } else if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) {
            // Duplicates are found by exact text, so "/plots" and "/plots/" count as two folders.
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

}  // namespace forksim
