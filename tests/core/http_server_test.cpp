// The server both tools run, with real sockets on loopback: allow list at
// accept, bounded connections and requests, byte ranges, slow readers.
#include "net/http_server.h"
#include "client/command.h"
#include "platform/platform.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_platform.h"

#include <QProcess>

#include <deque>
#ifdef __linux__
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace pw {
namespace {

// Header text goes through parseByteRange with the file size, and first and last are inclusive.
// With 100 bytes, "-30" counts from the end and gives 100 - 30 = 70 up to 99, while "-300" is
// longer than the file and clamps to 0-99. An end past the file, or too big for 64 bits, is pulled
// back to 99, but a start past it makes the range unsatisfiable. Text that is no valid range falls
// back to the whole file.
TEST(ByteRangeTest, TheFirstRangeClampedAndWhatCannotBeServed) {
    struct Case {
        const char* header;
        qint64 size;
        ByteRange::Kind kind;
        qint64 first, last;
    };
    const Case cases[] = {
        {"", 100, ByteRange::Whole, 0, 99},
        {"bytes=0-9", 100, ByteRange::Part, 0, 9},
        {"bytes=90-", 100, ByteRange::Part, 90, 99},
        {"bytes=-30", 100, ByteRange::Part, 70, 99},
        {"bytes=-300", 100, ByteRange::Part, 0, 99},
        {"bytes=50-5000", 100, ByteRange::Part, 50, 99},
        {"bytes=2-99999999999999999999999", 100, ByteRange::Part, 2, 99},
        {"bytes=0-0, 10-19, 30-", 100, ByteRange::Part, 0, 0},  // the first of several
        {"bytes=100-", 100, ByteRange::Unsatisfiable, 0, 0},
        {"bytes=999999999-", 100, ByteRange::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 100, ByteRange::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, ByteRange::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, ByteRange::Unsatisfiable, 0, 0},
        {"bytes=9-3", 100, ByteRange::Whole, 0, 99},  // not a valid range: ignored
        {"bytes=x-3", 100, ByteRange::Whole, 0, 99},
        {"items=0-3", 100, ByteRange::Whole, 0, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const ByteRange r = parseByteRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind);
        // The zeros in the unsatisfiable rows are only fill, so first and last are compared just
        // for the kinds that carry a range.
        if (c.kind != ByteRange::Unsatisfiable) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

// A rule written for IPv4 must also match the same address in its ::ffff: form, the way a
// dual-stack socket reports an IPv4 peer. Otherwise an allowed client would be refused, depending
// only on how the listener was opened.
TEST(AddressRangesTest, MappedIpv4AndZonesCountAsTheirAddress) {
    const AddressRanges lan = AddressRanges::loopbackAndPrivate();
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"::1", true},          {"::ffff:192.168.1.7", true},
        {"10.9.8.7", true},        {"172.31.0.1", true},   {"172.32.0.1", false},
        {"fe80::1%eth0", true},    {"fd12::5", true},      {"8.8.8.8", false},
        {"::ffff:8.8.8.8", false}, {"2001:db8::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lan.contains(QHostAddress(QString::fromLatin1(c.address))), c.allowed)
            << c.address;
    AddressRanges own;
    for (const char* bad : {"10.0.0.0/33", "example.com", "10.0.0.0/8x", "10.0.0.0/", ""})
        EXPECT_FALSE(own.add(QString::fromLatin1(bad))) << bad;
    // A rejected entry must leave nothing behind, not even a half-read range, or a typing mistake
    // in the list would change who is let in.
    EXPECT_TRUE(own.empty());
    EXPECT_TRUE(own.add("192.168.1.0/24"));
    EXPECT_TRUE(own.contains(QHostAddress("::ffff:192.168.1.9")));
    EXPECT_FALSE(own.contains(QHostAddress("192.168.2.9")));
}

// Allow lists as written: only a true IPv4-mapped address or range
// (::ffff:a.b.c.d) is IPv4, its prefix less the 96 bits of the mapping; every
// other IPv6 range stays IPv6, "::" included; a prefix that does not fit its
// family is refused.
TEST(AddressRangesTest, RangesAreTheFamilyTheyAreWrittenIn) {
    struct Case {
        QStringList ranges;
        std::vector<std::pair<const char*, bool>> clients;
    };
    const Case cases[] = {
        {{"::/0"},
         {{"::1", true},
          {"2001:db8::1", true},
          {"fe80::1%eth0", true},
          {"10.1.2.3", false},
          {"::ffff:10.1.2.3", false}}},
        {{"::/8"}, {{"::1", true}, {"ff::1", true}, {"100::1", false}, {"0.0.0.1", false}}},
        {{"::1/128"}, {{"::1", true}, {"::2", false}, {"0.0.0.1", false}, {"127.0.0.1", false}}},
        {{"::ffff:0:0/96"},
         {{"10.1.2.3", true}, {"8.8.8.8", true}, {"::ffff:8.8.8.8", true}, {"::1", false}}},
        {{"::ffff:10.1.0.0/112"},
         {{"10.1.2.3", true}, {"10.2.0.1", false}, {"::ffff:10.1.9.9", true}}},
        {{"10.0.0.0/8"}, {{"10.1.2.3", true}, {"::ffff:10.1.2.3", true}, {"::a01:203", false}}},
        {{"0.0.0.0/0", "::1/128"},
         {{"8.8.8.8", true}, {"::1", true}, {"2001:db8::1", false}, {"::ffff:1.2.3.4", true}}},
    };
    for (const Case& c : cases) {
        AddressRanges r;
        for (const QString& range : c.ranges)
            ASSERT_TRUE(r.add(range)) << range.toStdString();
        for (const auto& [client, allowed] : c.clients)
            EXPECT_EQ(r.contains(QHostAddress(QString::fromLatin1(client))), allowed)
                << c.ranges.join(' ').toStdString() << " / " << client;
    }
    AddressRanges bad;
    for (const char* range : {"::/129", "10.0.0.0/33", "::ffff:10.0.0.0/95", "::ffff:0:0/200"})
        EXPECT_FALSE(bad.add(QString::fromLatin1(range))) << range;
    EXPECT_TRUE(bad.empty());
    // Everyone is everyone of both families.
    const AddressRanges all = AddressRanges::everyone();
    for (const char* client : {"::1", "2001:db8::1", "8.8.8.8", "::ffff:8.8.8.8"})
        EXPECT_TRUE(all.contains(QHostAddress(QString::fromLatin1(client)))) << client;
}

// A blocking client socket bound to `from`, connected to 127.0.0.1:port.
int connectFrom(const char* from, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        test::closeSocket(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        test::closeSocket(fd);
        return -1;
    }
    test::setSocketTimeouts(fd, 10);
    return fd;
}

#ifdef __linux__
// A blocking client socket bound to `from`, connected to `to`:port, of
// either family.
int connectBetween(const char* from, const char* to, quint16 port) {
    sockaddr_storage src{}, dst{};
    socklen_t length = 0;
    const bool v6 = std::strchr(to, ':') != nullptr;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&src);
        auto* b = reinterpret_cast<sockaddr_in6*>(&dst);
        a->sin6_family = b->sin6_family = AF_INET6;
        inet_pton(AF_INET6, from, &a->sin6_addr);
        inet_pton(AF_INET6, to, &b->sin6_addr);
        b->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&src);
        auto* b = reinterpret_cast<sockaddr_in*>(&dst);
        a->sin_family = b->sin_family = AF_INET;
        inet_pton(AF_INET, from, &a->sin_addr);
        inet_pton(AF_INET, to, &b->sin_addr);
        b->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), length) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), length) != 0) {
        test::closeSocket(fd);
        return -1;
    }
    test::setSocketTimeouts(fd, 10);
    return fd;
}
#endif

// Everything the server sends until it closes (or 10 s pass).
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An orderly close (0) and an error or timeout (-1) both end the loop, so the caller gets
        // whatever had arrived by then.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

std::string exchange(const char* from, quint16 port, const std::string& request) {
    const int fd = connectFrom(from, port);
    // The text stands in for an answer, so a failed connection shows up as a wrong status line in
    // the caller's comparison.
    if (fd < 0) return "connect failed";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = readAll(fd);
    test::closeSocket(fd);
    return out;
}

class HttpServerTest : public test::TempHomeTest {
  protected:
    // Runs `client` on a thread of its own while this thread serves.
    static void whileServing(const std::function<void()>& client) {
        // The server works from this thread's event loop, while the clients use blocking sockets.
        // Run on the same thread, a client would wait for an answer that the loop never gets to
        // send.
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
        });
        while (!done.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // After the join the test may read what the client wrote into plain variables without a
        // lock. Google Test checks are mostly made after this point for the same reason.
        t.join();
    }
    static HttpResponse answer(const HttpRequest& req) {
        HttpResponse r;
        r.body = "hello " + req.path;
        return r;
    }
};

// Sockets are opened first and left silent, so that they hold whatever the server grants them
// while one honest request is timed. The limits are small: 4 connections for an address and 1500
// ms to send a request.
TEST_F(HttpServerTest, RefusedAndIdleClientsDelayNoAllowedRequest) {
    AddressRanges allow;
    allow.add("127.0.0.1");
    allow.add("127.0.0.3");
    HttpLimits limits;
    limits.maxPerAddress = 4;
    limits.requestMs = 1500;
    HttpServer server(answer, allow, limits);
    std::vector<std::string> logged;
    server.setLogger([&](const HttpRequest& r, int status, qint64, const QString&) {
        logged.push_back(r.peer.toString().toStdString() + " " + std::to_string(status));
    });
    // listen gives a value that is false on success. Port 0 lets the system choose a free port,
    // which is why port() is read only afterwards.
    ASSERT_FALSE(server.listen("", 0));
    const quint16 port = server.port();
    std::string refusedAnswer, busyAnswer, answered;
    qint64 answerMs = -1;
    std::vector<int> idle;
    whileServing([&] {
        // 40 idle sockets from a refused address, 6 from an allowed one.
        for (int i = 0; i < 40; ++i)
            idle.push_back(connectFrom("127.0.0.2", port));
        for (int i = 0; i < 6; ++i)
            idle.push_back(connectFrom("127.0.0.3", port));
        // Nothing was sent on this socket, yet it gets a full 403: the refusal comes from the peer
        // address alone, before any request is read.
        refusedAnswer = readAll(idle.front());
        busyAnswer = readAll(idle.back());  // the fifth and sixth are beyond its bound
        QElapsedTimer t;
        t.start();
        answered =
            exchange("127.0.0.1", port, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        answerMs = t.elapsed();
    });
    EXPECT_EQ(refusedAnswer.substr(0, 12), "HTTP/1.1 403");
    EXPECT_NE(refusedAnswer.find("forbidden\n"), std::string::npos);
    EXPECT_EQ(busyAnswer.substr(0, 12), "HTTP/1.1 503");
    EXPECT_EQ(answered.substr(0, 12), "HTTP/1.1 200") << answered;
    EXPECT_NE(answered.find("hello /x"), std::string::npos);
    // The bound lies below the 1500 ms request deadline, so a server that had to wait for the idle
    // sockets to expire before answering would fail here.
    EXPECT_LT(answerMs, 1000);
    // The allowed idle ones are cut at the request deadline.
    whileServing([&] {
        // Indexes 0 to 39 are the refused address, 40 to 43 the four connections within the bound,
        // and 44 and 45 the two turned away with 503. Only the middle four are still waiting for a
        // request, and they are closed without any answer.
        for (int i = 40; i < 44; ++i)
            EXPECT_EQ(readAll(idle[size_t(i)]), "") << i;
    });
    for (int fd : idle)
        test::closeSocket(fd);
    EXPECT_GE(std::count(logged.begin(), logged.end(), "127.0.0.2 403"), 40);
}

TEST_F(HttpServerTest, OversizedRequestsAreCutAfterTheirBound) {
    AddressRanges allow;
    allow.add("127.0.0.1");
    HttpLimits limits;
    limits.maxRequestBytes = 4096;
    HttpServer server(answer, allow, limits);
    std::vector<int> statuses;
    server.setLogger([&](const HttpRequest&, int status, qint64, const QString&) {
        statuses.push_back(status);
    });
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    const quint16 port = server.port();
    std::string refused, tooLarge, methodAnswer, bodyAnswer;
    size_t sent = 0;
    whileServing([&] {
        // 25,000 headers of 8 KB: refused at once from an address not allowed,
        // cut at 4 KB from an allowed one (the rest is never taken).
        const std::string header = "X-Pad: " + std::string(8192, 'a') + "\r\n";
        for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
            const int fd = connectFrom(from, port);
            std::string req = "GET / HTTP/1.1\r\n";
            size_t total = 0;
            for (int i = 0; i < 25000; ++i) {
                // The request line goes out in front of the first header only. MSG_NOSIGNAL turns
                // a write to a closed connection into an error return, where a SIGPIPE would end
                // the test program.
                const ssize_t n = ::send(fd, (i == 0 ? req + header : header).data(),
                                         (i == 0 ? req + header : header).size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                total += size_t(n);
            }
            (std::string(from) == "127.0.0.2" ? refused : tooLarge) = readAll(fd);
            if (std::string(from) == "127.0.0.1") sent = total;
            test::closeSocket(fd);
        }
        methodAnswer = exchange("127.0.0.1", port, "DELETE / HTTP/1.1\r\n\r\n");
        bodyAnswer =
            exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    });
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 403");
    // (The client may see the 431 or, still sending, only the close.)
    EXPECT_TRUE(tooLarge.empty() || tooLarge.substr(0, 12) == "HTTP/1.1 431") << tooLarge;
    // The clients run one after another, so the log has a fixed order: refused address, too large,
    // wrong method, body. It also proves the 431 when the client itself saw only the close.
    EXPECT_EQ(statuses, std::vector<int>({403, 431, 405, 413}));
    // One header is 7 + 8192 + 2 = 8201 bytes, so sending all of them would come to more than
    // 25000 * 8200. A smaller total means that some send failed before the end.
    EXPECT_LT(sent, size_t(25000) * 8200);  // the server stopped taking it
    EXPECT_EQ(methodAnswer.substr(0, 12), "HTTP/1.1 405");
    EXPECT_EQ(bodyAnswer.substr(0, 12), "HTTP/1.1 413");
    EXPECT_EQ(server.connectionCount(), 0);
}

// Every refusal is read by the client as what it is, also by one that
// sends its whole (long) request before it reads: the server drops what
// still comes for a moment instead of closing on it, which made the system
// reset the connection and throw the answer away.
TEST_F(HttpServerTest, EveryRefusalIsReadAsItsStatusNotAsAReset) {
    AddressRanges allow;
    allow.add("127.0.0.1");
    allow.add("127.0.0.3");
    HttpLimits limits;
    limits.maxPerAddress = 1;
    HttpServer server(answer, allow, limits);
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    const quint16 port = server.port();
    const std::string longLine = "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n";
    struct Case {
        const char* from;
        std::string request;
        const char* status;
        bool holdOne;  // another connection of the address is open
    };
    const Case cases[] = {
        {"127.0.0.2", longLine, "HTTP/1.1 403", false},
        {"127.0.0.1", longLine, "HTTP/1.1 431", false},
        {"127.0.0.3", longLine, "HTTP/1.1 503", true},
        {"127.0.0.1", "DELETE / HTTP/1.1\r\n\r\n" + std::string(60000, 'b'), "HTTP/1.1 405", false},
    };
    for (const Case& c : cases) {
        std::string got;
        whileServing([&] {
            const int held = c.holdOne ? connectFrom(c.from, port) : -1;
            if (c.holdOne) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            got = exchange(c.from, port, c.request);
            if (held >= 0) test::closeSocket(held);
        });
        EXPECT_EQ(got.substr(0, 12), c.status) << c.from << ": " << got.substr(0, 60);
    }
#ifdef __linux__
    // The same as curl sees it.
    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        QString("X-Pad: ") + QString(20000, 'c'), "-H",
                        QString("X-Pad2: ") + QString(20000, 'c'),
                        QString("http://127.0.0.1:%1/").arg(port)});
    ASSERT_TRUE(curl.waitForStarted());
    while (curl.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(curl.readAllStandardOutput(), "431");
    // And as Python's own client does, from a refused address and with a
    // line too long.
    QProcess python;
    python.start("python3", {"-c", QString(R"(
import http.client, sys
for source, path in (("127.0.0.2", "/"), ("127.0.0.1", "/" + "a" * 100000)):
    c = http.client.HTTPConnection("127.0.0.1", %1, source_address=(source, 0), timeout=10)
    c.request("GET", path)
    print(c.getresponse().status, end=" ")
)")
                                       .arg(port)});
    ASSERT_TRUE(python.waitForStarted());
    while (python.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(python.readAllStandardOutput(), "403 431 ") << python.readAllStandardError().data();
#endif
}

// A client may shut its sending half once its request is out (a socket
// that reads the end of its input is closed at once): it still gets its
// answer, however long the handler takes. Requests sent while one is
// answered wait for it and are answered in turn.
TEST_F(HttpServerTest, AHalfClosedOrPipeliningClientGetsEveryAnswer) {
    AddressRanges allow;
    allow.add("127.0.0.1");
    HttpServer server(
        [](const HttpRequest& req) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return answer(req);
        },
        allow, HttpLimits{});
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    const quint16 port = server.port();
    std::string halfClosed, pipelined;
    whileServing([&] {
        int fd = connectFrom("127.0.0.1", port);
        const std::string one = "GET /one HTTP/1.1\r\n\r\n";
        ::send(fd, one.data(), one.size(), MSG_NOSIGNAL);
        platform::shutdownSending(fd);
        halfClosed = readAll(fd);
        test::closeSocket(fd);

        fd = connectFrom("127.0.0.1", port);
        ::send(fd, one.data(), one.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first is at work
        const std::string two = "GET /two HTTP/1.1\r\nConnection: close\r\n\r\n";
        ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
        platform::shutdownSending(fd);
        pipelined = readAll(fd);
        test::closeSocket(fd);
    });
    EXPECT_EQ(halfClosed.substr(0, 15), "HTTP/1.1 200 OK") << halfClosed;
    EXPECT_TRUE(halfClosed.ends_with("hello /one")) << halfClosed;
    EXPECT_NE(pipelined.find("hello /one"), std::string::npos) << pipelined;
    EXPECT_TRUE(pipelined.ends_with("hello /two")) << pipelined;
}

#ifdef __linux__
// Runs this test again in a network namespace of its own, where the
// addresses of a small LAN (IPv4 and IPv6, none of them loopback) are the
// loopback device's; true when this is that run.
bool inOwnNetwork(const char* test) {
    if (qEnvironmentVariableIsSet("PW_TEST_OWN_NETWORK")) return true;
    QStringList adds;
    for (const char* a : {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.100"})
        adds << QString("ip addr add %1/32 dev lo").arg(a);
    for (const char* a :
         {"fd00:0:0:1::1", "fd00:0:0:2::1", "fd00:0:0:3::1", "fd00:0:0:4::1", "fd00:0:0:99::1"})
        adds << QString("ip -6 addr add %1/128 dev lo nodad").arg(a);
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PW_TEST_OWN_NETWORK", "1");
    run.setProcessEnvironment(env);
    const QString self = QFile::symLinkTarget("/proc/self/exe");
    QStringList args = {"--net"};
    if (geteuid() != 0) args << "--map-root-user";
    args << "--"
         << "sh"
         << "-c"
         << "ip link set lo up && " + adds.join(" && ") + " && exec \"$0\" \"$1\"" << self
         << QString("--gtest_filter=") + test;
    run.start("unshare", args);
    EXPECT_TRUE(waitForProcessEnd(run, 120000));
    EXPECT_EQ(run.exitCode(), 0) << "the run in a network namespace of its own failed (unshare "
                                    "and ip of iproute2 are needed)";
    return false;
}

// Eight allowed LAN hosts, four of IPv4 and four of IPv6 (each in a /64 of
// its own), keep connections open, half of them sending nothing, half a
// byte now and then, opening a new one as soon as one is gone. A harvester
// of the same LAN asks every half second, over IPv4 and IPv6 in turn: it
// is served within 3 s nearly every time.
TEST_F(HttpServerTest, AllowedHostsHoldingSlowAndIdleConnectionsLeaveRoomForOthers) {
    if (!inOwnNetwork("HttpServerTest.AllowedHostsHoldingSlowAndIdleConnectionsLeaveRoomForOthers"))
        return;
    AddressRanges allow;
    allow.add("10.9.0.0/24");
    allow.add("fd00::/16");
    HttpLimits limits;
    limits.maxConnections = 16;
    limits.maxPerAddress = 4;
    HttpServer server(answer, allow, limits);
    ASSERT_FALSE(server.listen("::", 0));
    const quint16 port = server.port();
    struct Host {
        const char* from;
        const char* to;
        bool slow;
    };
    const Host hosts[] = {
        {"10.9.0.1", "10.9.0.100", false},          {"10.9.0.2", "10.9.0.100", true},
        {"10.9.0.3", "10.9.0.100", false},          {"10.9.0.4", "10.9.0.100", true},
        {"fd00:0:0:1::1", "fd00:0:0:99::1", false}, {"fd00:0:0:2::1", "fd00:0:0:99::1", true},
        {"fd00:0:0:3::1", "fd00:0:0:99::1", false}, {"fd00:0:0:4::1", "fd00:0:0:99::1", true}};
    std::atomic<bool> stop{false};
    int asked = 0, served = 0, servedV6 = 0;
    qint64 slowest = 0;
    whileServing([&] {
        std::thread holders([&] {
            std::vector<std::deque<int>> open(std::size(hosts));
            int round = 0;
            while (!stop.load()) {
                for (size_t h = 0; h < std::size(hosts); ++h) {
                    const int fd = connectBetween(hosts[h].from, hosts[h].to, port);
                    if (fd >= 0) open[h].push_back(fd);
                    if (open[h].size() > 4) {
                        test::closeSocket(open[h].front());
                        open[h].pop_front();
                    }
                    // A slow host's connections dribble a request that never ends.
                    if (hosts[h].slow && round % 8 == 0)
                        for (int c : open[h])
                            ::send(c, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                ++round;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            for (auto& q : open)
                for (int fd : q)
                    test::closeSocket(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 20; ++i) {
            const bool v6 = i % 2 == 1;
            QElapsedTimer t;
            t.start();
            const int fd = v6 ? connectBetween("fd00:0:0:99::1", "fd00:0:0:99::1", port)
                              : connectBetween("10.9.0.100", "10.9.0.100", port);
            std::string got;
            if (fd >= 0) {
                const std::string req = "GET /ca HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
                ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                got = readAll(fd);
                test::closeSocket(fd);
            }
            ++asked;
            if (got.substr(0, 12) == "HTTP/1.1 200" && t.elapsed() < 3000) {
                ++served;
                if (v6) ++servedV6;
            }
            slowest = std::max(slowest, t.elapsed());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        stop = true;
        holders.join();
    });
    EXPECT_GE(served * 100, asked * 95)
        << served << " of " << asked << ", slowest " << slowest << " ms";
    EXPECT_GT(servedV6, 0);
}
#endif

// A few allowed hosts that keep idle connections open hold no slot a
// legitimate client needs: a full server takes the new client in place of
// the oldest connection that has sent no whole request, and a connection
// that sends nothing is cut after two seconds.
TEST_F(HttpServerTest, IdleConnectionsOfAFewHostsNeverShutOutAClient) {
    AddressRanges allow;
    allow.add("127.0.0.0/8");
    HttpLimits limits;
    limits.maxConnections = 16;
    limits.maxPerAddress = 4;
    HttpServer server(answer, allow, limits);
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    const quint16 port = server.port();
    std::atomic<bool> stop{false};
    int asked = 0, served = 0;
    qint64 slowest = 0;
    whileServing([&] {
        // Eight hosts keep four connections each open, sending nothing,
        // opening a new one as soon as one is gone.
        std::thread holders([&] {
            std::vector<std::deque<int>> open(8);
            while (!stop.load()) {
                for (int h = 0; h < 8; ++h) {
                    const std::string from = "127.0.0." + std::to_string(10 + h);
                    const int fd = connectFrom(from.c_str(), port);
                    if (fd >= 0) open[size_t(h)].push_back(fd);
                    if (open[size_t(h)].size() > 4) {
                        test::closeSocket(open[size_t(h)].front());
                        open[size_t(h)].pop_front();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            for (auto& q : open)
                for (int fd : q)
                    test::closeSocket(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 12; ++i) {
            QElapsedTimer t;
            t.start();
            const std::string got = exchange(
                "127.0.0.1", port, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
            ++asked;
            if (got.substr(0, 12) == "HTTP/1.1 200" && t.elapsed() < 3000) ++served;
            slowest = std::max(slowest, t.elapsed());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        stop = true;
        holders.join();
    });
    EXPECT_EQ(served, asked) << "slowest " << slowest << " ms";
}

TEST_F(HttpServerTest, FilesWithRangesAndReadersThatStall) {
    // 32 MiB is far more than the socket buffers usually hold, so a reader that stops really does
    // block the server's writes.
    QByteArray data(32 << 20, '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    writeFile("big.bin", data);
    const QString path = homePath("big.bin");
    HttpLimits limits;
    limits.writeStallMs = 400;
    HttpServer server(
        [path](const HttpRequest&) {
            HttpResponse r;
            r.file = path;
            return r;
        },
        AddressRanges::loopbackAndPrivate(), limits);
    ASSERT_FALSE(server.listen("", 0));
    const quint16 port = server.port();
    auto get = [&](const std::string& range) {
        return exchange("127.0.0.1", port,
                        "GET /f HTTP/1.1\r\nConnection: close\r\n" + range + "\r\n");
    };
    std::string part, suffix, multi, past, whole, headAnswer;
    whileServing([&] {
        part = get("Range: bytes=10-19\r\n");
        suffix = get("Range: bytes=-5\r\n");
        multi = get("Range: bytes=0-1,5-9\r\n");
        past = get("Range: bytes=999999999-\r\n");
        headAnswer = exchange("127.0.0.1", port, "HEAD /f HTTP/1.0\r\n\r\n");
        // A reader that pauses for less than the stall limit gets it all.
        const int fd = connectFrom("127.0.0.1", port);
        const std::string req = "GET /f HTTP/1.1\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[65536];
        // At 64 KB a call, 32 MiB takes at least 512 calls, hence at least 13 pauses of 150 ms, or
        // 1950 ms in all. That is well over the 400 ms limit, so the limit has to count from the
        // last progress and not over the whole transfer.
        for (int i = 0;; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            whole.append(buf, size_t(n));
            if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        test::closeSocket(fd);
    });
    auto body = [](const std::string& answer) {
        return answer.substr(answer.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(part.substr(0, 12), "HTTP/1.1 206");
    EXPECT_NE(part.find("Content-Range: bytes 10-19/33554432\r\n"), std::string::npos) << part;
    EXPECT_EQ(body(part), data.mid(10, 10).toStdString());
    EXPECT_EQ(body(suffix), data.right(5).toStdString());
    EXPECT_NE(multi.find("Content-Range: bytes 0-1/33554432\r\n"), std::string::npos);
    EXPECT_EQ(body(multi), data.left(2).toStdString());
    EXPECT_EQ(past.substr(0, 12), "HTTP/1.1 416");
    EXPECT_NE(past.find("Content-Range: bytes */33554432\r\n"), std::string::npos);
    EXPECT_NE(headAnswer.find("Content-Length: 33554432\r\n"), std::string::npos);
    EXPECT_EQ(body(headAnswer), "");
    EXPECT_EQ(body(whole).size(), size_t(data.size()));

    // One that stops reading is cut, and holds nothing after.
    std::string stalled;
    whileServing([&] {
        const int fd = connectFrom("127.0.0.1", port);
        const std::string req = "GET /f HTTP/1.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // The client keeps its socket open and just does not read for 2500 ms, over six times the
        // stall limit. The cut must come from the server, and the later read finds only what was
        // already buffered.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        stalled = readAll(fd);
        test::closeSocket(fd);
    });
    EXPECT_LT(stalled.size(), size_t(data.size()));
    EXPECT_EQ(server.connectionCount(), 0);
}

}  // namespace
}  // namespace pw
