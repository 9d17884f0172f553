// The daemon and harvester processes: pid files, spawning, stopping.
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

// ---------------------------------------------------------------- processes

fs::path pidFile(const Identity& id, const std::string& what) {
    return id.runDir() / (what + ".pid");
}

// The pid of a running daemon/harvester of this client, or 0.
os::Pid runningPid(const Identity& id, const std::string& what) {
    std::ifstream in(pidFile(id, what));
    os::Pid pid = 0;
    if (!(in >> pid) || pid <= 0) return 0;
    return os::runsExecutable(pid, id.exeFile) ? pid : 0;
}

void writePid(const Identity& id, const std::string& what) {
    fs::create_directories(id.runDir());
    std::ofstream(pidFile(id, what)) << os::currentPid() << "\n";
}

// Starts this executable again in `mode`, detached into its own session but
// with the caller's standard streams, as real clients' daemons are.
os::Pid spawnSelf(const Identity& id, const std::string& mode) {
    return os::spawnDetached(id.exeFile, mode);
}

bool waitForPid(const Identity& id, const std::string& what, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (runningPid(id, what)) return true;
        // A child that died at once does not linger as a zombie.
        os::reapChildren();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

fs::path stopFile(const Identity& id, const std::string& what) {
    return id.runDir() / (what + ".stop");
}

void stopPid(const Identity& id, const std::string& what, os::Pid pid) {
    os::stopProcess(pid, stopFile(id, what));
}

}  // namespace forksim
