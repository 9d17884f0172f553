// The daemon and harvester processes: pid files, spawning, stopping.
#include "fork_sim.h"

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

namespace forksim {

// ---------------------------------------------------------------- processes

fs::path pidFile(const Identity& id, const std::string& what) {
    return id.runDir() / (what + ".pid");
}

// The pid of a running daemon/harvester of this client, or 0.
pid_t runningPid(const Identity& id, const std::string& what) {
    std::ifstream in(pidFile(id, what));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return 0;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe != id.exeFile) return 0;
    return pid;
}

void writePid(const Identity& id, const std::string& what) {
    fs::create_directories(id.runDir());
    std::ofstream(pidFile(id, what)) << getpid() << "\n";
}

// Starts this executable again in `mode`, detached into its own session but
// with the caller's standard streams, as real clients' daemons are.
pid_t spawnSelf(const Identity& id, const std::string& mode) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    const std::string exe = id.exeFile.string();
    execl(exe.c_str(), id.exe.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

bool waitForPid(const Identity& id, const std::string& what, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (runningPid(id, what)) return true;
        // Reap a child that died at once, so it does not linger as a zombie.
        waitpid(-1, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool stopPid(pid_t pid) {
    if (kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 250; ++i) {
        if (kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    return true;
}

}  // namespace forksim
