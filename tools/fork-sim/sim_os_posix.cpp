/*
 * Serves processes, stop requests and loopback sockets with POSIX calls and the Linux /proc
 * folder. A process that called takeStopRequests turns SIGTERM and SIGINT into a flag, which its
 * loop has to poll through stopRequested; stopProcess sends that SIGTERM from another process and
 * falls back on SIGKILL. Sockets are plain file descriptors carried in Socket, with failures
 * mapped to kNoSocket.
 */
#include "sim_os.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace forksim::os {

namespace {
// Set inside a signal handler, where a volatile sig_atomic_t is a type that may be written.
volatile sig_atomic_t gStop = 0;
}

Pid currentPid() {
    return getpid();
}

fs::path selfExe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/tmp");
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::FILE* openForAppend(const fs::path& path) {
    return std::fopen(path.c_str(), "a");
}

// Comparing the executable as well as the pid keeps a number that the system has since given to
// another program from counting as ours. A link that cannot be read counts as not running.
bool runsExecutable(Pid pid, const fs::path& exe) {
    std::error_code ec;
    const fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && running == exe;
}

Pid spawnDetached(const fs::path& exe, const std::string& mode) {
    const pid_t pid = fork();
    if (pid != 0) return pid > 0 ? pid : 0;
    setsid();
    const std::string path = exe.string(), name = exe.filename().string();
    execl(path.c_str(), name.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be flushed twice.
    _exit(127);
}

void reapChildren() {
    // WNOHANG makes waitpid return 0 while children still run and -1 when there are none; both end
    // the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void takeStopRequests(const fs::path&) {
    // With SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, [](int) { gStop = 1; });
    signal(SIGINT, [](int) { gStop = 1; });
}

bool stopRequested() {
    return gStop != 0;
}

void stopProcess(Pid pid, const fs::path&) {
    if (kill(pid_t(pid), SIGTERM) != 0) return;
    for (int i = 0; i < 250; ++i) {
        // Signal 0 is not delivered; it only tests whether the pid still exists. 250 rounds of 20
        // ms make the five seconds.
        if (kill(pid_t(pid), 0) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_t(pid), SIGKILL);
}

Socket connectTo(const std::string& host, int port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        return kNoSocket;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll can apply the time limit. The
        // limit holds for each address, so a host with two addresses can take twice as long.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
            if (poll(&p, 1, timeoutMs) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd < 0 ? kNoSocket : fd;
}

Socket listenLoopback(int port, int& bound, std::string& error) {
    const int srv = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(srv, 128) != 0) {
        error = std::strerror(errno);
        close(srv);
        return kNoSocket;
    }
    // Asks for the port really bound, which for port 0 is the one the system picked.
    socklen_t len = sizeof addr;
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return srv;
}

Socket acceptOne(Socket server) {
    const int c = accept(int(server), nullptr, nullptr);
    return c < 0 ? kNoSocket : c;
}

void waitReadable(const std::vector<Socket>& sockets, std::vector<bool>& ready, int ms) {
    std::vector<pollfd> fds;
    for (Socket s : sockets)
        fds.push_back({int(s), POLLIN, 0});
    ready.assign(sockets.size(), false);
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    // Hang-ups and errors count as ready too, so the caller goes on to receive and learns of the
    // closed peer there.
    for (size_t i = 0; i < fds.size(); ++i)
        ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

long receive(Socket s, char* buffer, long size) {
    return long(recv(int(s), buffer, size_t(size), 0));
}

void closeSocket(Socket s) {
    close(int(s));
}

}  // namespace forksim::os
