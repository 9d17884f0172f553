/*
 * Runs the HTTP client against small servers on loopback and checks texts, files and callbacks:
 * short requests, downloads that start, resume, stall or are cancelled, and servers that answer
 * wrongly. A download reports in two stages: DownloadFile returns once the header is judged, and
 * an error there means no completion call, while later results reach the completion callback from
 * the transfer. Recorder collects those callbacks under a mutex, and a test waits on it before
 * reading its fields directly. TestHttpServer serves ordinary routes, which are added before it is
 * started, and RawServer writes bytes by hand where timing or a malformed answer matters.
 */
#include "net/http.h"
#include "i18n/lang.h"
#include "net/capacity.h"
#include "net/net_error.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/test_platform.h"

#include <curl/curl.h>

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

using namespace std::chrono_literals;

TEST(CapacityTest, UnitsAndTruncation) {
    struct Case {
        int decimals;
        double size;
        bool iec;
        const char* text;
    };
    // Digits are cut, never rounded, and trailing zeros are dropped. 1048575 / 1024 is 1023.999,
    // which gives 1023.99K and not 1024K; one byte more moves on to 1M. E is the last unit, so
    // 1024 to the 7th stays 1024E, and a negative size reads as zero.
    const Case cases[] = {
        {2, 0, false, "0B"},
        {2, 512, false, "512B"},
        {2, 1536, false, "1.5K"},
        {2, 1048575, false, "1023.99K"},
        {2, 1048576, false, "1M"},
        {1, 1536, true, "1.5KiB"},
        {2, 5.5 * 1024 * 1024 * 1024, false, "5.5G"},
        {2, std::pow(1024.0, 7), false, "1024E"},
        {2, -3, false, "0B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CapacityString(c.decimals, c.size, c.iec), c.text) << c.size;
    EXPECT_EQ(FormatFloat(2, 3.0), "3");
    EXPECT_EQ(FormatFloat(0, 9.99), "9");
    EXPECT_EQ(FormatFloat(3, 0.1234567), "0.123");
}

TEST(NetErrorTest, KindsBecomeMessages) {
    setApplicationName("plotWarden");
    // The messages are compared as English text, so the language has to be set before any of them
    // is made.
    ChangeLang(kLangEnglish);
    EXPECT_FALSE(IsNetError(Error()));
    struct Case {
        int code;
        long osErrno;
        const char* expected;  // nullptr: unchanged
    };
#ifdef _WIN32  // curl reports Winsock's numbers there
    constexpr long kRefused = WSAECONNREFUSED, kHostUnreachable = WSAEHOSTUNREACH,
                   kNetUnreachable = WSAENETUNREACH, kReset = WSAECONNRESET, kOther = WSAEFAULT;
#else
    // kOther is an error number that has no message of its own, so the receive error carrying it
    // has to pass through unchanged.
    constexpr long kRefused = ECONNREFUSED, kHostUnreachable = EHOSTUNREACH,
                   kNetUnreachable = ENETUNREACH, kReset = ECONNRESET, kOther = EIO;
#endif
    // The curl code alone does not decide: a failed connect blames the server when it was refused,
    // but the network when the host or net is unreachable. The same holds for a receive error,
    // which is renamed only for a reset.
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, "Connection to server timeout"},
        {CURLE_COULDNT_CONNECT, kRefused, "server can't connect"},
        {CURLE_COULDNT_CONNECT, kHostUnreachable, "network can't connect"},
        {CURLE_COULDNT_CONNECT, kNetUnreachable, "network can't connect"},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "network can't connect"},
        {CURLE_RECV_ERROR, kReset, "was forcibly closed"},
        {CURLE_GOT_NOTHING, 0, "was forcibly closed"},
        {CURLE_RECV_ERROR, kOther, nullptr},
        {CURLE_PARTIAL_FILE, 0, nullptr},
        {CURLE_SSL_CONNECT_ERROR, 0, nullptr},
    };
    for (const Case& c : cases) {
        const Error raw = netErrorFromCurl(c.code, c.osErrno, "detail");
        const Error mapped = IsNetError(raw);
        if (c.expected)
            EXPECT_EQ(mapped.text(), c.expected) << c.code << " " << c.osErrno;
        else
            EXPECT_EQ(mapped.text(), raw.text()) << c.code;
    }
    // Plain errors without a network kind pass unchanged, whatever their text.
    EXPECT_EQ(IsNetError(Error("dial tcp No connection")).text(), "dial tcp No connection");
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    // Binding to port 0 makes the system pick a free port, and getsockname reads which one. The
    // socket never listens and is closed again, so a connect to that port is refused. Nothing
    // reserves the number afterwards, so call this right before the port is used.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    test::closeSocket(fd);
    return ntohs(a.sin_port);
}

class HttpTest : public test::TempHomeTest {
  protected:
    // The base set-up runs first. Language and application name are set again for each test,
    // because many of them compare message texts.
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
    }
    // Google Test builds a new fixture for each test, so routes and recorded requests do not carry
    // over from one to the next.
    test::TestHttpServer server;
};

TEST_F(HttpTest, ShortRequests) {
    // The body is 2 spaces, 7 characters and a newline: 10 bytes, the Content-Length checked
    // below. RequestGet trims it to the bare version text.
    server.http.Get("/text", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("  v4.0.11\n", "text/plain");
    });
    server.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    server.http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(4s);
        res.set_content("late", "text/plain");
    });
    server.start();

    auto [text, err] = RequestGet(server.url("/text"));
    EXPECT_FALSE(err);
    EXPECT_EQ(text, "v4.0.11");
    // An HTTP error status is not an Error to these calls. RequestGet gives an empty text for a
    // 404, and RequestPing hands back the status itself, so callers have to look at the value too.
    auto [none, noErr] = RequestGet(server.url("/missing"));
    EXPECT_FALSE(noErr);
    EXPECT_EQ(none, "");

    auto [status, pingErr] = RequestPing(server.url("/missing"));
    EXPECT_FALSE(pingErr);
    EXPECT_EQ(status, 404);
    auto [fields, headErr] = RequestHeader(server.url("/text"));
    EXPECT_FALSE(headErr);
    // Header names are looked up without regard to case, as HTTP requires.
    EXPECT_EQ(headerValue(fields, "content-type"), "text/plain");
    EXPECT_EQ(headerValue(fields, "Content-Length"), "10");

    // HEAD gives up after 3 s.
    auto [zero, timeout] = RequestPing(server.url("/slow"));
    // The route sleeps for 4 s, past the 3 s limit. On failure the status is 0, which no real
    // answer can have.
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(timeout.text(), "Connection to server timeout");

    auto [nothing, refused] = RequestGet(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort()));
    EXPECT_EQ(refused.text(), "server can't connect");
    EXPECT_TRUE(RequestGet("not a url").error);
}

TEST_F(HttpTest, AResetConnectionReadsAsForciblyClosed) {
    // A server that takes the connection and resets it at once.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before the client starts, so its connection is queued even if the thread
    // has not reached accept yet.
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread resetter([fd] {
        const int c = accept(fd, nullptr, nullptr);
        char buf[1024];
        // The request is read first, so that the reset meets a client waiting for its answer and
        // not one still connecting.
        recv(c, buf, sizeof buf, 0);
        // This has to come before the close: it makes that close send a reset, where a plain one
        // would end the connection in the orderly way.
        test::resetOnClose(c);
        test::closeSocket(c);
    });
    auto [text, err] = RequestGet(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(a.sin_port)));
    // The thread uses the listening socket in accept, so it is joined before that socket is
    // closed.
    resetter.join();
    test::closeSocket(fd);
    EXPECT_EQ(err.text(), "was forcibly closed");
}

// Records the callbacks of one download.
struct Recorder {
    // Callbacks come from the calling thread and from the transfer's thread, so every callback
    // takes this lock. Tests read the fields without it only once no more callbacks are expected.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<int, QString>> progress;
    std::vector<Qt::HANDLE> progressThreads;
    // A count and not a flag, so that a completion reported twice is noticed.
    int completions = 0;
    Error error;
    bool cancelled = false;

    // The returned function keeps a pointer to this Recorder, which therefore has to outlive the
    // download it is passed to.
    ProgressFn onProgress() {
        return [this](int p, const QString& t) {
            std::lock_guard lock(mutex);
            progress.emplace_back(p, t);
            progressThreads.push_back(QThread::currentThreadId());
            done.notify_all();
        };
    }
    CompletionFn onCompletion() {
        return [this](const Error& e, bool c) {
            std::lock_guard lock(mutex);
            ++completions;
            error = e;
            cancelled = c;
            done.notify_all();
        };
    }
    bool waitCompleted(std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        // The predicate is checked before the wait as well, so a completion that came earlier is
        // not missed. The result is false when the limit passes first.
        return done.wait_for(lock, limit, [this] { return completions > 0; });
    }
    bool waitProgress(size_t count, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        // Counts progress calls, whatever they say; the start notice is one of them.
        return done.wait_for(lock, limit, [&] { return progress.size() >= count; });
    }
};

// 131 is odd, so the first term alone repeats every 256 bytes. Adding i / 977 breaks that: byte 0
// is 0, byte 1024 is 1. Data written at a wrong offset then differs from what is expected even
// when the shift is a multiple of 256.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, so a missing file fails a comparison with real
    // content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(HttpTest, NewDownloadThenResumeAppends) {
    static const std::string data = pattern(4 * 1024 * 1024);  // outlives the server thread
    server.http.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        test::TestHttpServer::serveBytes(req, res, data);
    });
    server.start();

    const QString target = homePath("new.bin");
    Recorder fresh;
    const DownloadStart start =
        DownloadFile(server.url("/file"), target, fresh.onProgress(), fresh.onCompletion());
    ASSERT_FALSE(start.error) << start.error.text().toStdString();
    ASSERT_TRUE(fresh.waitCompleted());
    EXPECT_FALSE(fresh.error) << fresh.error.text().toStdString();
    EXPECT_FALSE(fresh.cancelled);
    EXPECT_EQ(fresh.progress.front(), std::make_pair(-1, QString("Start download...")));
    // The first progress call is made inside DownloadFile on the caller's thread, and the later
    // ones on another. A callback therefore has to cope with both.
    EXPECT_EQ(fresh.progressThreads.front(),
              QThread::currentThreadId());  // the start notice runs here
    EXPECT_NE(fresh.progressThreads.back(), QThread::currentThreadId());
    EXPECT_EQ(fresh.progress.back(), std::make_pair(100, QString("completed")));
    EXPECT_TRUE(server.rangeHeaders().front().isEmpty());
    EXPECT_EQ(readAll(target), QByteArray::fromStdString(data));

    // A quarter already there: the rest is asked for and appended.
    const QString partial = homePath("partial.bin");
    {
        // The inner block destroys the QFile and so flushes it. Without that, DownloadFile could
        // find a shorter file and ask for the wrong offset.
        QFile f(partial);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data.data(), 1048576);
    }
    Recorder resumed;
    // The total passed in lets the first notice show a percentage: 1048576 * 100 / 4194304 = 25.
    ASSERT_FALSE(DownloadFile(server.url("/file"), partial, resumed.onProgress(),
                              resumed.onCompletion(), 4194304)
                     .error);
    ASSERT_TRUE(resumed.waitCompleted());
    EXPECT_FALSE(resumed.error);
    // The file on disk is 1048576 bytes long, so its last byte is 1048575 and the first one
    // missing has exactly the number of its length.
    EXPECT_EQ(server.rangeHeaders().back(), "bytes=1048576-");
    EXPECT_EQ(resumed.progress.front(), std::make_pair(25, QString("Continue download...")));
    EXPECT_EQ(readAll(partial), QByteArray::fromStdString(data));
    start.cancel();  // after the end: nothing happens
    start.cancel();
}

TEST_F(HttpTest, ACutTransferResumesByteExact) {
    static const std::string data = pattern(3 * 1024 * 1024 + 17);
    static std::atomic<int> calls{0};
    server.http.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        // Only the first request gets the broken answer; the one made by the second download is
        // served normally.
        if (calls++ == 0) {
            // The first answer breaks off in the middle of the body.
            res.set_content_provider(data.size(), "application/octet-stream",
                                     [&](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The size is 3145745, so half is 1572872. The first call
                                         // writes that much from offset 0, the next one arrives at
                                         // 1572872 and returns false, which drops the connection
                                         // although the header promised the whole size.
                                         if (offset >= data.size() / 2) return false;
                                         sink.write(data.data() + offset, data.size() / 2);
                                         return true;
                                     });
            return;
        }
        test::TestHttpServer::serveBytes(req, res, data);
    });
    server.start();
    const QString target = homePath("cut.bin");
    Recorder first;
    ASSERT_FALSE(
        DownloadFile(server.url("/file"), target, first.onProgress(), first.onCompletion()).error);
    ASSERT_TRUE(first.waitCompleted());
    // The header was fine, so DownloadFile returned without an error and the break shows up only
    // in the completion.
    EXPECT_TRUE(first.error);
    EXPECT_FALSE(first.cancelled);
    const qint64 kept = QFile(target).size();
    // How much reached the disk before the break depends on timing, so the test fixes only the
    // bounds and uses the measured length for the resume.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<qint64>(data.size()));

    Recorder second;
    ASSERT_FALSE(
        DownloadFile(server.url("/file"), target, second.onProgress(), second.onCompletion())
            .error);
    ASSERT_TRUE(second.waitCompleted());
    EXPECT_FALSE(second.error) << second.error.text().toStdString();
    EXPECT_EQ(server.rangeHeaders().back(), QStringLiteral("bytes=%1-").arg(kept));
    EXPECT_EQ(readAll(target), QByteArray::fromStdString(data));
    // With no size from the caller, a 206 answer's Content-Range gives the whole size.
    EXPECT_EQ(second.progress.front().first,
              static_cast<int>(kept * 100 / static_cast<qint64>(data.size())));
}

TEST_F(HttpTest, CancelMidBodyDeletesTheFileAndReportsOnce) {
    static const std::string chunk(64 * 1024, 'x');
    server.http.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // 200 pieces at 50 ms each take about 10 s, so the cancel is sure to land in the middle of
        // the body.
        res.set_content_provider(chunk.size() * 200, "application/octet-stream",
                                 [&](size_t, size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(50ms);
                                     sink.write(chunk.data(), chunk.size());
                                     return true;
                                 });
    });
    server.start();
    const QString target = homePath("cancel.bin");
    Recorder rec;
    const DownloadStart start =
        DownloadFile(server.url("/slow"), target, rec.onProgress(), rec.onCompletion());
    ASSERT_FALSE(start.error);
    // The start notice is the first of the three, so the other two show that the transfer itself
    // is running.
    ASSERT_TRUE(rec.waitProgress(3));
    // Cancelling has to work from a thread that neither started the download nor runs it.
    std::thread other([&] { start.cancel(); });
    other.join();
    ASSERT_TRUE(rec.waitCompleted());
    EXPECT_TRUE(rec.cancelled);
    EXPECT_EQ(rec.error.text(), "canceled");
    // A cancel removes the file, unlike a broken transfer, which leaves its part for a resume.
    EXPECT_FALSE(QFile::exists(target));
    // Cancelling again must do nothing. The short sleep gives a second completion time to arrive
    // before the count is checked.
    start.cancel();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.completions, 1);
}

// Four answers, three outcomes. A 400 and a bare text/html are turned down at the header through
// start.error, a page with a charset is stored like any file, and a 404 fails through the
// completion.
TEST_F(HttpTest, AnswersThatAreNotTheFile) {
    server.http.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content("fork not found", "text/plain");
    });
    server.http.Get("/html", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Type", "text/html");
        res.set_content("<html>login</html>", "text/html");
    });
    server.http.Get("/html-utf8", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html>a file after all</html>", "text/html; charset=utf-8");
    });
    server.http.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.start();

    Recorder bad;
    const DownloadStart r400 =
        DownloadFile(server.url("/bad"), homePath("a"), bad.onProgress(), bad.onCompletion());
    // The body of a 400 becomes the error text itself, so the user reads the server's own reason.
    EXPECT_EQ(r400.error.text(), "fork not found");
    EXPECT_TRUE(bad.progress.empty());

    Recorder html;
    const DownloadStart rhtml =
        DownloadFile(server.url("/html"), homePath("b"), html.onProgress(), html.onCompletion());
    EXPECT_EQ(rhtml.error.text(), "file does not exist");

    Recorder utf8;
    ASSERT_FALSE(DownloadFile(server.url("/html-utf8"), homePath("c"), utf8.onProgress(),
                              utf8.onCompletion())
                     .error);
    ASSERT_TRUE(utf8.waitCompleted());
    // Only the bare "text/html" type counts as a page in place of a file; with "; charset=utf-8"
    // after it the same kind of body is kept.
    EXPECT_EQ(readAll(homePath("c")), "<html>a file after all</html>");

    // A 404 is never written into the file, which keeps what it had.
    writeFile("d", "partial");
    Recorder gone;
    ASSERT_FALSE(
        DownloadFile(server.url("/gone"), homePath("d"), gone.onProgress(), gone.onCompletion())
            .error);
    ASSERT_TRUE(gone.waitCompleted());
    EXPECT_TRUE(gone.error.text().contains("404")) << gone.error.text().toStdString();
    EXPECT_EQ(readAll(homePath("d")), "partial");
    std::this_thread::sleep_for(100ms);
    // Both were refused at the start, so neither may ever complete. A caller that also acted on a
    // completion would handle the same failure twice.
    EXPECT_EQ(bad.completions + html.completions, 0);
}

TEST_F(HttpTest, ResumeAnsweredWithTheWholeFileStartsOver) {
    static const std::string data = pattern(300000);
    server.http.Get("/norange", [&](const httplib::Request& req, httplib::Response& res) {
        test::TestHttpServer::serveBytes(req, res, data, false);
    });
    server.http.Get("/range", [&](const httplib::Request& req, httplib::Response& res) {
        test::TestHttpServer::serveBytes(req, res, data, true);
    });
    server.start();
    // The partial file is a true beginning of the data. Appending the full answer to it would give
    // 301000 bytes, so the old content has to be dropped first.
    writeFile("x.bin", QByteArray::fromStdString(data.substr(0, 1000)));
    Recorder rec;
    ASSERT_FALSE(DownloadFile(server.url("/norange"), homePath("x.bin"), rec.onProgress(),
                              rec.onCompletion())
                     .error);
    ASSERT_TRUE(rec.waitCompleted());
    EXPECT_FALSE(rec.error);
    EXPECT_EQ(server.rangeHeaders().back(), "bytes=1000-");
    // The request did carry a range, but the notice follows the answer: no part came back, so it
    // says start and not continue.
    EXPECT_EQ(rec.progress.front(), std::make_pair(-1, QString("Start download...")));
    EXPECT_EQ(readAll(homePath("x.bin")), QByteArray::fromStdString(data));

    // The whole file is there already: 416 means nothing was missing.
    Recorder whole;
    ASSERT_FALSE(DownloadFile(server.url("/range"), homePath("x.bin"), whole.onProgress(),
                              whole.onCompletion(), 300000)
                     .error);
    ASSERT_TRUE(whole.waitCompleted());
    EXPECT_FALSE(whole.error) << whole.error.text().toStdString();
    EXPECT_EQ(readAll(homePath("x.bin")), QByteArray::fromStdString(data));
}

TEST_F(HttpTest, ProgressWithoutASizeAndDuringAStall) {
    static const std::string half(200000, 'h');
    server.http.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // No Content-Length at all; a pause of 1.5 s in the middle.
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t offset, httplib::DataSink& sink) {
                                             // The provider is called with the bytes sent so far:
                                             // 0, then 200000 after the first half, then 400000,
                                             // where done() ends the body.
                                             if (offset == 0) {
                                                 sink.write(half.data(), half.size());
                                             } else if (offset == half.size()) {
                                                 std::this_thread::sleep_for(1500ms);
                                                 sink.write(half.data(), half.size());
                                             } else {
                                                 sink.done();
                                             }
                                             return true;
                                         });
    });
    server.start();
    Recorder rec;
    ASSERT_FALSE(DownloadFile(server.url("/chunked"), homePath("n.bin"), rec.onProgress(),
                              rec.onCompletion())
                     .error);
    ASSERT_TRUE(rec.waitCompleted());
    EXPECT_FALSE(rec.error);
    EXPECT_EQ(QFile(homePath("n.bin")).size(), 400000);
    // Every call before the end reads -1; the stall produced calls too.
    ASSERT_GE(rec.progress.size(), 3u);
    // The last entry is left out because completion sets it to 100 even when the size was never
    // known.
    for (size_t i = 0; i + 1 < rec.progress.size(); ++i)
        EXPECT_EQ(rec.progress[i].first, -1);
    EXPECT_EQ(rec.progress.back().first, 100);
}

TEST_F(HttpTest, AStalledTransferStillReportsItsProgress) {
    static const std::string data(100000, 'd');
    server.http.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(data.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The second call comes at offset 50000 and sleeps first, so
                                     // the transfer stands at exactly 50 percent for 2.5 s.
                                     if (offset > 0) std::this_thread::sleep_for(2500ms);
                                     sink.write(data.data() + offset, data.size() / 2);
                                     return true;
                                 });
    });
    server.start();
    Recorder rec;
    DownloadOptions options;
    // One second is short enough for the notice to fall within the 2.5 s pause.
    options.stallNoticeSeconds = 1;  // 30 s in the program
    ASSERT_FALSE(DownloadFile(server.url("/stall"), homePath("s.bin"), rec.onProgress(),
                              rec.onCompletion(), 0, options)
                     .error);
    ASSERT_TRUE(rec.waitCompleted());
    int atHalf = 0;
    bool saidStalled = false;
    for (const auto& [p, t] : rec.progress) {
        if (p == 50) ++atHalf;
        saidStalled = saidStalled || t.startsWith("stalled: no data for ");
    }
    // Progress has to be reported on a clock, not only when data arrives, or the 50 could not
    // repeat while nothing comes in.
    EXPECT_GE(atHalf, 2);      // the same percentage again while nothing came in
    EXPECT_TRUE(saidStalled);  // and it says the transfer has stalled
    EXPECT_FALSE(rec.error);
}

// ------------------------------------------------------------ misbehaving servers

// A TCP server on 127.0.0.1 that answers each connection with a script of
// its own (byte by byte if it likes): what cpp-httplib cannot be made to do.
class RawServer {
  public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;
    // Binding, listening and reading the port all happen before the thread starts, so url() is
    // valid at once and early connections wait in the queue.
    explicit RawServer(Script script) : script_(std::move(script)) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 8);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                // Connections are served one at a time: while a script runs, later clients are
                // connected but get no answer.
                const int c = accept(listen_, nullptr, nullptr);
                // accept fails once the destructor has shut the socket. A client that slips in
                // during the stop is closed without running the script.
                if (c < 0 || stop_) {
                    if (c >= 0) test::closeSocket(c);
                    return;
                }
                char buf[4096];
                // One read is enough for these short requests, and the content is ignored. It only
                // keeps the script from answering before anything was asked.
                recv(c, buf, sizeof buf, 0);  // the request
                script_(c, stop_);
                test::closeSocket(c);
            }
        });
    }
    ~RawServer() {
        // The order matters. The flag ends a script that is pausing, the shutdown wakes a blocked
        // accept, and only then can the join return.
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        test::closeSocket(listen_);
        thread_.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/f").arg(port_); }
    // Sleeps up to `ms`, cut short when the server stops.
    static void pause(int ms, const std::atomic<bool>& stop) {
        // Sleeping in steps of 10 ms lets the destructor end a 20 s pause almost at once.
        for (int i = 0; i < ms / 10 && !stop; ++i)
            std::this_thread::sleep_for(10ms);
    }

  private:
    Script script_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void sendText(int fd, const std::string& text) {
    // The client may be gone already after a timeout or cancel, and MSG_NOSIGNAL keeps that from
    // killing the test program.
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST_F(HttpTest, AResumeAppendsOnlyAPartThatFollowsTheFileOnDisk) {
    static const std::string data = pattern(200000);
    // Answers every range with a part that starts 10 bytes too late, or at 0.
    server.http.Get("/late", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string range = req.get_header_value("Range");
        if (range.empty()) return test::TestHttpServer::serveBytes(req, res, data, false);
        // The first 6 characters are "bytes=". A file of 5000 bytes asks for 5000-, and the answer
        // starts at 5010; appended, it would leave a gap of 10 bytes that no length check on the
        // body could see.
        const size_t from = std::stoull(range.substr(6)) + 10;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(data.size() - 1) + "/" +
                                            std::to_string(data.size()));
        res.set_content(data.substr(from), "application/octet-stream");
    });
    server.http.Get("/fromzero", [&](const httplib::Request& req, httplib::Response& res) {
        // This part is consistent in itself but starts at 0. Appending it would put the first 5000
        // bytes into the file twice.
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-" + std::to_string(data.size() - 1) + "/" +
                                            std::to_string(data.size()));
        res.set_content(data, "application/octet-stream");
        (void)req;
    });
    server.start();
    for (const char* path : {"/late", "/fromzero"}) {
        SCOPED_TRACE(path);
        // Written anew for each path, since the pass before left the complete file under this
        // name.
        writeFile("r.bin", QByteArray::fromStdString(data.substr(0, 5000)));
        Recorder rec;
        ASSERT_FALSE(
            DownloadFile(server.url(path), homePath("r.bin"), rec.onProgress(), rec.onCompletion())
                .error);
        ASSERT_TRUE(rec.waitCompleted());
        EXPECT_FALSE(rec.error) << rec.error.text().toStdString();
        EXPECT_EQ(readAll(homePath("r.bin")), QByteArray::fromStdString(data));
        EXPECT_EQ(rec.progress.front(), std::make_pair(-1, QString("Start download...")));
    }
    // The late part was not taken: the file was fetched again without a range.
    const QStringList ranges = server.rangeHeaders();
    ASSERT_GE(ranges.size(), 2);
    // Both come from /late: first the resume, then the plain request made after its part was
    // turned down.
    EXPECT_EQ(ranges[0], "bytes=5000-");
    EXPECT_EQ(ranges[1], "");
}

// Parts whose range, length and total disagree are never appended: the file
// is fetched anew instead (as a server that wrapped a length past the end did).
TEST_F(HttpTest, AnInconsistentPartIsNeverAppended) {
    static const std::string data = pattern(50000);
    // Each function gets the offset the client asked for, which is 10000 here, the size of the
    // partial file.
    struct Case {
        const char* what;
        std::function<std::string(size_t from)> contentRange;
        std::function<size_t(size_t from)> length;
    };
    // From 10000 the first answers 10000-49999 with only 20000 bytes. The second has a body that
    // fits its range, but 59999 lies beyond a total of 50000. The third agrees with itself and
    // contradicts only the 50000 the caller passed in.
    const Case cases[] = {
        {"length shorter than the range",
         [](size_t from) { return "bytes " + std::to_string(from) + "-49999/50000"; },
         [](size_t from) { return (50000 - from) / 2; }},
        {"a range that ends past its total",
         [](size_t from) { return "bytes " + std::to_string(from) + "-59999/50000"; },
         [](size_t from) { return 60000 - from; }},
        {"another total than the size asked for",
         [](size_t from) { return "bytes " + std::to_string(from) + "-49999/70000"; },
         [](size_t from) { return 50000 - from; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A server for each case, because the route refers to this pass's Case and has to be gone
        // before the next one.
        test::TestHttpServer srv;
        srv.http.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
            const std::string range = req.get_header_value("Range");
            if (range.empty()) {
                res.set_content(data, "application/octet-stream");
                return;
            }
            const size_t from = std::stoull(range.substr(6));
            res.status = 206;
            res.set_header("Content-Range", c.contentRange(from));
            // Filler that differs from the data, so that even a single appended byte shows in the
            // comparison.
            res.set_content(std::string(c.length(from), 'X'), "application/octet-stream");
        });
        srv.start();
        writeFile("p.bin", QByteArray::fromStdString(data.substr(0, 10000)));
        Recorder rec;
        ASSERT_FALSE(DownloadFile(srv.url("/f"), homePath("p.bin"), rec.onProgress(),
                                  rec.onCompletion(), 50000)
                         .error);
        ASSERT_TRUE(rec.waitCompleted());
        EXPECT_FALSE(rec.error) << rec.error.text().toStdString();
        EXPECT_EQ(readAll(homePath("p.bin")), QByteArray::fromStdString(data));
    }
}

TEST_F(HttpTest, OnlyTheWholeFileIsCompleted) {
    static const std::string data = pattern(100000);
    // A 206 that states the whole rest but breaks off after half of it.
    server.http.Get("/short", [&](const httplib::Request& req, httplib::Response& res) {
        // The route reads the range without checking that there is one, so it may only be asked
        // with a partial file on disk.
        const size_t from = std::stoull(req.get_header_value("Range").substr(6));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(data.size() - 1) + "/" +
                                            std::to_string(data.size()));
        // With 20000 bytes on disk 80000 are promised and 40000 sent, so 20000 + 40000 = 60000
        // remain on disk.
        const size_t half = (data.size() - from) / 2;
        res.set_content_provider(data.size() - from, "application/octet-stream",
                                 [from, half](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= half) return false;
                                     sink.write(data.data() + from + offset, half - offset);
                                     return true;
                                 });
    });
    server.http.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        test::TestHttpServer::serveBytes(req, res, data);
    });
    server.start();
    writeFile("s.bin", QByteArray::fromStdString(data.substr(0, 20000)));
    Recorder rec;
    ASSERT_FALSE(
        DownloadFile(server.url("/short"), homePath("s.bin"), rec.onProgress(), rec.onCompletion())
            .error);
    ASSERT_TRUE(rec.waitCompleted());
    ASSERT_TRUE(rec.error);
    EXPECT_TRUE(rec.error.text().contains("partial file")) << rec.error.text().toStdString();
    EXPECT_EQ(QFileInfo(homePath("s.bin")).size(), 60000);  // kept for a resume
    // A user must not read "completed" for a transfer that failed, at any point in it.
    for (const auto& [p, t] : rec.progress)
        EXPECT_NE(t, "completed");

    // A caller's total that the file does not reach is no completion either,
    // and progress never leaves 0 to 100 when the file is larger than said.
    Recorder small;
    ASSERT_FALSE(DownloadFile(server.url("/file"), homePath("t.bin"), small.onProgress(),
                              small.onCompletion(), 1000)
                     .error);
    ASSERT_TRUE(small.waitCompleted());
    EXPECT_TRUE(small.error);
    for (const auto& [p, t] : small.progress) {
        // -1 is the mark for an unknown percentage. Without a clamp, 100000 bytes against a stated
        // 1000 would give 10000 percent.
        EXPECT_GE(p, -1);
        EXPECT_LE(p, 100);
    }
}

TEST_F(HttpTest, A416IsCompleteOnlyForTheServersExactSize) {
    static const std::string data = pattern(50000);
    server.http.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        test::TestHttpServer::serveBytes(req, res, data);
    });
    server.start();
    // A stale partial larger than the server's file is not the server's file.
    writeFile("big.bin", QByteArray(80000, 'x'));
    Recorder rec;
    ASSERT_FALSE(
        DownloadFile(server.url("/file"), homePath("big.bin"), rec.onProgress(), rec.onCompletion())
            .error);
    ASSERT_TRUE(rec.waitCompleted());
    // The resume asks from 80000 on, which a file of 50000 bytes cannot serve. Since 80000 is not
    // the server's size, the 416 does not count as complete and the file is fetched again from the
    // start.
    EXPECT_FALSE(rec.error) << rec.error.text().toStdString();
    EXPECT_EQ(readAll(homePath("big.bin")), QByteArray::fromStdString(data));
}

TEST_F(HttpTest, AResumeAnsweredWithAPageLeavesThePartialFile) {
    server.http.Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html>sign in first</html>", "text/html");
    });
    server.start();
    writeFile("p.bin", "partial data");
    Recorder rec;
    const DownloadStart start =
        DownloadFile(server.url("/page"), homePath("p.bin"), rec.onProgress(), rec.onCompletion());
    // The page is recognised from the header, before the partial file is touched, so the download
    // can still be resumed after signing in.
    EXPECT_EQ(start.error.text(), "file does not exist");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(homePath("p.bin")), "partial data");
    EXPECT_EQ(rec.completions, 0);
}

TEST_F(HttpTest, TheHeaderPhaseHasItsOwnLimitAndCanBeCancelled) {
    DownloadOptions quick;
    quick.headerTimeoutSeconds = 2;
    // No answer at all, and an answer trickled one byte a second.
    RawServer silent([](int, const std::atomic<bool>& stop) { RawServer::pause(20000, stop); });
    // The header has 38 bytes, so at one a second it would take over half a minute. Data keeps
    // arriving all the time, so a limit on silence alone would not end it; the 2 s have to cover
    // the header as a whole.
    RawServer trickle([](int fd, const std::atomic<bool>& stop) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        for (char c : head) {
            if (stop) return;
            sendText(fd, std::string(1, c));
            RawServer::pause(1000, stop);
        }
    });
    for (const RawServer* s : {&silent, &trickle}) {
        Recorder rec;
        const auto t0 = std::chrono::steady_clock::now();
        const DownloadStart start = DownloadFile(s->url(), homePath("h.bin"), rec.onProgress(),
                                                 rec.onCompletion(), 0, quick);
        // The bound is generous for slow machines and only has to tell the header limit from a
        // much longer one.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "held for the transfer limit";
        ASSERT_TRUE(start.error);
        EXPECT_TRUE(start.error.text().contains("within 2 seconds"))
            << start.error.text().toStdString();
        EXPECT_EQ(rec.completions, 0);
    }

    // Cancelled while it waits for the header: the handle is known at once.
    DownloadOptions withCancel;
    // DownloadFile blocks until the header is there, so start.cancel does not exist yet. onSent
    // passes the handle out early, and the promise carries it to the other thread.
    std::promise<CancelHandle> handle;
    withCancel.onSent = [&](const CancelHandle& c) { handle.set_value(c); };
    std::thread canceller([&] {
        const CancelHandle c = handle.get_future().get();
        // The pause lets the download settle into waiting for the header before it is cancelled.
        std::this_thread::sleep_for(300ms);
        c();
    });
    Recorder rec;
    // The silent server may still be pausing for the earlier request. This connection then stays
    // in its queue, which looks the same to the client: connected, and no answer.
    const DownloadStart start = DownloadFile(silent.url(), homePath("c.bin"), rec.onProgress(),
                                             rec.onCompletion(), 0, withCancel);
    canceller.join();
    EXPECT_EQ(start.error.text(), "canceled");
    EXPECT_EQ(rec.completions, 0);

    // Also while a part that does not fit is being turned down.
    RawServer badPart([](int fd, const std::atomic<bool>& stop) {
        // The file holds 10 bytes, so a part starting at 99 does not fit. Its 101 body bytes never
        // come, and a client that waited to drain them would hang here.
        sendText(fd,
                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 99-199/200\r\n"
                 "Content-Length: 101\r\n\r\n");
        RawServer::pause(20000, stop);
    });
    writeFile("p.bin", "0123456789");
    // A promise can be set only once, so the second download needs one of its own and a new
    // onSent.
    std::promise<CancelHandle> second;
    withCancel.onSent = [&](const CancelHandle& c) { second.set_value(c); };
    std::thread canceller2([&] {
        const CancelHandle c = second.get_future().get();
        std::this_thread::sleep_for(300ms);
        c();
    });
    Recorder late;
    const DownloadStart turnedDown = DownloadFile(
        badPart.url(), homePath("p.bin"), late.onProgress(), late.onCompletion(), 0, withCancel);
    canceller2.join();
    EXPECT_EQ(turnedDown.error.text(), "canceled");
    EXPECT_EQ(late.completions, 0);
}

TEST_F(HttpTest, DownloadFileReturnsAtTheHeaderNotAtTheFirstByte) {
    // Declared before the server, so it is destroyed after it and outlives the thread that writes
    // to it.
    std::atomic<bool> bodySent{false};
    RawServer slowBody([&](int fd, const std::atomic<bool>& stop) {
        sendText(fd,
                 "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: "
                 "application/octet-stream\r\n\r\n");
        RawServer::pause(2000, stop);
        // Set before the bytes are sent, so the flag cannot still be false once the client has any
        // of the body.
        bodySent = true;
        sendText(fd, "body");
        RawServer::pause(500, stop);
    });
    Recorder rec;
    const DownloadStart start =
        DownloadFile(slowBody.url(), homePath("b.bin"), rec.onProgress(), rec.onCompletion());
    // The header is out at once and the body 2 s later, so a false flag here means that the call
    // came back on the header alone.
    EXPECT_FALSE(bodySent.load()) << "waited for the body";
    ASSERT_FALSE(start.error) << start.error.text().toStdString();
    ASSERT_TRUE(rec.waitCompleted());
    EXPECT_FALSE(rec.error);
    EXPECT_EQ(readAll(homePath("b.bin")), "body");
}

TEST_F(HttpTest, RequestBodiesAndRedirectsAreBounded) {
    test::TestHttpServer other;  // another host, as far as a redirect goes
    other.http.Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("elsewhere", "text/plain");
    });
    other.start();
    server.http.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        // The provider never calls done(), so the body has no end. It stops when the write fails
        // because the client has closed the connection.
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'e');
            return sink.write(block.data(), block.size());
        });
    });
    server.http.Get("/toftp", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1/secret");
    });
    server.http.Get("/tofile", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    server.http.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop");
    });
    const QString otherUrl = other.url("/x");
    server.http.Get("/near", [otherUrl](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(otherUrl.toStdString());  // the same host, another port
    });
    // The same machine under another host name: another host to a redirect.
    QString awayUrl = otherUrl;
    // localhost reaches the same server, so a redirect that was followed would show in its request
    // count and not just fail to connect.
    awayUrl.replace("127.0.0.1", "localhost");
    server.http.Get("/away", [awayUrl](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(awayUrl.toStdString());
    });
    server.start();

    auto [huge, hugeErr] = RequestGet(server.url("/endless"));
    ASSERT_TRUE(hugeErr);
    EXPECT_TRUE(hugeErr.text().contains("larger than 4M")) << hugeErr.text().toStdString();
    for (const char* path : {"/toftp", "/tofile", "/loop"}) {
        auto [text, err] = RequestGet(server.url(path));
        EXPECT_TRUE(err) << path;
        EXPECT_FALSE(text.contains("root:")) << path;
        Recorder rec;
        // The refusal may come at the start or in the completion, and both are accepted. The ||
        // skips the wait when the start has already failed, since no completion would follow.
        EXPECT_TRUE(
            DownloadFile(server.url(path), homePath("r.bin"), rec.onProgress(), rec.onCompletion())
                .error ||
            (rec.waitCompleted() && rec.error))
            << path;
    }
    // Followed on the same host; never to another (the request would tell it
    // what is asked); a certificate service's requests follow none.
    EXPECT_EQ(RequestGet(server.url("/near")).value, "elsewhere");
    // Taken after /near, which rightly reached the other server, so later requests can be told
    // from that one.
    const int before = static_cast<int>(other.requests().size());
    auto [away, awayErr] = RequestGet(server.url("/away"));
    EXPECT_TRUE(awayErr.text().contains("redirect to another host refused: localhost"))
        << awayErr.text().toStdString();
    Recorder awayRec;
    const DownloadStart awayStart = DownloadFile(server.url("/away"), homePath("a.bin"),
                                                 awayRec.onProgress(), awayRec.onCompletion());
    EXPECT_TRUE(awayStart.error || (awayRec.waitCompleted() && awayRec.error));
    // With false the redirect answer itself is the result. Like a 404 it is no error and gives an
    // empty text.
    auto [notFollowed, noErr] = RequestGet(server.url("/away"), false);
    EXPECT_FALSE(noErr);
    EXPECT_EQ(notFollowed, "");
    DownloadOptions noRedirect;
    noRedirect.followRedirects = false;
    Recorder rec;
    const DownloadStart start = DownloadFile(server.url("/away"), homePath("n.bin"),
                                             rec.onProgress(), rec.onCompletion(), 0, noRedirect);
    // Without following, the redirect is still not the file, so the download must fail at one
    // stage or the other.
    if (!start.error) {
        ASSERT_TRUE(rec.waitCompleted());
        EXPECT_TRUE(rec.error);
    }
    // Two requests and two downloads were pointed at the other host since the count was taken, and
    // none of them may have reached it.
    EXPECT_EQ(static_cast<int>(other.requests().size()), before);
}

}  // namespace
}  // namespace pw
