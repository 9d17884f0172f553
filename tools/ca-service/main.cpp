// pw-ca-service: serves each fork's CA folder of this farmer machine, zipped
// and encrypted, to the harvesters on the farm's network.
#include "ca_service.h"
#include "http_service.h"

#include "platform/platform.h"
#include "store/harvester_cfg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace {

constexpr const char* kUsage =
    "usage: pw-ca-service [--port N] [--bind ADDRESS] [--data-dir DIR] [--allow CIDR]...\n"
    "                     [--password-file FILE]\n"
    "\n"
    "Serves GET /ssl?name=<fork>: the fork's CA folder of this farmer machine\n"
    "(<data dir>/.<fork root>/mainnet/config/ssl/ca) as a zip archive encrypted\n"
    "with the archive password; &remove=1 drops the cached archive.\n"
    "The archive holds the farm's private CA key: serve it only to the harvesters.\n"
    "\n"
    "  --port N             TCP port (default 88; 0 picks a free one)\n"
    "  --bind ADDRESS       address to listen on (default 0.0.0.0, every IPv4 address)\n"
    "  --data-dir DIR       the farmer's data directory (default $HOME)\n"
    "  --allow CIDR         client addresses served, repeatable (default: loopback,\n"
    "                       10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, fe80::/10)\n"
    "  --password-file FILE the archive password, first line of FILE (default: the\n"
    "                       program's default archive password)\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot serve, 2 on bad usage.\n";

int usageError(const std::string& text) {
    std::cerr << "pw-ca-service: " << text << "\n" << kUsage;
    return 2;
}

// A request's values in a log line: control characters and blanks escaped,
// so a request can never write a second line or fake a field.
std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string timeStamp() {
    const std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pw::ca_service;
    int port = 88;
    std::string bind = "0.0.0.0";
    QString dataDir = pw::platform::defaultDataDirectory();
    QString password = QString::fromLatin1(pw::kDefaultArchivePassword);
    std::vector<Cidr> allow;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) return usageError("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--port") {
            if (value.empty() || value.size() > 5 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) > 65535)
                return usageError("bad port: " + value);
            port = std::stoi(value);
        } else if (arg == "--bind") {
            bind = value;
        } else if (arg == "--data-dir") {
            dataDir = QString::fromLocal8Bit(value.c_str());
        } else if (arg == "--allow") {
            const auto cidr = Cidr::parse(value);
            if (!cidr) return usageError("bad address range: " + value);
            allow.push_back(*cidr);
        } else if (arg == "--password-file") {
            QFile f(QString::fromLocal8Bit(value.c_str()));
            if (!f.open(QIODevice::ReadOnly)) {
                std::cerr << "pw-ca-service: cannot read " << value << "\n";
                return 1;
            }
            password = QString::fromUtf8(f.readLine(4096)).trimmed();
            if (password.isEmpty()) {
                std::cerr << "pw-ca-service: " << value << " holds no password\n";
                return 1;
            }
        } else {
            return usageError("unknown option " + arg);
        }
    }
    if (allow.empty()) allow = defaultAllowList();
    if (!QFileInfo(dataDir).isDir()) {
        std::cerr << "pw-ca-service: data directory " << dataDir.toStdString()
                  << " does not exist\n";
        return 1;
    }

    // SIGINT and SIGTERM are taken by one waiting thread, not by a handler
    // that could interrupt the server anywhere.
    const sigset_t stopSignals = pw::tools::blockStopSignals();

    CaArchives archives(QDir(dataDir).absolutePath(), password);
    httplib::Server server;
    // Bounded requests: a CA request is one short line.
    server.set_payload_max_length(4096);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_max_count(5);
    server.set_keep_alive_timeout(5);
    pw::tools::ownPort(server);
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (allowed(allow, req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/ssl", [&](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> name;
        if (req.has_param("name") && req.get_param_value_count("name") == 1)
            name = req.get_param_value("name");
        const bool remove = req.has_param("remove") && req.get_param_value("remove") == "1";
        const Answer a = archives.handle(name, remove);
        res.status = a.status;
        res.set_content(a.body, a.type.c_str());
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::string target = req.path;
        if (!req.params.empty()) {
            target += '?';
            bool first = true;
            for (const auto& [k, v] : req.params) {
                target += (first ? "" : "&") + k + "=" + v;
                first = false;
            }
        }
        std::cout << timeStamp() << ' ' << req.remote_addr << ' ' << printable(req.method) << ' '
                  << printable(target) << ' ' << res.status << ' ' << res.body.size() << std::endl;
    });

    if (!pw::tools::serveUntilSignal(server, stopSignals, bind, port)) {
        std::cerr << "pw-ca-service: cannot listen on " << bind << ":" << port << "\n";
        return 1;
    }
    std::cout << "stopped" << std::endl;
    return 0;
}
