// pw-ca-service: serves each fork's CA folder of this farmer machine, zipped
// and encrypted, to the harvesters on the farm's network.
#include "ca_service.h"
#include "http_service.h"

#include "common/service_command.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "store/harvester_cfg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QCoreApplication>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// This text goes to standard output with status 0 for --help, and to standard error with status 2
// on bad usage. The defaults and exit statuses it names are set separately in serve(), so a change
// there needs one here.
constexpr const char* kUsage =
    "usage: pw-ca-service [--port N] [--bind ADDRESS] [--data-dir DIR] [--allow CIDR]...\n"
    "                     [--password-file FILE]\n"
#ifdef _WIN32
    "       pw-ca-service service install|remove|start|stop|status [--user ACCOUNT]\n"
    "                     [--user-password-file FILE] [-- OPTIONS]\n"
#endif
    "\n"
    "Serves GET /ssl?name=<fork>: the fork's CA folder of this farmer machine\n"
    "(<data dir>/.<fork root>/mainnet/config/ssl/ca) as a zip archive encrypted\n"
    "with the archive password; &remove=1 drops the cached archive.\n"
    "The archive holds the farm's private CA key: serve it only to the harvesters.\n"
    "\n"
    "  --port N             TCP port (default 88; 0 picks a free one)\n"
    "  --bind ADDRESS       address to listen on (default: every IPv4 and IPv6 address)\n"
#ifdef _WIN32
    "  --data-dir DIR       the farmer's data directory (default %HOMEDRIVE%%HOMEPATH%)\n"
#else
    "  --data-dir DIR       the farmer's data directory (default $HOME)\n"
#endif
    "  --allow CIDR         client addresses served, repeatable (default: loopback,\n"
    "                       10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, fe80::/10)\n"
    "  --password-file FILE the archive password, first line of FILE (default: the\n"
    "                       program's default archive password)\n"
    "\n"
#ifdef _WIN32
    "service registers it as the Windows service pw-ca-service (install; needs an\n"
    "administrator), run with OPTIONS, started with Windows, restarted when it\n"
    "fails, logging to log\\pw-ca-service.log of the current folder, with a firewall\n"
    "rule that lets its port in (removed with it); remove, start, stop, status. It\n"
    "runs as the farmer's account (--user, default the one installing it; its\n"
    "password from --user-password-file or typed): the CA keys it reads are that\n"
    "account's alone. LocalSystem is taken only when named.\n"
    "\n"
    "Exit status: 0 after Ctrl+C or Ctrl+Break, 1 when it cannot serve, 2 on bad usage.\n";
#else
    "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot serve, 2 on bad usage.\n";
#endif

// `pw-ca-service service install|remove|start|stop|status [--user A]
// [--user-password-file F] [-- OPTIONS]`: the options the service runs with.
int serviceCommand(QStringList args) {
    QStringList run;
    // The first "--" splits the command from the service's own options: "install --user bob --
    // --port 8080" leaves install, --user, bob in args and puts --port, 8080 in run. run must be
    // taken first, as the next line cuts args short. Without a "--", run stays empty and the
    // service gets the defaults.
    if (const int dash = args.indexOf(QStringLiteral("--")); dash >= 0) {
        run = args.mid(dash + 1);
        args = args.mid(0, dash);
    }
    pw::ServiceProgram p;
    p.name = QStringLiteral("pw-ca-service");
    p.displayName = QStringLiteral("plotWarden certificate service");
    p.description = QStringLiteral(
        "Serves the farm's CA folders of this farmer machine to plotWarden's harvesters");
    p.program = QCoreApplication::applicationFilePath();
    p.runArguments = run;
    // Made absolute from the folder the command is typed in, so the path no longer depends on the
    // current folder of whoever uses it later.
    p.logFile = QDir::current().filePath(QStringLiteral("log/pw-ca-service.log"));
    // The same default as port in serve(): the two must change together, or the rule would open
    // another port than the one served.
    p.firewallPort = 88;
    if (const int port = run.indexOf(QStringLiteral("--port")); port >= 0)
        p.firewallPort = quint16(run.value(port + 1).toUInt());
    return pw::runServiceCommand(p, args, stdout, stderr);
}

int usageError(const std::string& text) {
    std::cerr << "pw-ca-service: " << text << "\n" << kUsage;
    return 2;
}

}  // namespace

namespace {

// Returns the exit status on every path instead of ending the process, because main still has to
// pass it on. The service command is handled before the service manager is contacted, and all
// options are read before anything listens.
int serve(int argc, char** argv) {
    using namespace pw::ca_service;
    // Stop requests are taken by a waiting thread, not by a handler that could
    // interrupt the server anywhere: set up before any thread starts.
    pw::tools::takeStopRequests();
    // Needed before arguments() and applicationFilePath() are called, and by the event loop that
    // serves the requests.
    QCoreApplication app(argc, argv);
    int port = 88;
    QString bind;  // every address of both families
    QString dataDir = pw::platform::defaultDataDirectory();
    QString password = QString::fromLatin1(pw::kDefaultArchivePassword);
    QString passwordFile;
    pw::AddressRanges allow;
    // Paths from Qt's arguments: on Windows they come from the wide command
    // line, so a folder named outside the system's code page arrives whole.
    QStringList wide = QCoreApplication::arguments();
    // value(1) is an empty string when no argument was given, so no length check is needed. mid(2)
    // drops the program's name and the word "service".
    if (wide.value(1) == QLatin1String("service")) return serviceCommand(wide.mid(2));
    // Started by the service manager: connected to it, the output in the log.
    {
        QStringList rest = wide.mid(1);
        auto [service, err] = pw::beginServiceRun(rest);
        if (err) {
            std::cerr << "pw-ca-service: " << err.text().toStdString() << "\n";
            return 1;
        }
        // The options are taken from rest as the call above left it. The program's name goes back
        // in front, so that they start at index 1 again.
        wide = QStringList{wide.value(0)} + rest;
    }
    // The same list in the local 8-bit encoding, index for index: options are compared in narrow,
    // while paths are read from wide at the same i. Adding or dropping an entry in one list alone
    // would pair an option with the wrong path.
    std::vector<std::string> narrow;
    for (const QString& a : wide)
        narrow.push_back(a.toLocal8Bit().toStdString());
    argc = int(narrow.size());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = narrow[size_t(i)];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        // Each option except help takes a value, so this is checked before the options are told
        // apart. An unknown option in last place is therefore reported as a missing value.
        if (i + 1 >= argc) return usageError("missing value after " + arg);
        const std::string value = narrow[size_t(++i)];
        if (arg == "--port") {
            // The order matters: std::stoi throws on an empty, non-numeric or too large text, and
            // the first three tests keep those from it. "-1" fails the digit test, "123456" the
            // length test, and "70000" reaches stoi and fails the range.
            if (value.empty() || value.size() > 5 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) > 65535)
                return usageError("bad port: " + value);
            port = std::stoi(value);
        } else if (arg == "--bind") {
            bind = QString::fromStdString(value);
        } else if (arg == "--data-dir") {
            dataDir = wide.value(i, QString::fromLocal8Bit(value.c_str()));
        } else if (arg == "--allow") {
            if (!allow.add(QString::fromStdString(value)))
                return usageError("bad address range: " + value);
        } else if (arg == "--password-file") {
            passwordFile = wide.value(i, QString::fromLocal8Bit(value.c_str()));
            QFile f(passwordFile);
            if (!f.open(QIODevice::ReadOnly)) {
                std::cerr << "pw-ca-service: cannot read " << value << "\n";
                return 1;
            }
            // Trimming removes the line end, and also blanks around the password: " abc " becomes
            // "abc". A first line of blanks alone counts as no password and ends the start.
            password = QString::fromUtf8(f.readLine(4096)).trimmed();
            if (password.isEmpty()) {
                std::cerr << "pw-ca-service: " << value << " holds no password\n";
                return 1;
            }
        } else {
            return usageError("unknown option " + arg);
        }
    }
    // Only after the loop, and only without any --allow: a single given range replaces all the
    // defaults, loopback included.
    if (allow.empty()) allow = pw::AddressRanges::loopbackAndPrivate();
    if (!QFileInfo(dataDir).isDir()) {
        std::cerr << "pw-ca-service: data directory " << dataDir.toStdString()
                  << " does not exist\n";
        return 1;
    }
    // The archive holds the farm's private CA key: with a password anyone can
    // read, the allow list is all that keeps it.
    if (passwordFile.isEmpty()) {
        std::cerr << "pw-ca-service: warning: no --password-file, the archives are encrypted "
                     "with the built-in default password that anyone can look up\n";
    } else if (QString howTo; pw::platform::readableByOthers(passwordFile, &howTo)) {
        std::cerr << "pw-ca-service: warning: " << passwordFile.toStdString()
                  << " can be read by other users of this machine (" << howTo.toStdString()
                  << ")\n";
    }

    // Declared before the server, whose handler holds a reference to it, so that it is destroyed
    // after the server.
    CaArchives archives(QDir(dataDir).absolutePath(), password);
    pw::HttpLimits limits;
    limits.maxConnections = 32;
    limits.maxPerAddress = 4;
    limits.requestMs = 5000;
    limits.idleMs = 5000;
    limits.maxRequestBytes = 4096;  // a CA request is one short line
    limits.writeStallMs = 10000;
    pw::HttpServer server(
        [&archives](const pw::HttpRequest& req) {
            pw::HttpResponse res;
            if (req.path != "/ssl") {
                res.status = 404;
                return res;
            }
            const QStringList names = req.queryValues(QStringLiteral("name"));
            std::optional<QString> name;
            // No name and a repeated one (name=a&name=b) both leave the optional empty, so
            // handle() sees them alike.
            if (names.size() == 1) name = names.front();
            // True only for exactly one value "1"; remove=true or a repeated remove keeps the
            // cached archive.
            const bool remove = req.queryValues(QStringLiteral("remove")) == QStringList{"1"};
            const Answer a = archives.handle(name, remove);
            res.status = a.status;
            res.body = a.body;
            res.contentType = a.type;
            res.logDetail = a.logDetail;
            return res;
        },
        allow, limits);
    server.setLogger(pw::tools::logRequest);
    // Blocks in the event loop until a stop request; an error means that it never listened. The
    // cast loses nothing, as the option check keeps port within 0 to 65535.
    if (const pw::Error err = pw::tools::serveUntilStopped(server, bind, quint16(port))) {
        std::cerr << "pw-ca-service: " << err.text().toStdString() << "\n";
        return 1;
    }
    std::cout << "stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // By the time this returns, serve's locals, the server and the archives among them, are
    // destroyed, so the end is reported after the cleanup.
    const int status = serve(argc, argv);
    // Run as a service: its manager learns how it ended (a failure is restarted).
    pw::platform::endService(status);
    return status;
}
