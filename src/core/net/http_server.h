#pragma once

#include "common/error.h"
#include "net/address_ranges.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QThreadPool;

namespace pw {

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent: path and query
    QByteArray path;    // percent-decoded, without the query
    QList<QPair<QString, QString>> query;
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QHostAddress peer;

    // The values of a query parameter, in order.
    QStringList queryValues(const QString& name) const;
    QByteArray header(const QByteArray& lowerName) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    // When set, the file's bytes are the body instead: GET and HEAD, with
    // one byte range (the first of several), 416 for a range past its end.
    QString file;
    // Said in the server's log only, never to the client.
    QString logDetail;
};

// The part of a file of `size` bytes a Range header asks for: the first
// range of several, the end clamped to the file; a header that is not a
// valid byte range is ignored (the whole file).
struct ByteRange {
    qint64 first = 0, last = -1;
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
};
ByteRange parseByteRange(const QByteArray& header, qint64 size);

// What bounds one server: no client, allowed or not, can hold it.
struct HttpLimits {
    int maxConnections = 64;     // open at once, all clients together
    int maxPerAddress = 8;       // open at once from one address
    int firstByteMs = 2000;      // from a connection's accept to its first byte
    int requestMs = 10000;       // from the first byte of a request to its last header byte
    int idleMs = 5000;           // waiting for the next request on a kept connection
    int maxRequestBytes = 8192;  // the request line and headers (no bodies are taken)
    int writeStallMs = 60000;    // a reader that takes nothing for this long is cut
    int maxRequestsPerConnection = 100;
    int handlerThreads = 4;
};

// A small HTTP/1.1 server for GET and HEAD on Qt's event loop (the thread it
// is made in). An address outside the allow list gets a 403 at once and its
// request is never read; connections beyond the limits get a 503. Handlers
// run on a pool of their own, so a slow one holds no other client.
class HttpServer {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // One line per answered request (also the refused ones: method "-").
    using Logger =
        std::function<void(const HttpRequest&, int status, qint64 bytes, const QString& detail)>;

    HttpServer(Handler handler, AddressRanges allow, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void setLogger(Logger logger);
    // `bind`: an address, or "" / "::" / "*" for every IPv4 and IPv6 address.
    // Port 0 picks a free one. Another server on the port is an error.
    Error listen(const QString& bind, quint16 port);
    quint16 port() const;
    // Connections open now (tests).
    int connectionCount() const;

    struct Connection;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pw
