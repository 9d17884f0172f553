// The simulated farmer.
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

// A farmer that accepts harvester connections and holds them open, on
// 127.0.0.1:<port> (0: any free port, printed), until it is ended.
int runFarmer(const std::vector<std::string>& args) {
    os::takeStopRequests({});
    // std::atoi gives 0 for text that is no number, so such an argument also asks for any free
    // port.
    const int port = args.empty() ? 8447 : std::atoi(args[0].c_str());
    int bound = 0;
    std::string error;
    const os::Socket srv = os::listenLoopback(port, bound, error);
    if (srv == os::kNoSocket) {
        std::cerr << "farmer: cannot listen on 127.0.0.1:" << port << ": " << error << std::endl;
        return 1;
    }
    // The bound port is printed rather than the requested one, which would read 0 when any free
    // port was asked for.
    std::cout << "farmer listening on 127.0.0.1:" << bound << std::endl;
    std::vector<os::Socket> sockets{srv};
    std::vector<bool> ready;
    while (!stopped()) {
        os::waitReadable(sockets, ready, 200);
        // Going backwards lets erase drop socket i without moving one that is still to be visited.
        // The listener sits at index 0 and comes last, so sockets accepted in this round are
        // appended after the others were handled and wait for the next round.
        for (size_t i = sockets.size(); i-- > 0;) {
            if (!ready[i]) continue;
            if (sockets[i] == srv) {
                if (const os::Socket c = os::acceptOne(srv); c != os::kNoSocket)
                    sockets.push_back(c);
                continue;
            }
            char buf[256];
            // Received bytes are thrown away; the read serves to notice that the harvester has
            // closed or the connection has failed.
            if (os::receive(sockets[i], buf, sizeof buf) <= 0) {
                os::closeSocket(sockets[i]);
                sockets.erase(sockets.begin() + static_cast<long>(i));
            }
        }
    }
    return 0;
}

}  // namespace forksim
