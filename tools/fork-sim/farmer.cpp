// The simulated farmer.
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

// A farmer that accepts harvester connections and holds them open, on
// 127.0.0.1:<port> (0: any free port, printed), until it is ended.
int runFarmer(const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, [](int) { gStop = 1; });
    signal(SIGINT, [](int) { gStop = 1; });
    const int port = args.empty() ? 8447 : std::atoi(args[0].c_str());
    const int srv = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(srv, 128) != 0) {
        std::cerr << "farmer: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    std::cout << "farmer listening on 127.0.0.1:" << ntohs(addr.sin_port) << std::endl;
    std::vector<pollfd> fds{{srv, POLLIN, 0}};
    while (!gStop) {
        if (poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (size_t i = fds.size(); i-- > 0;) {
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

}  // namespace forksim
