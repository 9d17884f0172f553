// The fork download window against a real update server (pw-publish serve)
// and the simulated fork client: offers, downloads, signature checks,
// installation and the harvester's stop and start around it.
#include "block_chain_window/block_chain_window.h"
#include "main_window_fixture.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "support/update_server.h"
#include "ui_form_block_chain.h"
#include "update/signature.h"
#include "widgets/harvester_widget.h"
#include "widgets/update_widget.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>

namespace pw::gui {
namespace {

class BlockChainWindowTest : public MainWindowTest {
  protected:
    void startUpdateServer() { ASSERT_TRUE(updates_.start()); }
    int publish(const QStringList& args) { return updates_.publish(args); }
    void publishClient(const QString& fork, const QString& version) {
        ASSERT_TRUE(updates_.publishClient(fork, version));
    }
    TFormBlockChain& forkWindow() { return *window_->formBlockChain(); }
    static QString progress(UpdateWidget* r) {
        return r->DownProgress->toolTip().isEmpty() ? r->DownProgress->text()
                                                    : r->DownProgress->toolTip();
    }
    static QByteArray fileText(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Presses BtnFork and waits for its check to end.
    void pressFork() {
        QTest::mouseClick(window_->ui->BtnFork, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window_->ui->BtnFork->isEnabled(); }, 30000));
    }
    test::UpdateServerProcess updates_{QStringLiteral(PW_PUBLISH_PATH), homePath()};
};

TEST_F(BlockChainWindowTest, RowsAreLaidOutAndCaptionedByTheInstalledVersion) {
    open(8);
    const HarvesterList list = server_.harvesterList();
    // Seven offered forks; the installed version texts decide the captions.
    const QString installed[] = {"2.1.4", "-.-.-", "unknown", "1.0", "1.0", "1.0", "1.0"};
    for (int i = 0; i < 7; ++i) {
        list[i]->setVersion(installed[i]);
        list[i]->setNewVersion("9.9.9");
    }
    TFormBlockChain& w = forkWindow();
    w.show();
    EXPECT_EQ(w.size(), QSize(855, 276));
    EXPECT_EQ(w.ui->PanelList->height(), 90);
    EXPECT_EQ(w.windowTitle(), ApplicationTitle() + "Download block data");
    EXPECT_EQ(w.row(list[0]->Name)->Download->text(), "UP");
    EXPECT_EQ(w.row(list[1]->Name)->Download->text(), "UP");
    EXPECT_EQ(w.row(list[2]->Name)->Download->text(), "DL");
    EXPECT_EQ(w.row(list[4]->Name)->Panel->pos(), QPoint(285, 30));
    EXPECT_EQ(w.row(list[6]->Name)->Panel->pos(), QPoint(0, 60));
    EXPECT_EQ(w.row(list[0]->Name)->Version->text(), "2.1.4");
    EXPECT_EQ(w.row(list[0]->Name)->NewVersion->text(), "9.9.9");
    EXPECT_FALSE(w.row(list[7]->Name));
    // Without an update server the sizes stay 0 B.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.downloading(); }, 10000));
    EXPECT_EQ(w.row(list[0]->Name)->Tip->text(), "0B");
    screenshot(&w, "fork_download_en");

    // A fork no longer offered leaves its place; one whose offer is the
    // installed version keeps its row with the button off.
    list[1]->setNewVersion("");
    list[3]->setVersion("9.9.9");
    w.setWidget();
    EXPECT_FALSE(w.row(list[1]->Name)->Panel->isVisibleTo(&w));
    EXPECT_EQ(w.row(list[2]->Name)->Panel->pos(), QPoint(285, 0));
    EXPECT_FALSE(w.row(list[3]->Name)->Download->isEnabled());
    EXPECT_EQ(w.size(), QSize(855, 246));

    // A switch while the window is open (as at start, when it opens by
    // itself): it speaks the new language at once, and so does every tile,
    // also one hidden during the switch and shown again later.
    TFormMain& m = *window_;
    const QString hiddenFork = list[1]->Name;
    list[1]->setChecked(false);
    m.setHarvesterLoading();
    m.setHarvester();
    ChangeLang(kLangChinese);
    m.ChangeLang();
    EXPECT_EQ(w.row(list[0]->Name)->Download->text(), IdRes("updateS"));
    EXPECT_EQ(w.ui->BtnOneUpdate->text(), QString::fromUtf8("一键下载"));
    list[1]->setChecked(true);
    m.setHarvesterLoading();
    m.setHarvester();
    EXPECT_EQ(m.widget(hiddenFork)->Start->text(), QString::fromUtf8("启动"));
    w.hide();
    w.show();
    EXPECT_EQ(w.ui->BtnOneUpdate->text(), QString::fromUtf8("一键下载"));
    screenshot(&w, "fork_download_zh");

    // The fork button without an update server says so.
    ChangeLang(kLangEnglish);
    pressFork();
    ASSERT_FALSE(answers_->asked.isEmpty());
    EXPECT_TRUE(answers_->asked.last().contains("No update server is configured"))
        << answers_->asked.last().toStdString();
}

TEST_F(BlockChainWindowTest, AStartedHarvesterIsUpdatedAndABadPackageChangesNothing) {
    const QString fork = "flax";
    installFork(fork, {{"challenge_ms", "200"}, {"retry_ms", "200"}}, "1.2.3");
    const int farmer = startFarmer();
    TFormMain& m = open(0);
    const auto c = startFollowed(fork, farmer, true);
    ASSERT_TRUE(c);
    ASSERT_TRUE(farmingSoon(c));
    startUpdateServer();
    publishClient(fork, "1.3.0");
    const QStringList before = processesUnder(c->Item->GetExePath());

    pressFork();
    TFormBlockChain& w = forkWindow();
    ASSERT_TRUE(w.isVisible());
    EXPECT_EQ(c->Item->newVersion(), "1.3.0");
    EXPECT_EQ(m.widget(fork)->Version->text(), "1.2.3");
    UpdateWidget* r = w.row(fork);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Download->text(), "UP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return r->Tip->text() != "-"; }, 10000));
    EXPECT_NE(r->Tip->text(), "0 B");
    EXPECT_EQ(w.ui->LabelDSizeTotal->text(), r->Tip->text());

    // The button's way: UP, then CNL while downloading or off while the
    // harvester is stopped, then "over".
    QStringList seen;
    QTest::mouseClick(r->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString now = progress(r);
            if (seen.isEmpty() || seen.last() != now) seen << now;
            return now == "downloaded";
        },
        60000))
        << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.contains("stopping...")) << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.contains("starting...")) << seen.join(" | ").toStdString();
    EXPECT_EQ(r->Download->text(), "over");
    EXPECT_FALSE(r->Download->isEnabled());
    EXPECT_EQ(fileText(c->Item->GetExePath() + "RELEASE"), "1.3.0");
    EXPECT_EQ(c->Item->version(), "1.3.0");
    EXPECT_TRUE(c->Item->newVersion().isEmpty());
    EXPECT_EQ(m.widget(fork)->Version->text(), "1.3.0");
    EXPECT_TRUE(w.ui->MemoLog->toPlainText().contains(fork + QChar(0xFF1A) + "downloaded"));
    // Started again, on the new client.
    ASSERT_TRUE(farmingSoon(c));
    const QStringList after = processesUnder(c->Item->GetExePath());
    EXPECT_FALSE(after.isEmpty());
    EXPECT_NE(after, before);
    EXPECT_TRUE(QFileInfo::exists(c->Item->GetExePath() + "flax_blockchain-1.3.0.dist-info"));

    // A package altered after signing: refused before the harvester is
    // touched, and the client in place stays byte for byte.
    publishClient(fork, "1.4.0");
    const QString zip = homePath("srv/update/blockchain_list/flax.zip");
    QByteArray bytes = fileText(zip);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
    writeFile("srv/update/blockchain_list/flax.zip", bytes);
    pressFork();
    EXPECT_EQ(r->NewVersion->text(), "1.4.0");
    EXPECT_EQ(r->Download->text(), "UP");
    ASSERT_TRUE(r->Download->isEnabled());
    const QStringList farming = processesUnder(c->Item->GetExePath());
    QTest::mouseClick(r->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(r).startsWith("signature check"); }, 60000))
        << progress(r).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return r->Download->isEnabled(); }, 10000));
    EXPECT_EQ(r->Download->text(), "DL");
    EXPECT_EQ(fileText(c->Item->GetExePath() + "RELEASE"), "1.3.0");
    EXPECT_EQ(c->State.load(), HarvestsInfo::Farming);
    EXPECT_EQ(processesUnder(c->Item->GetExePath()), farming);
    EXPECT_EQ(c->Item->newVersion(), "1.4.0");
    // Said in the main log box too; and this refused release is still listed
    // but no longer opens the window by itself at the next check.
    EXPECT_TRUE(
        m.ui->MemoLog->toPlainText().contains(fork + QChar(0xFF1A) + "signature check failed"))
        << m.ui->MemoLog->toPlainText().toStdString();
    EXPECT_EQ(w.checkUpdate().first, 0);
    EXPECT_EQ(c->Item->newVersion(), "1.4.0");
    // The tile agrees: not red (nothing to install), and it says why.
    QTest::qWait(50);
    HarvesterWidget* tile = m.widget(fork);
    EXPECT_EQ(tile->Version->palette().color(QPalette::WindowText), kTitleColour);
    EXPECT_TRUE(tile->Version->toolTip().startsWith(fork + " 1.4.0 was refused: "))
        << tile->Version->toolTip().toStdString();
    EXPECT_TRUE(tile->Version->toolTip().contains("signature"))
        << tile->Version->toolTip().toStdString();
    // And so does "UPD Fork": no update, and why not.
    answers_->asked.clear();
    m.OnBtnForkClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers_->asked.isEmpty(); }, 20000));
    EXPECT_TRUE(
        answers_->asked.last().startsWith("No fork update\n\n" + fork + " 1.4.0 was refused: "))
        << answers_->asked.last().toStdString();

    // The same damaged archive, signed: it fails while unpacking, which comes
    // before the harvester is touched (it is stopped only for the swap): the
    // old client is still in place and the harvester farms on, never stopped.
    auto [sidecar, signErr] = signFile(zip, "flax.zip", "1.4.0", homePath("key.pem"));
    ASSERT_FALSE(signErr);
    writeFile("srv/update/blockchain_list/flax.zip.sig", sidecar);
    seen.clear();
    const QString unzipping = IdRes("zip.unZipFile");
    QTest::mouseClick(r->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString now = progress(r);
            if (seen.isEmpty() || seen.last() != now) seen << now;
            return r->Download->isEnabled() && r->Download->text() == "DL" &&
                   seen.contains(unzipping) && now != unzipping;
        },
        60000))
        << seen.join(" | ").toStdString();
    EXPECT_FALSE(seen.contains("stopping...")) << seen.join(" | ").toStdString();
    EXPECT_EQ(fileText(c->Item->GetExePath() + "RELEASE"), "1.3.0");
    EXPECT_FALSE(QFileInfo::exists(c->Item->GetBlockchainPath() + "flax.new"));
    EXPECT_EQ(c->State.load(), HarvestsInfo::Farming);
    EXPECT_EQ(processesUnder(c->Item->GetExePath()), farming);
}

// Slow packages from a test server, for runs that must still be under way
// when they are cancelled; "gone" has no package at all.
class SlowPackages {
  public:
    std::shared_ptr<std::atomic<bool>> slow = std::make_shared<std::atomic<bool>>(true);
    SlowPackages() {
        server.http.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        server.http.Get(R"(/update/blockchain_list/(\w+)\.zip)",
                        [slow = slow](const httplib::Request& req, httplib::Response& res) {
                            if (req.matches[1] == "chives") {
                                res.status = 404;
                                return;
                            }
                            const size_t size = 4 << 20;
                            res.set_header("Content-Length", std::to_string(size));
                            if (req.method == "HEAD") return;
                            res.set_content_provider(
                                size, "application/zip",
                                [slow](size_t offset, size_t length, httplib::DataSink& sink) {
                                    if (slow->load())
                                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    const std::string chunk(std::min<size_t>(length, 16384), 'z');
                                    (void)offset;
                                    return sink.write(chunk.data(), chunk.size());
                                });
                        });
        server.start();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    test::TestHttpServer server;
};

TEST_F(BlockChainWindowTest, DownloadAllGoesPastAFailureAndCancelAllEndsOnlyItsRun) {
    open(4);
    SlowPackages slow;
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + slow.url() + "\"]"));
    // A key is trusted (these runs are cancelled or fail before any check).
    auto [key, keyErr] = generateSigningKey(homePath("slow.pem"));
    ASSERT_FALSE(keyErr);
    ASSERT_FALSE(saveConfigItem("updateKeys", "[\"" + key + "\"]"));
    const HarvesterList list = server_.harvesterList();
    // The run: the first fork, then chives (no package), then the third.
    std::vector<HarvesterItemPtr> run;
    for (const HarvesterItemPtr& item : list)
        if (item->checked() && item->Name != "chives" && run.size() < 2) run.push_back(item);
    const auto chives = server_.controller("chives");
    ASSERT_TRUE(chives);
    chives->Item->setChecked(true);
    run[0]->setNewVersion("2.0.0");
    chives->Item->setNewVersion("2.0.0");
    TFormBlockChain& w = forkWindow();
    w.show();
    QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
    EXPECT_FALSE(w.ui->BtnOneUpdate->isEnabled());
    UpdateWidget* first = w.row(run[0]->Name);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->Download->text() == "CNL"; }, 20000))
        << progress(first).toStdString();

    // A row of its own, started while the run goes on, is not the run's.
    run[1]->setNewVersion("2.0.0");
    w.setWidget();
    UpdateWidget* own = w.row(run[1]->Name);
    ASSERT_TRUE(own);
    QTest::mouseClick(own->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return own->Download->text() == "CNL"; }, 20000));

    QTest::mouseClick(w.ui->BtnOneCancel, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(first) == "canceled"; }, 20000));
    EXPECT_EQ(first->Download->text(), "DL");
    EXPECT_TRUE(first->Download->isEnabled());
    EXPECT_FALSE(QFile::exists(run[0]->GetBlockchainPath() + run[0]->Name + ".zip.download"));
    QTest::qWait(300);
    EXPECT_EQ(own->Download->text(), "CNL");           // still downloading
    EXPECT_TRUE(progress(w.row("chives")).isEmpty());  // the cancelled run never got to it
    // Its own button ends it the same way.
    QTest::mouseClick(own->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(own) == "canceled"; }, 20000));
    EXPECT_EQ(own->Download->text(), "DL");

    // A run where the middle fork fails: the others are still handled and
    // the run's button comes back. Packages here are not signed, so every
    // one fails after its download; chives fails before it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->BtnOneUpdate->isEnabled(); }, 20000));
    *slow.slow = false;
    QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->BtnOneUpdate->isEnabled(); }, 120000));
    const QString log = w.ui->MemoLog->toPlainText();
    for (const HarvesterItemPtr& item : {run[0], chives->Item, run[1]})
        EXPECT_TRUE(log.contains(item->Name + QChar(0xFF1A))) << log.toStdString();
    EXPECT_TRUE(progress(w.row("chives")).contains("404"));
    EXPECT_TRUE(progress(w.row(run[1]->Name)).startsWith("signature check failed"))
        << progress(w.row(run[1]->Name)).toStdString();

    // A row is busy until its run has ended: a second click before the
    // download is under way starts no second download of the same package.
    *slow.slow = true;
    const QString get = "GET /update/blockchain_list/" + run[1]->Name + ".zip";
    const auto gets = [&] { return int(slow.server.requests().filter(get).size()); };
    const int before = gets();
    QTest::mouseClick(own->Download, Qt::LeftButton);
    QTest::mouseClick(own->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return own->Download->text() == "CNL"; }, 20000));
    QTest::qWait(300);
    EXPECT_EQ(gets(), before + 1);
    QTest::mouseClick(own->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(own) == "canceled"; }, 20000));
}

// A release older than the installed client is shown, but Download All
// passes it by with the reason, and its own button asks first.
TEST_F(BlockChainWindowTest, AnOlderReleaseIsInstalledOnlyAfterItsOwnQuestion) {
    installFork("flax", {}, "1.2.3");
    installFork("chives", {}, "1.2.3");
    open(0);
    for (const char* fork : {"flax", "chives"})
        server_.controller(fork)->Item->setChecked(true);
    startUpdateServer();
    publishClient("flax", "1.3.0");
    publishClient("chives", "1.0.0");
    pressFork();
    TFormBlockChain& w = forkWindow();
    ASSERT_TRUE(w.isVisible());
    const auto chives = server_.controller("chives");
    UpdateWidget* older = w.row("chives");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->NewVersion->text(), "1.0.0");

    QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->BtnOneUpdate->isEnabled(); }, 60000));
    EXPECT_EQ(server_.controller("flax")->Item->version(), "1.3.0");
    EXPECT_EQ(progress(older),
              "1.0.0 is older than the installed 1.2.3: it is not installed by itself");
    EXPECT_EQ(chives->Item->version(), "1.2.3");

    answers_->asked.clear();
    answers_->yes = false;
    QTest::mouseClick(older->Download, Qt::LeftButton);
    ASSERT_EQ(answers_->asked.size(), 1);
    EXPECT_EQ(answers_->asked[0], "1.0.0 is older than the installed 1.2.3: install it anyway?");
    QTest::qWait(300);
    EXPECT_EQ(chives->Item->version(), "1.2.3");
    answers_->yes = true;
    QTest::mouseClick(older->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(older) == "downloaded"; }, 60000))
        << progress(older).toStdString();
    EXPECT_EQ(chives->Item->version(), "1.0.0");
    EXPECT_EQ(fileText(chives->Item->GetExePath() + "RELEASE"), "1.0.0");
}

// The check at start: offers on the tiles and the window shown by itself; a
// server that cannot be reached is a line in the log box, and the half-hourly
// check runs from the ticker.
TEST_F(BlockChainWindowTest, TheCheckAtStartShowsOffersAndReportsFailures) {
    test::TestHttpServer srv;
    srv.http.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    std::atomic<int> lists{0};
    std::atomic<bool> newer{false};
    srv.http.Get("/update/blockchain.txt", [&](const httplib::Request&, httplib::Response& res) {
        ++lists;
        res.set_content(newer ? R"({"flax": "9.0.1", "chia": "1.2.3"})"
                              : R"({"flax": "9.0.0", "chia": "1.2.3"})",
                        "text/plain");
    });
    srv.start();
    installFork("flax", {}, "1.2.3");
    installFork("chia", {}, "1.2.3");
    ASSERT_FALSE(saveConfigItem("mirrors", "[\"" + srv.url("") + "\"]"));
    Database::instance().exec("UPDATE harvester_list SET sort = 0 WHERE name IN ('flax', 'chia')");
    TFormMain& m = open(2);
    TFormBlockChain& w = forkWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isVisible(); }, 20000));
    EXPECT_TRUE(w.row("flax"));
    EXPECT_FALSE(w.row("chia"));  // offered what it has
    const auto colour = [&](const QString& fork) {
        return m.widget(fork)->Version->palette().color(QPalette::WindowText);
    };
    EXPECT_EQ(colour("flax"), kRed);
    EXPECT_EQ(colour("chia"), kTitleColour);

    // Closed by the farmer: the next check with the same offer leaves it closed.
    w.hide();
    const int before = lists.load();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    m.startTicker(now - 1801);
    m.timeTick(now);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lists.load() > before; }, 20000));
    QTest::qWait(300);
    EXPECT_FALSE(w.isVisible());

    // Nor after a restart: the farmer has seen that offer.
    TFormMain& again = open(2);
    TFormBlockChain& w2 = forkWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lists.load() > before + 1; }, 20000));
    QTest::qWait(500);
    EXPECT_FALSE(w2.isVisible());

    // A newer offer during the automatic start's countdown: not over the
    // tiles while it counts, at once when it is over.
    newer = true;
    again.setAutoRunDone(false);
    std::atomic<bool> checked{false};
    std::thread check([&] {
        again.forkCheck();
        checked = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.load(); }, 20000));
    check.join();
    QTest::qWait(200);
    EXPECT_FALSE(w2.isVisible());
    ASSERT_TRUE(again.farm().cancelCountdown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w2.isVisible(); }, 5000));
    EXPECT_TRUE(w2.row("flax"));
    w2.hide();

    // A mirror where nothing listens: the automatic check says so in the log box.
    srv.http.stop();
    again.startTicker(now - 1801);
    again.timeTick(now);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logLines().join("\n").contains("error:server can't connect"); }, 30000))
        << logLines().join('\n').toStdString();
    EXPECT_TRUE(answers_->asked.isEmpty());  // no dialog for an automatic check
}

}  // namespace
}  // namespace pw::gui
