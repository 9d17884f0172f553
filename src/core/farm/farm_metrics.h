#pragma once

#include "common/error.h"
#include "store/harvester_store.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pw {

class Farm;
class HttpServer;

// The farm's figures in the Prometheus text format (0.0.4), made from what
// the farm holds in memory: never the store, never the interface thread.
// Thread-safe.
class FarmMetrics {
  public:
    // Upper bounds of the lookup-time buckets, in seconds: they fit the
    // clients' 5 s and 8 s warning lines.
    static const std::vector<double>& lookupBuckets();

    // A harvester's figures after a challenge (also those read while it
    // catches up): each new challenge's lookup time goes into its histogram;
    // fewer challenges than before (a clear) start the histogram afresh.
    void observe(const HarvesterTotal& total);

    // The whole page for `farm`'s shown and running harvesters.
    QByteArray render(const Farm& farm) const;

  private:
    struct Histogram {
        qint64 challenges = -1;  // the count last seen
        std::vector<quint64> buckets = std::vector<quint64>(lookupBuckets().size());
        quint64 count = 0;
        double sum = 0;
    };
    mutable std::mutex mutex_;
    std::map<QString, Histogram> lookups_;
};

// The port /metrics is served on when "metricsListen" names none: one that
// no Chia tool uses (Chia's own exporter has 9914, and the forks' clients
// use their own ranges).
constexpr quint16 kMetricsPort = 9633;

// An address to listen on, with or without a port ("127.0.0.1:9633",
// "[::]:9633", "10.0.0.5", "::"); `ok` is false when it is none.
struct ListenAddress {
    QString host;  // empty: every address of both families
    quint16 port = 0;
    bool ok = false;
};
ListenAddress parseListenAddress(const QString& text, quint16 defaultPort);

// The endpoint /metrics, as the settings ask for it: "metricsListen" holds
// the address ("127.0.0.1", "[::]:9633"; without a port, kMetricsPort;
// empty: off), "metricsAllow"
// the client ranges (a JSON list or commas of CIDRs; default loopback and
// the private ranges). Everything else gets 404.
class MetricsEndpoint {
  public:
    explicit MetricsEndpoint(const Farm& farm);
    ~MetricsEndpoint();
    // Reads the settings and listens; nothing when metricsListen is empty.
    Error start();
    // The port it listens on (0: off).
    quint16 port() const;

  private:
    const Farm& farm_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace pw
