// Notifications to a webhook receiver on loopback: how long an alert takes
// from being raised to the receiver (each alone, after its grouping window
// has closed: p50, p99, max), and the processor time of draining a backlog
// of queued messages (paced at five a second per channel), as a share of
// one core over the drain.
// Usage: pw_notify_bench [alerts] [queued] (default 100, 1000)
#include "alerts/alert_engine.h"
#include "i18n/lang.h"
#include "notify/notifier.h"
#include "notify/notify_outbox.h"
#include "store/database.h"
#include "store/harvester_cfg.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int alerts = argc > 1 ? std::max(1, std::stoi(argv[1])) : 100;
    const int queued = argc > 2 ? std::max(1, std::stoi(argv[2])) : 1000;
    pw::setApplicationName("plotWarden");
    pw::ChangeLang(pw::kLangEnglish);
    QTemporaryDir home;
    QDir::setCurrent(home.path());
    if (pw::Init() || pw::InitHarvesterCfg()) return 1;

    std::atomic<int> got{0};
    std::atomic<qint64> lastMs{0};
    httplib::Server server;
    server.Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
        lastMs = QDateTime::currentMSecsSinceEpoch();
        ++got;
        res.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pw::saveConfigItem(
        "notifyChannels",
        QString(
            "[{\"kind\": \"webhook\", \"name\": \"hook\", \"url\": \"http://127.0.0.1:%1/hook\"}]")
            .arg(port));
    pw::saveConfigItem("notifyGroupSeconds", "1");
    auto [settings, err] = pw::NotifySettings::load();
    if (err) {
        std::fprintf(stderr, "%s\n", qPrintable(err.text()));
        return 1;
    }

    // Latency: each alert alone, its window over before the next.
    std::vector<double> latency;
    {
        pw::Notifier n(settings, {});
        for (int i = 0; i < alerts; ++i) {
            pw::AlertChange a;
            a.fork = QString("fork%1").arg(i);
            a.kind = pw::AlertKind::Silent;
            a.args = {a.fork, "300"};
            a.message = pw::alertText(a);
            const int before = got.load();
            const qint64 raised = QDateTime::currentMSecsSinceEpoch();
            n.alert(a, {}, false, raised / 1000);
            while (got.load() == before)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            latency.push_back(double(lastMs.load() - raised) / 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the window closes
        }
    }
    std::sort(latency.begin(), latency.end());
    const auto at = [&](double q) { return latency[size_t(q * double(latency.size() - 1))]; };

    // The drain: a backlog in the outbox (as after an outage), sent on start.
    pw::NotifyMessage m;
    m.event = "raised";
    m.text = "chia: no challenge for 5 minutes";
    m.time = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < queued; ++i)
        if (pw::outboxAdd({"hook"}, m, m.time)) return 1;
    const int before = got.load();
    const double cpu0 = double(std::clock()) / CLOCKS_PER_SEC;
    QElapsedTimer wall;
    wall.start();
    {
        pw::Notifier n(settings, {});
        while (got.load() - before < queued)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    // The receiver runs in this process too: its share is counted with ours.
    const double cpu = double(std::clock()) / CLOCKS_PER_SEC - cpu0;
    server.stop();
    listener.join();
    std::printf("notify: %d alerts to a loopback webhook, each alone\n", alerts);
    std::printf("  raised to received: p50 %.3f s, p99 %.3f s, max %.3f s\n", at(0.5), at(0.99),
                latency.back());
    std::printf(
        "  %d queued messages drained in %.1f s: %.3f s processor = %.2f %% of a core "
        "(receiver included)\n",
        queued, seconds, cpu, cpu / seconds * 100);
    return 0;
}
