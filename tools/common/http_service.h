// The serving loop both server tools share: one "listening on" line, Qt's
// event loop, and a clean end on a stop request (SIGINT or SIGTERM; Ctrl+C,
// Ctrl+Break or the console closing on Windows).
#pragma once

#include "common/error.h"
#include "net/http_server.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QString>

#include <csignal>
#include <ctime>
#include <iostream>
#include <string>

namespace pw::tools {

// Makes a stop request end serveUntilStopped's loop (at any time: before
// the loop runs, it ends the loop at once). Call first in main(), before
// any thread starts.
inline void takeStopRequests() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the server's error, not its end
#endif
    platform::onTerminationRequest([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
}

// "[::]" for every address of both families, else the address as given.
inline std::string shownAddress(const QString& bind) {
    if (bind.isEmpty() || bind == QLatin1String("::") || bind == QLatin1String("*")) return "[::]";
    if (bind.contains(QChar(':'))) return "[" + bind.toStdString() + "]";
    return bind.toStdString();
}

// Listens (port 0: a free one), prints "listening on <address>:<port>" and
// serves until a stop request. The error when it cannot listen.
inline Error serveUntilStopped(HttpServer& server, const QString& bind, quint16 port) {
    if (Error err = server.listen(bind, port)) return err;
    std::cout << "listening on " << shownAddress(bind) << ":" << server.port() << std::endl;
    QCoreApplication::exec();
    return {};
}

// A request's text in a log line: control characters, blanks and "%"
// escaped, so a request can never write a second line or fake a field.
inline std::string printable(const QByteArray& text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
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

inline std::string timeStamp() {
    const std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return buf;
}

// One line per request: time, client, method, target, status, bytes, and
// what the client is not told.
inline void logRequest(const HttpRequest& req, int status, qint64 bytes, const QString& detail) {
    std::cout << timeStamp() << ' ' << printable(req.peer.toString().toUtf8()) << ' '
              << printable(req.method) << ' ' << printable(req.target) << ' ' << status << ' '
              << bytes;
    if (!detail.isEmpty()) {
        std::string d = detail.toStdString();
        for (char& ch : d)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
        std::cout << " (" << d << ')';
    }
    std::cout << std::endl;
}

}  // namespace pw::tools
