#pragma once

#include <httplib.h>

#include <QString>
#include <QStringList>

#include <mutex>
#include <thread>

namespace pw::test {

// An HTTP server on 127.0.0.1 for one test. Handlers are registered on
// `http` before start(). Unlike plain cpp-httplib it applies no Range
// handling of its own, so handlers decide whether to honour a range.
class TestHttpServer {
  public:
    TestHttpServer();
    ~TestHttpServer();

    httplib::Server http;

    void start();
    // On a given port (a receiver back where it was); false when it is taken.
    bool start(int port);
    int port() const { return port_; }
    QString url(const QString& pathAndQuery) const;

    // "METHOD path?query Range-header" of every request, in order.
    QStringList requests() const;
    QStringList rangeHeaders() const;

    // Serves `data` honouring (or ignoring) a Range request, as a server
    // normally would: 206 with Content-Range, or 416 past the end.
    static void serveBytes(const httplib::Request& req, httplib::Response& res,
                           const std::string& data, bool honourRange = true,
                           const std::string& type = "application/octet-stream");

  private:
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    QStringList requests_;
    QStringList ranges_;
};

}  // namespace pw::test
