// A fork package update over loopback: what the mirror choice costs before
// the first byte (three HEAD probes per choice, two choices per update)
// against one direct request, and the throughput of Update up to a verified
// package (download + signature check) against the curl tool.
// Usage: pw_update_bench [MiB] (default 1024).
#include "i18n/lang.h"
#include "net/http.h"
#include "update/chia_update.h"
#include "update/signature.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes a copy, so sorting leaves the caller's samples in order. With 15 samples it returns index
// 7, the true middle; an even count would give the upper of the two middle values. It needs at
// least one sample.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Waits for a download's completion (or its early error).
class Waiter {
  public:
    // The callback holds a bare pointer to this Waiter, which therefore has to outlive the call.
    pw::CompletionFn completion() {
        return [this](const pw::Error& err, bool) {
            std::lock_guard lock(m_);
            error_ = err;
            done_ = true;
            cv_.notify_all();
        };
    }
    void mark() {
        std::lock_guard lock(m_);
        marked_ = true;
        cv_.notify_all();
    }
    // Completion also ends this wait, so a download that fails before anything is marked does not
    // leave the caller hanging.
    void waitMarked() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return marked_ || done_; });
    }
    pw::Error wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return done_; });
        return error_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false, marked_ = false;
    pw::Error error_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    QTemporaryDir dir;
    const QString package = dir.filePath("flax.zip");
    {
        // Not a real archive: the measure ends once the package is verified.
        std::ofstream out(package.toStdString(), std::ios::binary);
        std::string block(1 << 20, '\0');
        // The i / 977 term breaks the 256-byte period that i * 131 alone would have: byte 1 is
        // 131, byte 2 is 262 & 255 = 6, and byte 977 is 244 instead of 243.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
        for (size_t i = 0; i < mib; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // The stream above closed with its block, so the package is complete on disk before signFile
    // runs. Both errors are tested together below.
    auto [key, keyErr] = pw::generateSigningKey(dir.filePath("key.pem"));
    auto [sidecar, sigErr] = pw::signFile(package, "flax.zip", "1.0", dir.filePath("key.pem"));
    if (keyErr || sigErr) {
        std::fprintf(stderr, "cannot sign the package\n");
        return 1;
    }
    const std::string sig = sidecar.toStdString();
    const std::string path = package.toStdString();
    const size_t size = mib * 1024 * 1024;

    httplib::Server server;
    // cpp-httplib answers HEAD through the Get handlers too, so HEAD requests need no routes of
    // their own.
    server.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    server.Get("/update/blockchain_list/flax.zip.sig",
               [&](const httplib::Request&, httplib::Response& res) {
                   res.set_content(sig, "text/plain");
               });
    server.Get("/update/blockchain_list/flax.zip", [&](const httplib::Request&,
                                                       httplib::Response& res) {
        // One stream for each request, so parallel requests do not move each other's read
        // position. It is shared because the content provider outlives this handler and must be
        // copyable.
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        res.set_content_provider(
            size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
                // httplib calls the provider again with a new offset until the whole size is sent.
                // Each call sends at most 1 MiB: offset 0 first, then 1048576, and so on.
                std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                in->seekg(static_cast<std::streamoff>(offset));
                in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
            });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // Without this wait the first timed request could include the start of the server's accept
    // loop.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString url = base + "/update/blockchain_list/flax.zip";
    // Three mirrors, as installed; all answer here.
    const pw::ChiaUpdate cu({base, base, base}, {key}, QString());

    // Time to the first byte: Update returns once the package's answer header
    // is in, as a direct DownloadFile does.
    std::vector<double> direct, viaUpdate;
    for (int i = 0; i < 15; ++i) {
        // Both ways run in every round, so a drift in the machine's load falls on both sets of
        // samples.
        for (bool update : {false, true}) {
            QFile::remove(dir.filePath("ttfb.zip.download"));
            Waiter w;
            pw::CancelHandle cancel;
            QElapsedTimer t;
            t.start();
            if (update) {
                const pw::DownloadStart s = cu.Update(dir.filePath("u") + "/", "flax", "1.0",
                                                      nullptr, nullptr, nullptr, w.completion());
                viaUpdate.push_back(t.nsecsElapsed() / 1e6);
                cancel = s.cancel;
            } else {
                const pw::DownloadStart s = pw::DownloadFile(url, dir.filePath("ttfb.zip.download"),
                                                             nullptr, w.completion());
                direct.push_back(t.nsecsElapsed() / 1e6);
                cancel = s.cancel;
            }
            // The sample is already taken, so the rest of the package is not needed. The wait
            // keeps w alive until the cancelled transfer has reported its end.
            if (cancel) cancel();
            w.wait();
        }
    }

    // The time includes starting the curl process and writing its file, but not removing the file.
    auto runCurl = [&] {
        QElapsedTimer t;
        t.start();
        QProcess curl;
        curl.start("curl", {"-s", "-o", dir.filePath("curl.zip"), url});
        curl.waitForFinished(-1);
        const double s = t.nsecsElapsed() / 1e9;
        QFile::remove(dir.filePath("curl.zip"));
        return s;
    };
    pw::Error result;
    auto runOurs = [&] {
        Waiter w;
        QElapsedTimer t;
        t.start();
        // Zero means the unpacking step was not reached. The callback writes this before mark()
        // and it is read after wait(); the Waiter's mutex orders the two even across threads.
        double verified = 0;
        // The unpacking step's progress line comes once the package is
        // downloaded, checked and hashed again through the handle it is unpacked from.
        const pw::DownloadStart s = cu.Update(
            dir.filePath("pkg") + "/", "flax", "1.0",
            [&](int percent, const QString& text) {
                // The percentage alone does not name the step, so the text is compared as well.
                // Looking it up through IdRes keeps the match independent of the chosen language.
                if (percent == 100 && text == pw::IdRes(QStringLiteral("zip.unZipFile"))) {
                    verified = t.nsecsElapsed() / 1e9;
                    w.mark();
                }
            },
            nullptr, nullptr, w.completion());
        if (s.error) {
            // The error ends the program with status 1 after the loop; 1e9 merely keeps this run
            // from winning the std::min.
            result = s.error;
            return 1e9;
        }
        w.waitMarked();
        w.wait();  // the unpacking of this stand-in fails at once
        if (verified == 0) result = pw::Error(QStringLiteral("the package was not verified"));
        QProcess::execute("rm", {"-rf", dir.filePath("pkg")});
        return verified > 0 ? verified : 1e9;
    };
    // The best of three runs counts, which drops runs slowed by other work. The sync after each
    // run keeps its unwritten pages from burdening the next one.
    double curlSeconds = 1e9, pwSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        curlSeconds = std::min(curlSeconds, runCurl());
        QProcess::execute("sync", {});
        pwSeconds = std::min(pwSeconds, runOurs());
        QProcess::execute("sync", {});
    }
    // stop() makes listen_after_bind return, so the join can finish. The handlers refer to locals
    // of main, so the thread has to end before they do.
    server.stop();
    serving.join();
    if (result) {
        std::fprintf(stderr, "update failed: %s\n", result.text().toUtf8().constData());
        return 1;
    }
    std::printf(
        "time to first byte, median of %zu: direct %.2f ms, Update %.2f ms "
        "(overhead %.2f ms: 2 mirror choices of 3 probes and the size request)\n",
        direct.size(), median(direct), median(viaUpdate), median(viaUpdate) - median(direct));
    const double mb = static_cast<double>(size) / (1024 * 1024);
    std::printf("package: %zu MiB over loopback\n", mib);
    std::printf("curl:                        %.2f s  %.0f MiB/s\n", curlSeconds, mb / curlSeconds);
    std::printf("Update to a verified package: %.2f s  %.0f MiB/s\n", pwSeconds, mb / pwSeconds);
    // The package size cancels out, so the times are divided the other way round: curl 2 s and
    // Update 4 s give 0.50.
    std::printf("throughput ratio (Update / curl): %.2f\n", curlSeconds / pwSeconds);
    return 0;
}
