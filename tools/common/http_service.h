// The serving loop both server tools share: bound requests, a port of their
// own, one "listening on" line, and a clean end on SIGINT or SIGTERM.
#pragma once

#include <httplib.h>

#include <pthread.h>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

namespace pw::tools {

// Blocks SIGINT and SIGTERM in this thread and every thread made after it,
// so that only serveUntilSignal's waiting thread takes them. Call first.
inline sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// The library's default also shares the port with any other process
// (SO_REUSEPORT): a second server on the same port must fail instead.
inline void ownPort(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// Binds (port 0: a free one), prints "listening on <bind>:<port>" and serves
// until a stop signal. False when it cannot bind.
inline bool serveUntilSignal(httplib::Server& server, const sigset_t& stopSignals,
                             const std::string& bind, int port) {
    const int bound =
        port == 0 ? server.bind_to_any_port(bind) : (server.bind_to_port(bind, port) ? port : -1);
    if (bound < 0) return false;
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    std::cout << "listening on " << bind << ":" << bound << std::endl;
    server.listen_after_bind();
    // Listening ended by a signal or an error: the waiting thread ends too.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return true;
}

}  // namespace pw::tools
