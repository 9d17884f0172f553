// What the simulated client needs of the system, one implementation per
// platform (sim_os_posix.cpp, sim_os_win.cpp): processes, stop requests and
// loopback sockets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace forksim::os {

namespace fs = std::filesystem;
using Pid = long long;

Pid currentPid();
// This program's own executable.
fs::path selfExe();
// The user's home folder ($HOME; %USERPROFILE% on Windows).
fs::path homeFolder();

// Local time of `t`.
std::tm localTime(std::time_t t);
// Opens `path` for appending; others may read, rename or delete it meanwhile
// (the program follows and empties the log a harvester writes).
std::FILE* openForAppend(const fs::path& path);

// True when process `pid` runs the executable `exe`.
bool runsExecutable(Pid pid, const fs::path& exe);
// Starts `exe mode` detached into a session of its own with this process's
// standard streams (as real clients start their daemons); 0 on failure.
Pid spawnDetached(const fs::path& exe, const std::string& mode);
// Reaps children that ended (no zombies); nothing on Windows.
void reapChildren();

// From now on a stop request ends this process's long-running loop: SIGTERM
// or SIGINT; on Windows Ctrl+C or the file `stopFile` appearing (there is no
// signal to ask another process to end). A stale stop file is removed.
void takeStopRequests(const fs::path& stopFile);
bool stopRequested();
// Asks `pid` to end (its stop file on Windows), waits up to five seconds,
// then ends it at once.
void stopProcess(Pid pid, const fs::path& stopFile);

// Loopback TCP, blocking calls with time limits.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
Socket connectTo(const std::string& host, int port, int timeoutMs);
// Listens on 127.0.0.1:`port` (0: a free one, told in `bound`).
Socket listenLoopback(int port, int& bound, std::string& error);
Socket acceptOne(Socket server);
// Waits up to `ms` for any of `sockets` to be readable (or closed); marks them.
void waitReadable(const std::vector<Socket>& sockets, std::vector<bool>& ready, int ms);
// Bytes read (0: the peer closed, <0: an error).
long receive(Socket s, char* buffer, long size);
void closeSocket(Socket s);

}  // namespace forksim::os
