// The /metrics endpoint of the headless program scraped by a real
// Prometheus (Debian's package): what its query API answers against the
// farm's own figures, a stopped harvester within two scrapes, promtool's
// check of a scrape, and a refused address.
#include "client/command.h"
#include "harvest/server.h"
#include "i18n/lang.h"
#include "net/http.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "support/test_platform.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>

namespace pw {
namespace {

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

class MetricsTest : public test::ForkSimTest {
  protected:
    void TearDown() override {
        for (QProcess* p : {&program_, &prometheus_})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                waitForProcessEnd(*p, 5000);
            }
        ForkSimTest::TearDown();
    }
    int cli(const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(homePath());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(PW_HEADLESS_PATH), args);
        const int code = waitForProcessEnd(p, 60000) ? p.exitCode() : -1;
        said_ = QString::fromUtf8(p.readAll());
        return code;
    }
    QString said_;  // what the last command printed
    // One value of an instant query, by fork (NaN when Prometheus has none).
    std::map<QString, double> query(const QString& expr) {
        auto [body, err] = RequestGet(
            promUrl_ + "/api/v1/query?query=" + QString::fromUtf8(QUrl::toPercentEncoding(expr)));
        std::map<QString, double> out;
        if (err) return out;
        const QJsonArray result =
            QJsonDocument::fromJson(body.toUtf8())["data"].toObject()["result"].toArray();
        for (const QJsonValue& r : result)
            out[r["metric"].toObject()["fork"].toString()] =
                r["value"].toArray()[1].toString().toDouble();
        return out;
    }

    QProcess program_, prometheus_;
    QString promUrl_;
};

TEST_F(MetricsTest, PrometheusScrapesTheFarm) {
    // Three harvesters with 100 plots each, the endpoint on a free port for
    // this machine's loopback address only.
    const QStringList forks = {"flax", "chives", "ssd"};
    ASSERT_TRUE(makeProgramHome(
        forks, {{"challenge_ms", "300"}, {"retry_ms", "200"}, {"extra_plots", "100"}}));
    const quint16 port = freePort();
    ASSERT_FALSE(saveConfigItem("metricsListen", QString("127.0.0.1:%1").arg(port)));
    ASSERT_FALSE(saveConfigItem("metricsAllow", "127.0.0.1/32"));

    program_.setWorkingDirectory(homePath());
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.start(QStringLiteral(PW_HEADLESS_PATH), {"run"});
    ASSERT_TRUE(waitFor([&] { return cli({"status"}) == 0; }, 20000));
    for (const QString& fork : forks)
        ASSERT_EQ(cli({"start", fork}), 0) << fork.toStdString();

    // A scrape is in the text format promtool accepts.
    const QString endpoint = QString("http://127.0.0.1:%1/metrics").arg(port);
    auto [page, err] = RequestGet(endpoint);
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_TRUE(page.contains("plotwarden_build_info{version=\"v4.0.10\"} 1"));
    if (test::unixToolsUnreachable().isEmpty()) {
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start("promtool", {"check", "metrics"});
        // (The client's text lost the page's last line end.)
        check.write(page.toUtf8() + (page.endsWith('\n') ? "" : "\n"));
        check.closeWriteChannel();
        ASSERT_TRUE(waitForProcessEnd(check, 30000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    }
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(elsewhere.waitForConnected(5000));
    elsewhere.write("GET /config/harvester.db HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(elsewhere.waitForReadyRead(5000));
    EXPECT_TRUE(elsewhere.readAll().startsWith("HTTP/1.1 404"));

    // Another address of this machine is refused at once.
    QTcpSocket other;
    ASSERT_TRUE(other.bind(QHostAddress("127.0.0.2"), 0));
    other.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(other.waitForConnected(5000));
    other.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(other.waitForReadyRead(5000));
    EXPECT_TRUE(other.readAll().startsWith("HTTP/1.1 403"));

    // A real Prometheus, scraping every second.
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << "the endpoint answered; the Prometheus part is not run: "
                     << why.toStdString();
    const quint16 promPort = freePort();
    promUrl_ = QString("http://127.0.0.1:%1").arg(promPort);
    writeFile("prometheus.yml", QString("global:\n  scrape_interval: 1s\n"
                                        "scrape_configs:\n  - job_name: plotwarden\n"
                                        "    static_configs:\n      - targets: ['127.0.0.1:%1']\n")
                                    .arg(port)
                                    .toUtf8());
    prometheus_.setProcessChannelMode(QProcess::MergedChannels);
    prometheus_.start(
        "prometheus",
        {"--config.file=" + homePath("prometheus.yml"), "--storage.tsdb.path=" + homePath("tsdb"),
         "--web.listen-address=127.0.0.1:" + QString::number(promPort)});
    ASSERT_TRUE(waitFor(
        [&] {
            return query("plotwarden_plots").size() == 3 &&
                   query("count_over_time(plotwarden_plots[1m])")["flax"] >= 2;
        },
        60000))
        << prometheus_.readAll().toStdString();

    EXPECT_EQ(query("plotwarden_plots"),
              (std::map<QString, double>{{"flax", 100}, {"chives", 100}, {"ssd", 100}}));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto c = query("plotwarden_farmer_connected");
            return c.size() == 3 && c.at("flax") == 1 && c.at("chives") == 1 && c.at("ssd") == 1;
        },
        20000));
    // Challenges: never more than the farm counted, and growing.
    ASSERT_TRUE(waitFor([&] { return query("plotwarden_challenges_total")["flax"] >= 2; }, 20000));
    const double seen = query("plotwarden_challenges_total")["flax"];
    auto [status, statusErr] = RequestGet(endpoint);
    ASSERT_FALSE(statusErr);
    double now = 0;
    for (const QString& line : status.split('\n'))
        if (line.startsWith("plotwarden_challenges_total{fork=\"flax\"}"))
            now = line.section(' ', -1).toDouble();
    EXPECT_LE(seen, now);
    EXPECT_GE(now, 2);
    // And the store (written once a second) holds about as many: a challenge
    // comes every 0.3 s, Prometheus and the store each lag a second at most.
    const qint64 stored =
        Database::instance()
            .queryInt("SELECT harvests_count FROM harvester_total WHERE name = 'flax'")
            .value;
    EXPECT_NEAR(seen, double(stored), 10.0);
    // The simulated client's lookups take milliseconds: the median is in
    // the first bucket.
    const double median =
        query("histogram_quantile(0.5, plotwarden_lookup_seconds_bucket)")["flax"];
    EXPECT_GT(median, 0);
    EXPECT_LE(median, 0.05);

    // Stopped: within two scrapes.
    ASSERT_EQ(cli({"stop", "chives"}), 0) << said_.toStdString();
    ASSERT_TRUE(waitFor([&] { return query("plotwarden_harvester_up")["chives"] == 0; }, 5000));
    EXPECT_EQ(query("plotwarden_harvester_up")["flax"], 1);
}

}  // namespace
}  // namespace pw
