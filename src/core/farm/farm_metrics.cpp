/*
 * Times challenge lookups per harvester and serves the farm's figures over HTTP as text metrics.
 * observe() compares a harvester's running totals with those of its last call and adds a lookup to
 * that harvester's histogram when exactly one challenge is new. render() reads the live
 * controllers, alerts, plot scans and notifier, and writes the histograms beside them.
 * MetricsEndpoint opens a server from the settings, whose handler calls render() for requests to
 * /metrics. The histograms last between calls, and mutex_ guards them in both observe() and
 * render().
 */
#include "farm/farm_metrics.h"
#include "plots/plot_health.h"

#include "farm/farm.h"
#include "i18n/lang.h"
#include "net/http_server.h"
#include "store/harvester_cfg.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cmath>

namespace pw {

namespace {

// A label value as the text format wants it.
QByteArray label(const QString& value) {
    // A raw quote or line feed would end the value or the line early, and a raw backslash would
    // start an escape. Other bytes go through as UTF-8.
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray number(double v) {
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    // Whole numbers (most figures) the quick way.
    if (std::abs(v) < 9e15 && v == std::floor(v)) return QByteArray::number(qint64(v));
    return QByteArray::number(v, 'g', 15);
}

// One metric family: its help and type lines, then its samples.
struct Family {
    QByteArray name, help, type;
    QByteArray samples;
    // labels must come already escaped and joined, without the braces. suffix goes between name
    // and labels, as the histogram samples need for _bucket, _sum and _count.
    void add(const QByteArray& labels, double value, const char* suffix = "") {
        samples.append(name).append(suffix);
        if (!labels.isEmpty()) samples.append('{').append(labels).append('}');
        samples.append(' ').append(number(value)).append('\n');
    }
    QByteArray text() const {
        return "# HELP " + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n' + samples;
    }
};

}  // namespace

// Upper bounds in seconds, rising. observe() and render() use the position in this list as the
// index into a histogram's buckets, so a longer list needs room there too.
const std::vector<double>& FarmMetrics::lookupBuckets() {
    static const std::vector<double> b = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 8, 10, 15, 30};
    return b;
}

// Takes running totals, not single lookups: a new challenge is recognised by comparing
// HarvestsCount with the count kept from the last call. A negative kept count marks a harvester
// not seen before.
void FarmMetrics::observe(const HarvesterTotal& total) {
    std::lock_guard lock(mutex_);
    Histogram& h = lookups_[total.Name];
    if (h.challenges < 0 || total.HarvestsCount < h.challenges) {
        // First seen, or cleared: the figures so far are not lookups of ours.
        const bool cleared = h.challenges >= 0;
        h = Histogram{};
        h.challenges = total.HarvestsCount;
        if (!cleared || total.HarvestsCount == 0) return;
    }
    // The totals carry the time of one lookup. If the count goes from 5 to 7, the time of the
    // sixth is lost and neither is counted; an unchanged count adds nothing either.
    if (total.HarvestsCount != h.challenges + 1) {
        h.challenges = total.HarvestsCount;  // not one new challenge: nothing to time
        return;
    }
    h.challenges = total.HarvestsCount;
    const double seconds = std::max(0.0, total.HarvestsTime);
    const std::vector<double>& bounds = lookupBuckets();
    // Buckets are cumulative: 0.3 s raises the 0.5 bucket and every one above it, while 40 s
    // raises none and shows in count and sum alone. render() writes count as the +Inf bucket.
    for (size_t i = 0; i < bounds.size(); ++i)
        if (seconds <= bounds[i]) ++h.buckets[i];
    ++h.count;
    h.sum += seconds;
}

// Families are filled first and joined at the end, because a family's samples must stand together
// under its heading while the loop below goes harvester by harvester.
QByteArray FarmMetrics::render(const Farm& farm) const {
    Family build{"plotwarden_build_info", "plotWarden's version (always 1).", "gauge", {}};
    build.add("version=\"" + label(QString::fromLatin1(kProgramVersion)) + '"', 1);
    Family client{
        "plotwarden_client_info",
        "A harvester's fork client: the version installed and the one offered (always 1).",
        "gauge",
        {}};
    Family up{"plotwarden_harvester_up", "1 while the harvester is started.", "gauge", {}};
    Family farmer{"plotwarden_farmer_connected",
                  "1 while the harvester is connected to its farmer.",
                  "gauge",
                  {}};
    Family plots{"plotwarden_plots", "Plots the harvester farms.", "gauge", {}};
    Family size{"plotwarden_plot_size_bytes", "Size of the harvester's plots.", "gauge", {}};
    Family errors{
        "plotwarden_plot_load_errors", "Plots the harvester failed to load.", "gauge", {}};
    Family challenges{
        "plotwarden_challenges_total", "Challenges the harvester looked up.", "counter", {}};
    Family eligible{
        "plotwarden_eligible_plots_total", "Plots that passed the filter.", "counter", {}};
    Family proofs{"plotwarden_proofs_total", "Proofs found.", "counter", {}};
    Family dropped{"plotwarden_proofs_dropped_total",
                   "Proofs found and dropped by the client (the phase-out of old plots).",
                   "counter",
                   {}};
    Family last{"plotwarden_last_challenge_timestamp_seconds",
                "Unix time of the harvester's last challenge.",
                "gauge",
                {}};
    Family lookup{
        "plotwarden_lookup_seconds",
        "Time of each challenge's lookup, as the client logs it (since plotWarden started).",
        "histogram",
        {}};
    Family alerts{"plotwarden_alert",
                  "1 for each standing alert of a harvester (or of a plot directory).",
                  "gauge",
                  {}};
    Family files{"plotwarden_plot_files",
                 "Plot files in the harvester's directories, by format (v1 .plot, v2 .plot2).",
                 "gauge",
                 {}};
    Family failed{"plotwarden_plots_failed_to_open",
                  "Plots the client could not open since the harvester started.",
                  "gauge",
                  {}};
    Family duplicates{"plotwarden_plot_duplicates",
                      "Plot files whose plot id is found in another file too.",
                      "gauge",
                      {}};
    Family memory{"plotwarden_harvester_resident_bytes",
                  "Resident memory of the harvester's processes (client daemon and harvester).",
                  "gauge",
                  {}};
    Family cpu{"plotwarden_harvester_cpu_ratio",
               "Processor share of the harvester's processes over the last minute (1: one core).",
               "gauge",
               {}};
    Family dirPlots{
        "plotwarden_plot_directory_plots", "Plot files in the plot directory.", "gauge", {}};
    Family dirBytes{
        "plotwarden_plot_directory_bytes", "Size of the plot directory's plots.", "gauge", {}};
    Family dirFree{"plotwarden_plot_directory_free_bytes",
                   "Room left on the plot directory's file system.",
                   "gauge",
                   {}};
    Family dirReadable{"plotwarden_plot_directory_readable",
                       "1 while the plot directory exists and can be read.",
                       "gauge",
                       {}};
    Family sent{
        "plotwarden_notify_sent_total", "Messages a notification channel took.", "counter", {}};
    Family unsent{"plotwarden_notify_failed_total",
                  "Tries of a notification channel that failed (each is tried again).",
                  "counter",
                  {}};
    Family outbox{
        "plotwarden_notify_outbox", "Messages waiting for a notification channel.", "gauge", {}};
    if (const auto n = farm.notifier())
        for (const Notifier::ChannelFigures& f : n->figures()) {
            const QByteArray channel = "channel=\"" + label(f.name) + '"';
            sent.add(channel, double(f.sent));
            unsent.add(channel, double(f.failed));
            outbox.add(channel, double(f.queued));
        }
    const PlotHealth* health = farm.plotHealth();

    Server& server = farm.registry();
    // Held until the text is returned, so observe() waits all that time. What is called below must
    // not wait for a thread that is inside observe(), or both would hang.
    std::lock_guard lock(mutex_);
    for (const HarvesterItemPtr& item : server.harvesterList()) {
        const auto c = server.controller(item->Name);
        if (!c) continue;
        const int state = c->State.load();
        // The same rule as in farmStatus(). A harvester that is unchecked and stopped has no
        // samples from this loop at all, rather than zeros.
        if (!item->checked() && state == HarvestsInfo::Stopped) continue;
        const QByteArray fork = "fork=\"" + label(item->Name) + '"';
        const HarvesterTotal t = c->GetTotal();
        client.add(fork + ",installed=\"" + label(item->version()) + "\",offered=\"" +
                       label(item->newVersion()) + '"',
                   1);
        // Relies on Stopped being the lowest state. Started gives up 1 and farmer 0; Farming gives
        // 1 for both.
        up.add(fork, state > HarvestsInfo::Stopped ? 1 : 0);
        farmer.add(fork, state == HarvestsInfo::Farming ? 1 : 0);
        plots.add(fork, double(t.Plots));
        // A PlotsSize of 1.5 becomes 1649267441664 bytes. Rounding removes the fraction of a byte
        // a converted size can have.
        size.add(fork, std::round(t.PlotsSize * 1099511627776.0));  // TiB
        errors.add(fork, double(t.PlotsErr));
        challenges.add(fork, double(t.HarvestsCount));
        eligible.add(fork, double(t.EligibleSum));
        proofs.add(fork, double(t.ProofsSum));
        dropped.add(fork, double(t.ProofsDropped));
        last.add(fork, double(t.Timestamp));
        // A harvester not yet observed has no entry here, but still gets its full set of buckets,
        // sum and count, all zero.
        const auto h = lookups_.find(item->Name);
        const std::vector<double>& bounds = lookupBuckets();
        for (size_t i = 0; i < bounds.size(); ++i)
            lookup.add(fork + ",le=\"" + number(bounds[i]) + '"',
                       h == lookups_.end() ? 0 : double(h->second.buckets[i]), "_bucket");
        const double count = h == lookups_.end() ? 0 : double(h->second.count);
        lookup.add(fork + ",le=\"+Inf\"", count, "_bucket");
        lookup.add(fork, h == lookups_.end() ? 0 : h->second.sum, "_sum");
        lookup.add(fork, count, "_count");
        if (const AlertEngine* engine = farm.alerts())
            for (const AlertChange& a : engine->standing(item->Name))
                alerts.add(fork + ",kind=\"" + alertKindName(a.kind) + '"', 1);
        if (health) {
            const ForkPlotFigures f = health->figures(item->Name);
            // Unknown figures are left out, as zeros would read as a harvester without plot files.
            if (f.known) {
                files.add(fork + ",format=\"v1\"", double(f.oldFormat));
                files.add(fork + ",format=\"v2\"", double(f.newFormat));
                duplicates.add(fork, double(f.duplicates));
            }
        }
        failed.add(fork, double(c->plotFindings().failed.size()));
        const HarvesterResources r = farm.resources().of(item->Name);
        if (r.at > 0) {
            memory.add(fork, double(r.residentBytes));
            if (r.cpuShare >= 0) cpu.add(fork, r.cpuShare);
        }
    }
    // Samples here go by directory: the forks using one are joined into a single label, as in
    // forks="a,b", instead of giving a sample per fork.
    if (health)
        for (const PlotHealth::Directory& d : health->directories()) {
            if (!d.scan) continue;
            const QByteArray where = "directory=\"" + label(d.scan->path) + "\",device=\"" +
                                     label(d.scan->volume.device) + "\",forks=\"" +
                                     label(d.forks.join(QChar(','))) + '"';
            dirPlots.add(where, double(d.scan->plots));
            dirBytes.add(where, double(d.scan->bytes));
            if (d.scan->volume.ok) dirFree.add(where, double(d.scan->volume.freeBytes));
            dirReadable.add(where, d.scan->readable ? 1 : 0);
        }
    // Alerts of places: a plot directory, a notification channel.
    if (const AlertEngine* engine = farm.alerts()) {
        // For PlotDirectory the place is in a.fork, for NotifyFailed in the first argument, which
        // reads as empty if there is none. Other kinds are passed over.
        for (const AlertChange& a : engine->standing()) {
            if (a.kind == AlertKind::PlotDirectory)
                alerts.add(
                    "directory=\"" + label(a.fork) + "\",kind=\"" + alertKindName(a.kind) + '"', 1);
            else if (a.kind == AlertKind::NotifyFailed)
                alerts.add("channel=\"" + label(a.args.value(0)) + "\",kind=\"" +
                               alertKindName(a.kind) + '"',
                           1);
        }
    }
    QByteArray out;
    out.reserve(128 * 1024);
    // A new family has to be added to this list too, or its samples are collected and never
    // written.
    for (const Family* f :
         {&build,      &client,      &up,         &farmer,  &plots, &size,     &errors,
          &challenges, &eligible,    &proofs,     &dropped, &last,  &lookup,   &alerts,
          &files,      &failed,      &duplicates, &memory,  &cpu,   &dirPlots, &dirBytes,
          &dirFree,    &dirReadable, &sent,       &unsent,  &outbox})
        out += f->text();
    return out;
}

// Keeps a reference, so the farm must outlive the endpoint and its server.
MetricsEndpoint::MetricsEndpoint(const Farm& farm) : farm_(farm) {}

MetricsEndpoint::~MetricsEndpoint() = default;

ListenAddress parseListenAddress(const QString& text, quint16 defaultPort) {
    ListenAddress out;
    const QString t = text.trimmed();
    QHostAddress bare;
    QString host;
    int port = defaultPort;
    if (bare.setAddress(t)) {
        host = t;  // an address alone ("::" too)
    } else {
        const QUrl url(QStringLiteral("http://") + t, QUrl::StrictMode);
        // Whatever a URL may hold beyond host and port is refused, even a closing slash. The host
        // must also be a literal address: a name such as localhost fails at setAddress().
        if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() ||
            url.hasFragment() || !url.userInfo().isEmpty())
            return out;
        host = url.host();
        port = url.port(defaultPort);
        if (port < 0 || port > 65535 || !bare.setAddress(host)) return out;
    }
    // Both wildcard addresses become an empty host with ok set, so callers must look at ok, not at
    // host, to tell a failure.
    if (host == QLatin1String("::") || host == QLatin1String("0.0.0.0")) host.clear();
    out.host = host;
    out.port = static_cast<quint16>(port);
    out.ok = true;
    return out;
}

// An empty metricsListen is a success without a server, and port() then gives 0. Both settings are
// checked before a server is made, so a bad one opens nothing.
Error MetricsEndpoint::start() {
    const QString listen = readConfigItem(QStringLiteral("metricsListen")).value.trimmed();
    if (listen.isEmpty()) return {};
    const ListenAddress where = parseListenAddress(listen, kMetricsPort);
    if (!where.ok) return Error(IdResF(QStringLiteral("metrics.badListen"), {listen}));
    AddressRanges allow = AddressRanges::loopbackAndPrivate();
    const QString allowText = readConfigItem(QStringLiteral("metricsAllow")).value.trimmed();
    if (!allowText.isEmpty()) {
        QStringList ranges;
        const QJsonDocument doc = QJsonDocument::fromJson(allowText.toUtf8());
        if (doc.isArray())
            for (const auto& v : doc.array())
                ranges << v.toString();
        else
            ranges = allowText.split(QChar(','), Qt::SkipEmptyParts);
        // The setting replaces the default ranges instead of adding to them, so a list naming one
        // network drops loopback unless it names that too.
        allow = AddressRanges();
        for (const QString& r : ranges)
            if (!allow.add(r.trimmed()))
                return Error(IdResF(QStringLiteral("metrics.badAllow"), {r.trimmed()}));
    }
    HttpLimits limits;
    limits.maxConnections = 16;
    limits.maxPerAddress = 4;
    limits.handlerThreads = 2;
    // The handler runs on the server's threads and captures this, so the endpoint must stay in
    // place while server_ exists, and render() must allow calls in parallel.
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request) {
            HttpResponse r;
            if (request.path != "/metrics") {
                r.status = 404;
                r.body = "only /metrics is served here\n";
                return r;
            }
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            r.body = farm_.metrics().render(farm_);
            return r;
        },
        allow, limits);
    // The server is dropped on failure, so that port() gives 0 rather than asking one that is not
    // listening.
    if (Error err = server_->listen(where.host, where.port)) {
        server_.reset();
        return err;
    }
    return {};
}

quint16 MetricsEndpoint::port() const {
    return server_ ? server_->port() : 0;
}

}  // namespace pw
