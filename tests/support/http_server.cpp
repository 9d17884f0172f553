/*
 * Runs an httplib server on a thread of its own and keeps a log of what clients asked for. Both
 * start() forms bind first, so the port is known before the thread begins to listen, and return
 * once the server is running. A hook ahead of routing records each request under the mutex that
 * the log getters also take, then passes it on to the test's handlers.
 */
#include "support/http_server.h"

#include <chrono>

namespace pw::test {

TestHttpServer::TestHttpServer() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        {
            std::lock_guard lock(mutex_);
            const QString range = QString::fromStdString(req.get_header_value("Range"));
            QString target = QString::fromStdString(req.path);
            if (!req.params.empty()) {
                // Parameters come from a map sorted by key and already decoded, so "/f?b=2&a=1" is
                // logged as "/f?a=1&b=2".
                QStringList q;
                for (const auto& [k, v] : req.params)
                    q << QString::fromStdString(k + "=" + v);
                target += "?" + q.join("&");
            }
            requests_ << QString::fromStdString(req.method) + " " + target;
            // A request without the header adds an empty string, so both lists stay the same
            // length and an index means the same request in each.
            ranges_ << range;
        }
        // Handlers answer ranges themselves: drop the library's own handling.
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

TestHttpServer::~TestHttpServer() {
    http.stop();
    // The thread is not joinable if start() was never called or the port was taken; joining it
    // then would throw.
    if (thread_.joinable()) thread_.join();
}

void TestHttpServer::start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // Without this wait a quick test could reach stop() before the listening loop has begun.
    while (!http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool TestHttpServer::start(int port) {
    if (!http.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

QString TestHttpServer::url(const QString& pathAndQuery) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(pathAndQuery);
}

QStringList TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

QStringList TestHttpServer::rangeHeaders() const {
    std::lock_guard lock(mutex_);
    return ranges_;
}

void TestHttpServer::serveBytes(const httplib::Request& req, httplib::Response& res,
                                const std::string& data, bool honourRange,
                                const std::string& type) {
    const std::string range = req.get_header_value("Range");
    size_t from = 0;
    if (honourRange && range.rfind("bytes=", 0) == 0) {
        from = std::stoull(range.substr(6));
        if (from >= data.size()) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(data.size()));
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(data.size() - 1) + "/" +
                                            std::to_string(data.size()));
    } else {
        res.status = 200;
    }
    res.set_content(data.substr(from), type);
}

}  // namespace pw::test
