#include "net/http_server.h"

#include "platform/platform.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <limits>

namespace pw {

QStringList HttpRequest::queryValues(const QString& name) const {
    QStringList out;
    for (const auto& [k, v] : query)
        if (k == name) out << v;
    return out;
}

// The keys were lowered by parse, so a name with capitals finds nothing. An absent field and an
// empty one both come back empty.
QByteArray HttpRequest::header(const QByteArray& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? QByteArray() : it->second;
}

namespace {

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return status < 400 ? "OK" : "Error";
    }
}

// A decimal number of a range; a number too long to hold is "very large".
bool rangeNumber(const QByteArray& text, qint64* out) {
    if (text.isEmpty()) return false;
    // Checked by hand because toLongLong also takes signs and surrounding spaces, as in +5.
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    *out = ok ? v : std::numeric_limits<qint64>::max();
    return true;
}

}  // namespace

ByteRange parseByteRange(const QByteArray& header, qint64 size) {
    ByteRange whole{0, size - 1, ByteRange::Whole};
    const QByteArray h = header.trimmed();
    if (!h.startsWith("bytes=")) return whole;
    // Only the first of several ranges is answered.
    const QByteArray asked = h.mid(6).split(',').front().trimmed();
    const qsizetype dash = asked.indexOf('-');
    if (dash < 0) return whole;
    const QByteArray a = asked.left(dash).trimmed(), b = asked.mid(dash + 1).trimmed();
    qint64 first = 0, last = 0;
    if (a.isEmpty()) {
        if (!rangeNumber(b, &last)) return whole;  // "-n": the last n bytes
        if (last == 0 || size == 0) return {0, 0, ByteRange::Unsatisfiable};
        // Of 1000 bytes, -300 gives 700 to 999; -5000 reaches back past the start and is held at
        // 0, which gives the whole file as a Part.
        return {std::max<qint64>(0, size - last), size - 1, ByteRange::Part};
    }
    if (!rangeNumber(a, &first)) return whole;
    if (b.isEmpty()) {
        last = size - 1;
    } else {
        if (!rangeNumber(b, &last) || last < first) return whole;  // not a valid range: ignored
        last = std::min(last, size - 1);
    }
    // This test also keeps last from falling below first: 1000-1200 of 1000 bytes was clamped to
    // an end of 999 and is refused here. Every start is past the end of an empty file.
    if (first >= size) return {0, 0, ByteRange::Unsatisfiable};
    return {first, last, ByteRange::Part};
}

namespace {

// A lingering close: how long, and how much of what the client still sends
// is read and dropped, before the socket is closed.
constexpr int kLingerMs = 1500;
constexpr qint64 kLingerBytes = 256 * 1024;

// Ends a connection once its last answer is out so that the client reads
// that answer: the sending half is shut (the client sees the answer end),
// what it still sends is read and dropped, and the socket is closed when the
// client closes, or after a bound. A plain close with unread input makes the
// system reset the connection, which can throw the answer away before the
// client has read it ("connection reset" where it should read "forbidden").
void lingerAfter(QTcpSocket* socket) {
    auto drained = std::make_shared<qint64>(0);
    auto shut = [socket] {
        if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState &&
            !platform::shutdownSending(socket->socketDescriptor()))
            socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, shut);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, drained] {
        *drained += socket->readAll().size();
        if (*drained > kLingerBytes) socket->abort();
    });
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    if (socket->bytesToWrite() == 0) shut();
}

}  // namespace

// The key of the per-address bound: an IPv4 address, or an IPv6 address's
// /64 (one host has a whole /64 of addresses for free).
QString addressKey(const QHostAddress& peer) {
    if (peer.protocol() != QAbstractSocket::IPv6Protocol) return peer.toString();
    Q_IPV6ADDR b = peer.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        b[i] = 0;
    return QHostAddress(b).toString() + QStringLiteral("/64");
}

struct HttpServer::Connection {
    QPointer<QTcpSocket> socket;
    quint64 order = 0;  // accepted as the how-manieth
    QString addressKey;
    QHostAddress peer;
    QByteArray in;
    QTimer timer;
    int served = 0;
    bool busy = false;  // a request is being answered
    bool closeAfter = false;
    bool held = false;   // reading stopped while the request is answered
    qint64 dropped = 0;  // input dropped while the last answer went out
    // Set only while parts of the file still have to be queued; null tells written that nothing
    // more will follow.
    std::unique_ptr<QFile> file;
    qint64 fileLeft = 0;
};

struct HttpServer::State {
    Handler handler;
    AddressRanges allow;
    HttpLimits limits;
    Logger logger;
    QTcpServer server;
    QThreadPool pool;
    std::map<QTcpSocket*, std::unique_ptr<Connection>> connections;
    std::map<QString, int> perAddress;
    quint64 accepted = 0;

    ~State() {
        // No handler may come back to a server that is gone.
        pool.clear();
        // Running tasks use this State through a raw pointer, so it must wait for them. Their
        // queued answers go with the server object that is to receive them.
        pool.waitForDone();
        for (auto& [socket, c] : connections) {
            // Signals are cut first: abort would otherwise emit disconnected and let drop erase
            // from the map during this loop.
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
        connections.clear();
    }

    void log(const HttpRequest& req, int status, qint64 bytes, const QString& detail) {
        if (logger) logger(req, status, bytes, detail);
    }

    // The length is that of the full body even for HEAD, where no body follows. Each line in extra
    // must carry its own CRLF, since it goes in as it is.
    static QByteArray head(int status, const QByteArray& type, qint64 length, bool keepAlive,
                           const QByteArray& extra = {}) {
        QByteArray h = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
        h += "Content-Type: " + type + "\r\n";
        h += "Content-Length: " + QByteArray::number(length) + "\r\n";
        h += extra;
        h += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        h += "\r\n";
        return h;
    }

    // Answers and closes a connection that is not taken on: what it sends
    // is read and dropped for a moment, so that it reads its answer.
    void refuse(QTcpSocket* socket, const QHostAddress& peer, int status, const QByteArray& body) {
        HttpRequest req;
        req.method = "-";
        req.target = "-";
        req.peer = peer;
        socket->setReadBufferSize(64 * 1024);
        socket->write(head(status, "text/plain; charset=utf-8", body.size(), false) + body);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        lingerAfter(socket);  // a client that never takes its answer is cut
        log(req, status, body.size(), {});
    }

    // The oldest connection that has not sent a whole request yet (idle, or
    // slow); null when every one is at work.
    Connection* oldestWaiting(bool loopbackToo) {
        Connection* oldest = nullptr;
        for (auto& [socket, c] : connections)
            if (!c->busy && (loopbackToo || !c->peer.isLoopback()) &&
                (!oldest || c->order < oldest->order))
                oldest = c.get();
        return oldest;
    }

    void evict(Connection* c) {
        QTcpSocket* socket = c->socket;
        if (!socket) return;
        drop(socket);  // its slot is free now, not once its close is through
        socket->abort();
    }

    void accept(QTcpSocket* socket) {
        const QHostAddress peer = plainAddress(socket->peerAddress());
        if (!allow.contains(peer)) return refuse(socket, peer, 403, "forbidden\n");
        const QString key = addressKey(peer);
        // An address at its bound is busy. A full server takes a new client
        // in place of the oldest one that is not at work (idle or slow
        // connections of a few hosts must not hold every slot); its last
        // slot stays for loopback, so that a local scrape or CA request is
        // never starved by the network.
        if (perAddress[key] >= limits.maxPerAddress) return refuse(socket, peer, 503, "busy\n");
        const int room = limits.maxConnections - (peer.isLoopback() ? 0 : 1);
        if (int(connections.size()) >= room) {
            Connection* oldest = oldestWaiting(peer.isLoopback());
            if (!oldest) oldest = oldestWaiting(true);
            if (!oldest || int(connections.size()) - 1 >= room)
                return refuse(socket, peer, 503, "busy\n");
            evict(oldest);
        }
        ++perAddress[key];
        socket->setReadBufferSize(limits.maxRequestBytes + 1024);
        auto owned = std::make_unique<Connection>();
        Connection* c = owned.get();
        c->socket = socket;
        c->order = ++accepted;
        c->addressKey = key;
        c->peer = peer;
        c->timer.setSingleShot(true);
        connections[socket] = std::move(owned);
        QObject::connect(&c->timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, c] { read(c); });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, c] { written(c); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket,
                         [this, socket] { drop(socket); });
        // The first byte is due soon; the whole request within its deadline.
        c->timer.start(std::min(limits.firstByteMs, limits.requestMs));
        if (socket->bytesAvailable() > 0) read(c);
    }

    // While its request is answered a connection reads nothing more. A
    // socket that reads the end of its input closes at once, so a client
    // that half-closes after its request would never get the answer: one
    // byte put back fills a read buffer of one byte, which stops the reading
    // (what the client sends meanwhile waits in the system).
    void hold(Connection* c) {
        if (c->held) return;
        c->socket->ungetChar('\n');
        c->socket->setReadBufferSize(1);
        c->held = true;
    }

    void unhold(Connection* c, qint64 bufferSize) {
        if (!c->held) return;
        char put;
        c->socket->getChar(&put);
        c->socket->setReadBufferSize(bufferSize);
        c->held = false;
    }

    // Forgets a connection (its slot is free); the socket is the caller's.
    void release(QTcpSocket* socket) {
        const auto it = connections.find(socket);
        if (it == connections.end()) return;
        if (--perAddress[it->second->addressKey] <= 0) perAddress.erase(it->second->addressKey);
        socket->disconnect();  // nothing of it reaches the connection any more
        connections.erase(it);
    }

    void drop(QTcpSocket* socket) {
        if (!connections.count(socket)) return;
        release(socket);
        socket->deleteLater();
    }

    void fail(Connection* c, int status, const QByteArray& body) {
        HttpRequest req;
        req.method = "-";
        req.target = "-";
        req.peer = c->peer;
        c->closeAfter = true;
        c->busy = true;
        c->in.clear();
        c->timer.start(limits.writeStallMs);
        c->socket->write(head(status, "text/plain; charset=utf-8", body.size(), false) + body);
        log(req, status, body.size(), {});
    }

    void read(Connection* c) {
        if (!c->socket) return;
        if (c->busy && c->closeAfter) {
            // The last answer is on its way (an error, say): what still comes
            // is dropped, within a bound, not cut with a reset the answer
            // would be lost in.
            c->dropped += c->socket->readAll().size();
            if (c->dropped > kLingerBytes) c->socket->abort();
            return;
        }
        const bool starting = c->in.isEmpty();
        c->in += c->socket->readAll();
        if (c->in.size() > limits.maxRequestBytes + 4) {
            // Never more than one request's worth is kept, answered or not.
            if (c->busy) {
                c->socket->abort();
                return;
            }
        }
        if (c->busy) return;
        // The deadline covers the whole request from its first byte.
        if (starting && !c->in.isEmpty()) c->timer.start(limits.requestMs);
        parse(c);
    }

    void parse(Connection* c) {
        qsizetype end = c->in.indexOf("\r\n\r\n");
        int skip = 4;
        if (end < 0) {
            end = c->in.indexOf("\n\n");
            skip = 2;
        }
        if (end < 0) {
            if (c->in.size() > limits.maxRequestBytes) fail(c, 431, "request too large\n");
            return;
        }
        if (end > limits.maxRequestBytes) return fail(c, 431, "request too large\n");
        const QByteArray headText = c->in.left(end);
        c->in.remove(0, end + skip);
        QList<QByteArray> lines = headText.split('\n');
        for (QByteArray& l : lines)
            if (l.endsWith('\r')) l.chop(1);
        const QList<QByteArray> first = lines.front().split(' ');
        if (first.size() != 3 || !first[2].startsWith("HTTP/1.") || first[1].isEmpty())
            return fail(c, 400, "bad request\n");
        HttpRequest req;
        req.method = first[0];
        req.target = first[1];
        req.peer = c->peer;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) return fail(c, 400, "bad request\n");
            req.headers[lines[i].left(colon).trimmed().toLower()] =
                lines[i].mid(colon + 1).trimmed();
        }
        const qsizetype q = req.target.indexOf('?');
        req.path =
            QUrl::fromPercentEncoding(req.target.left(q < 0 ? req.target.size() : q)).toUtf8();
        if (q >= 0) {
            const QUrlQuery query(QString::fromUtf8(req.target.mid(q + 1)));
            for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded))
                req.query.append({k, v});
        }
        if (req.method != "GET" && req.method != "HEAD") return fail(c, 405, "GET or HEAD only\n");
        // No bodies are taken: a request that sends one is not read on.
        if (!req.header("transfer-encoding").isEmpty() ||
            (!req.header("content-length").isEmpty() && req.header("content-length") != "0"))
            return fail(c, 413, "no request bodies\n");
        const QByteArray connection = req.header("connection").toLower();
        const bool http11 = first[2] == "HTTP/1.1";
        c->closeAfter = http11 ? connection == "close" : connection != "keep-alive";
        if (++c->served >= limits.maxRequestsPerConnection) c->closeAfter = true;
        c->busy = true;
        c->timer.stop();  // the handler is bounded by its own work
        hold(c);
        QPointer<QTcpSocket> socket = c->socket;
        pool.start([this, req, socket] {
            HttpResponse res = handler(req);
            QMetaObject::invokeMethod(
                &server,
                [this, req, res = std::move(res), socket] {
                    if (!socket) return;
                    const auto it = connections.find(socket.data());
                    if (it != connections.end()) respond(it->second.get(), req, res);
                },
                Qt::QueuedConnection);
        });
    }

    void respond(Connection* c, const HttpRequest& req, const HttpResponse& res) {
        const bool keep = !c->closeAfter;
        const bool headOnly = req.method == "HEAD";
        c->timer.start(limits.writeStallMs);
        if (res.file.isEmpty()) {
            c->socket->write(head(res.status, res.contentType, res.body.size(), keep) +
                             (headOnly ? QByteArray() : res.body));
            log(req, res.status, headOnly ? 0 : res.body.size(), res.logDetail);
            return;
        }
        // For a file the status comes from opening it and from the range; res.status is not used.
        auto file = std::make_unique<QFile>(res.file);
        if (!file->open(QIODevice::ReadOnly)) {
            const QByteArray body = "not found\n";
            c->socket->write(head(404, "text/plain; charset=utf-8", body.size(), keep) +
                             (headOnly ? QByteArray() : body));
            log(req, 404, body.size(), res.file + QStringLiteral(": ") + file->errorString());
            return;
        }
        const qint64 size = file->size();
        const ByteRange range = parseByteRange(req.header("range"), size);
        if (range.kind == ByteRange::Unsatisfiable) {
            const QByteArray body = "range not satisfiable\n";
            c->socket->write(head(416, "text/plain; charset=utf-8", body.size(), keep,
                                  "Content-Range: bytes */" + QByteArray::number(size) + "\r\n") +
                             (headOnly ? QByteArray() : body));
            log(req, 416, body.size(), {});
            return;
        }
        // Both ends count: 0 to 99 is 100 bytes, stated as bytes 0-99/1000 for a file of 1000.
        const qint64 length = size == 0 ? 0 : range.last - range.first + 1;
        QByteArray extra = "Accept-Ranges: bytes\r\n";
        int status = 200;
        if (range.kind == ByteRange::Part) {
            status = 206;
            extra += "Content-Range: bytes " + QByteArray::number(range.first) + '-' +
                     QByteArray::number(range.last) + '/' + QByteArray::number(size) + "\r\n";
        }
        c->socket->write(head(status, res.contentType, length, keep, extra));
        log(req, status, headOnly ? 0 : length, res.logDetail);
        if (headOnly || length == 0) return;
        if (!file->seek(range.first)) {
            // The header with its length is already queued, so the connection has to close after
            // it rather than serve another request.
            c->closeAfter = true;
            return;
        }
        c->file = std::move(file);
        c->fileLeft = length;
        pump(c);
    }

    // Keeps a few hundred kilobytes queued: a slow reader holds no more memory.
    void pump(Connection* c) {
        char buf[64 * 1024];
        // Tested before each block of up to 64 KiB, so the queue stays below 320 KiB. written
        // calls again as it drains.
        while (c->file && c->fileLeft > 0 && c->socket->bytesToWrite() < 256 * 1024) {
            const qint64 n = c->file->read(buf, std::min<qint64>(sizeof buf, c->fileLeft));
            if (n <= 0) {
                c->socket->abort();  // the file shrank: the promised length cannot be kept
                return;
            }
            c->socket->write(buf, n);
            c->fileLeft -= n;
        }
        if (c->fileLeft == 0) c->file.reset();
    }

    void written(Connection* c) {
        if (!c->socket || !c->busy) return;
        c->timer.start(limits.writeStallMs);  // it takes bytes: not stalled
        pump(c);
        if (c->file || c->socket->bytesToWrite() > 0) return;
        // The answer is out. The close lingers on its own: the slot is free
        // now (a client that keeps its end open must not hold it).
        if (c->closeAfter) {
            QTcpSocket* socket = c->socket;
            unhold(c, 64 * 1024);
            release(socket);  // `c` is gone
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            lingerAfter(socket);
            return;
        }
        c->busy = false;
        unhold(c, limits.maxRequestBytes + 1024);
        c->timer.start(c->in.isEmpty() ? limits.idleMs : limits.requestMs);
        if (!c->in.isEmpty()) parse(c);
    }
};

HttpServer::HttpServer(Handler handler, AddressRanges allow, HttpLimits limits)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->allow = std::move(allow);
    state_->limits = limits;
    state_->pool.setMaxThreadCount(std::max(1, limits.handlerThreads));
    // A plain pointer, because a shared one kept by the state's own server would keep the state
    // alive for good.
    State* s = state_.get();
    QObject::connect(&s->server, &QTcpServer::newConnection, &s->server, [s] {
        while (s->server.hasPendingConnections())
            if (QTcpSocket* socket = s->server.nextPendingConnection()) s->accept(socket);
    });
}

// Ends the state and so blocks until running handlers have returned.
HttpServer::~HttpServer() = default;

void HttpServer::setLogger(Logger logger) {
    state_->logger = std::move(logger);
}

Error HttpServer::listen(const QString& bind, quint16 port) {
    QHostAddress address;
    if (bind.isEmpty() || bind == QLatin1String("::") || bind == QLatin1String("*"))
        address = QHostAddress::Any;  // both families
    else if (!address.setAddress(bind))
        return Error(QStringLiteral("not an address: ") + bind);
    if (!state_->server.listen(address, port))
        return Error(QStringLiteral("cannot listen on %1:%2: %3")
                         .arg(bind)
                         .arg(port)
                         .arg(state_->server.errorString()));
    return {};
}

quint16 HttpServer::port() const {
    return state_->server.serverPort();
}

int HttpServer::connectionCount() const {
    return static_cast<int>(state_->connections.size());
}

}  // namespace pw
