// Download throughput against the curl command-line tool, over loopback, for
// the same file from the same server in the same run; and how much memory a
// download adds. Usage: pw_download_bench [MiB] (default 1024).
#include "net/http.h"
#include "resident_memory.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using pw::bench::residentKiB;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The size is given in MiB and turned into bytes once, so 1024 becomes 1073741824; the server
    // and the final rates both work from it.
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const size_t size = mib * 1024 * 1024;
    const std::string block(1 << 20, 'p');

    httplib::Server server;
    // The handlers capture size and block by reference, so both must outlive the server; they are
    // declared before it for that reason.
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            size, "application/octet-stream",
            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                // Each write ends at the next 1 MiB boundary of the file or at the end of the
                // request, whichever comes first. At offset 1572864 that is 1048576 - 524288 =
                // 524288 bytes. Since every byte is the same, the block's start serves for any
                // offset.
                sink.write(block.data(), std::min(length, block.size() - offset % block.size()));
                return true;
            });
    });
    // The system picks a free port, and binding before the thread starts makes the number known
    // for the URL.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // Without this wait the first timed run could include the server's own start.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const QString url = QStringLiteral("http://127.0.0.1:%1/big").arg(port);
    QTemporaryDir dir;

    // Three runs each, alternating, each file deleted (and written back) before
    // the next run, so that page-cache writeback hits both alike; best of three.
    auto runCurl = [&] {
        QElapsedTimer t;
        t.start();
        QProcess curl;
        curl.start("curl", {"-s", "-o", dir.filePath("curl.bin"), url});
        // -1 waits without a limit; the default of 30 seconds could cut a large file short.
        curl.waitForFinished(-1);
        const double s = t.nsecsElapsed() / 1e9;
        QFile::remove(dir.filePath("curl.bin"));
        return s;
    };
    // The server runs in this process, so memory it takes while serving counts as added too;
    // curl's own memory does not.
    const long rssBefore = residentKiB("VmRSS:");
    long peak = rssBefore;
    pw::Error result;
    // The callbacks refer to locals of this function, so it must not return before the finish
    // callback has run.
    auto runOurs = [&] {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        QElapsedTimer t;
        t.start();
        auto start = pw::DownloadFile(
            url, dir.filePath("pw.bin"),
            [&, calls = 0](int, const QString&) mutable {
                // Reading /proc on every progress call would slow the download being timed, so
                // only each 256th call takes a sample.
                if (++calls % 256 == 0) peak = std::max(peak, residentKiB("VmRSS:"));
            },
            [&](const pw::Error& err, bool) {
                // Notifying under the lock keeps the waiting side from returning and destroying cv
                // while it is still in use here.
                std::lock_guard lock(m);
                result = err;
                done = true;
                cv.notify_all();
            });
        if (start.error)
            result = start.error;
        else {
            std::unique_lock lock(m);
            // The predicate also covers a download that finished before the wait began.
            cv.wait(lock, [&] { return done; });
        }
        const double s = t.nsecsElapsed() / 1e9;
        QFile::remove(dir.filePath("pw.bin"));
        return s;
    };
    double curlSeconds = 1e9, pwSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        curlSeconds = std::min(curlSeconds, runCurl());
        // The sync stands outside both timers, so neither side pays for the writeback.
        QProcess::execute("sync", {});
        pwSeconds = std::min(pwSeconds, runOurs());
        QProcess::execute("sync", {});
    }
    // The kernel's own peak catches any rise between two samples.
    peak = std::max(peak, residentKiB("VmHWM:"));
    // Stopping makes the listening call return, so the join can end. Both come before the error
    // return, as destroying a joinable thread would end the program.
    server.stop();
    serving.join();
    if (result) {
        std::fprintf(stderr, "download failed: %s\n", result.text().toUtf8().constData());
        return 1;
    }
    const double mb = static_cast<double>(size) / (1024 * 1024);
    std::printf("file: %zu MiB over loopback\n", mib);
    std::printf("curl:      %.2f s  %.0f MiB/s\n", curlSeconds, mb / curlSeconds);
    std::printf("plotWarden: %.2f s  %.0f MiB/s\n", pwSeconds, mb / pwSeconds);
    // Above 1 means the program's download was faster: 2.0 s for curl against 1.6 s gives 1.25.
    std::printf("throughput ratio (plotWarden / curl): %.2f\n", curlSeconds / pwSeconds);
    std::printf("resident memory added during the download: %ld KiB (buffer: %ld KiB)\n",
                peak - rssBefore, pw::kDownloadBufferBytes / 1024);
    return 0;
}
