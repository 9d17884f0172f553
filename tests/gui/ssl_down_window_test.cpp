/*
 * Drives the CA sync window the way a user does: tests open a number of harvesters, point them at
 * a service on loopback, click a row's button or the buttons for a whole run, then read row texts,
 * the log and the installed files. The fixture writes a CA on the farmer's side and reads it back
 * on the harvester's side, so a passed sync is shown by file content as well as by its text. Syncs
 * run while the test waits, so results are polled with qWaitFor; checks straight after a click
 * cover what the click itself does.
 */
#include "ssl_down_window/ssl_down_window.h"
#include "main_window_fixture.h"
#include "support/ca_service_process.h"
#include "support/http_server.h"
#include "ui_form_ssl_down.h"
#include "update/ca_down.h"
#include "widgets/update_widget.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>

namespace pw::gui {
namespace {

class SslDownWindowTest : public MainWindowTest {
  protected:
    // The farm's CA of `fork` on the farmer machine the service serves.
    void farmCa(const QString& fork, const QByteArray& text) {
        const HarvesterItemPtr item = test::catalogRecord(fork);
        // Only the data path is swapped in a copy of the current context, so the file lands where
        // the fork's own layout puts it under the farmer folder, the one the service gets as
        // --data-dir. writeFile takes names relative to the test home, hence relativeFilePath.
        PathContext farm = PathContext::current();
        farm.dataPath = homePath("farmer");
        writeFile(QDir(homePath())
                      .relativeFilePath(
                          item->GetNetworkPath({"config", "ssl", "ca", "private_ca.crt"}, farm)),
                  text);
    }
    void useService(int port) {
        // The port goes to two places, SetHttpPort and the harvester configuration, and both must
        // agree. A failed ASSERT here ends only this helper, not the test that called it.
        ASSERT_FALSE(SetHttpPort(port));
        updateHarvesterCfg([&](HarvesterCfg& c) { c.HttpPort = port; });
    }
    // The shown forks in display order, each pointed at 127.0.0.1.
    QStringList shown() {
        // The list is a snapshot: names hidden later keep their index in it, which the row tests
        // rely on.
        QStringList names;
        for (const HarvesterItemPtr& item : server_.harvesterList())
            if (item->checked()) {
                item->setIp("127.0.0.1");
                names << item->Name;
            }
        return names;
    }
    TFormSSLDown& sync() {
        TFormSSLDown* w = window_->formSSLDown();
        w->show();
        return *w;
    }
    QString progress(TFormSSLDown& w, const QString& fork) {
        UpdateWidget* r = w.row(fork);
        // A tooltip, when there is one, wins over the bar's own text, so expected strings are
        // compared with the message the user could read in either place.
        return r->DownProgress->toolTip().isEmpty() ? r->DownProgress->text()
                                                    : r->DownProgress->toolTip();
    }
    QByteArray installedCa(const QString& fork) {
        QFile f(server_.controller(fork)->Item->GetSSLPath() + "ca/private_ca.crt");
        // A file that is missing or cannot be opened reads as empty, so the comparison fails with
        // a plain mismatch.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(SslDownWindowTest, RowsFollowTheShownHarvesters) {
    open(6);
    const QStringList names = shown();
    server_.harvesterList()[0]->setIp("10.0.0.5");
    TFormSSLDown& w = sync();
    EXPECT_EQ(w.size(), QSize(576, 246));
    EXPECT_EQ(w.ui->PanelList->height(), 60);
    EXPECT_TRUE(w.windowTitle().endsWith("ca ssl sync")) << w.windowTitle().toStdString();
    EXPECT_EQ(progress(w, names[0]), "IP: 10.0.0.5");
    // Each row names its fork (in its bar), not only by its logo.
    for (const QString& name : names)
        EXPECT_EQ(w.row(name)->ProgressBar->text(), name);
    UpdateWidget* fifth = w.row(names[4]);
    // Rows are laid out three to a line in cells of 192 by 30. Index 4 is the second cell of the
    // second line: x = 192, y = 30. Six rows fill two lines, hence the panel height of 60.
    EXPECT_EQ(fifth->Panel->pos(), QPoint(192, 30));
    EXPECT_EQ(fifth->Download->objectName(), "BtnDown" + names[4]);
    EXPECT_EQ(fifth->Download->text(), "sync");
    // Hiding one moves the others up; the window shrinks to one line... of two.
    server_.controller(names[1])->Item->setChecked(false);
    // The checked state reaches the layout through setWidget(). Five rows still need two lines, so
    // the height stays 246; with three left it drops by one line of 30 to 216.
    w.setWidget();
    EXPECT_FALSE(w.row(names[1])->Panel->isVisibleTo(&w));
    EXPECT_EQ(w.row(names[2])->Panel->pos(), QPoint(192, 0));
    EXPECT_EQ(w.size(), QSize(576, 246));
    server_.controller(names[2])->Item->setChecked(false);
    server_.controller(names[3])->Item->setChecked(false);
    w.setWidget();
    EXPECT_EQ(w.size(), QSize(576, 216));
    // Nothing shown: sync all does nothing and gives the buttons back.
    for (const HarvesterItemPtr& item : server_.harvesterList())
        item->setChecked(false);
    w.setWidget();
    QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
    EXPECT_TRUE(w.ui->BtnOneUpdate->isEnabled());
    EXPECT_TRUE(w.ui->EditHttpPort->isEnabled());
}

TEST_F(SslDownWindowTest, BadPortsAreRefusedAndTheSavedOneKept) {
    open(2);
    shown();
    ASSERT_FALSE(SetHttpPort(8444));
    updateHarvesterCfg([](HarvesterCfg& c) { c.HttpPort = 8444; });
    TFormSSLDown& w = sync();
    EXPECT_EQ(w.ui->EditHttpPort->text(), "8444");
    // One value below the range, one above it, one that is no number and one empty.
    for (const char* typed : {"0", "70000", "abc", ""}) {
        SCOPED_TRACE(typed);
        // Cleared on each turn, so the comparison below also proves that the message came exactly
        // once.
        answers_->asked.clear();
        w.ui->EditHttpPort->setText(typed);
        QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
        EXPECT_EQ(answers_->asked, QStringList({"The port allow is 1 ~ 65535"}));
        EXPECT_EQ(w.ui->EditHttpPort->text(), "8444");
        EXPECT_TRUE(w.ui->BtnOneUpdate->isEnabled());
        EXPECT_TRUE(w.ui->EditHttpPort->isEnabled());
        EXPECT_EQ(harvesterCfg().HttpPort, 8444);
    }
    // A typed port not saved is dropped when the window is shown again.
    w.ui->EditHttpPort->setText("9000");
    w.hide();
    w.show();
    EXPECT_EQ(w.ui->EditHttpPort->text(), "8444");
}

TEST_F(SslDownWindowTest, SyncAllGoesOnPastAFailureAndSavesTheNewPort) {
    open(3);
    const QStringList names = shown();
    // names[1] gets no CA on purpose: its sync fails in the middle of the run, and names[2] shows
    // that the run went on.
    farmCa(names[0], "CA ONE");
    farmCa(names[2], "CA THREE");
    test::CaServiceProcess service;
    ASSERT_TRUE(service.start({"--data-dir", homePath("farmer")}));
    TFormSSLDown& w = sync();
    w.ui->EditHttpPort->setText(QString::number(service.port()));
    QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
    // Checked without waiting: the click itself locks the field and stores the typed port in both
    // places.
    EXPECT_FALSE(w.ui->EditHttpPort->isEnabled());
    EXPECT_EQ(harvesterCfg().HttpPort, service.port());
    EXPECT_EQ(caDown()->Port(), service.port());
    // The button coming back marks the end of the whole run, so the rows can be read from here on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->BtnOneUpdate->isEnabled(); }, 30000));
    EXPECT_TRUE(w.ui->EditHttpPort->isEnabled());
    EXPECT_EQ(progress(w, names[0]), "synced");
    EXPECT_EQ(progress(w, names[1]), "no CA folder for " + names[1] + "\n");
    EXPECT_EQ(progress(w, names[2]), "synced");
    EXPECT_EQ(installedCa(names[0]), "CA ONE");
    EXPECT_EQ(installedCa(names[2]), "CA THREE");
    for (const QString& name : names) {
        EXPECT_EQ(w.row(name)->Download->text(), "sync");
        EXPECT_TRUE(w.row(name)->Download->isEnabled());
        // Stopped harvesters only get their files.
        EXPECT_EQ(server_.controller(name)->State.load(), HarvestsInfo::Stopped);
    }
    const QString log = w.ui->MemoLog->toPlainText();
    EXPECT_EQ(log.count(QString::fromUtf8("：synced")), 2) << log.toStdString();
    // A row's button syncs that row again. The file is read once the sync
    // has ended: a reader meanwhile would hold the file Windows must replace.
    farmCa(names[0], "CA ONE AGAIN");
    QTest::mouseClick(w.row(names[0])->Download, Qt::LeftButton);
    // The row already reads "synced" from the run, so waiting for that text would pass at once.
    // The log is counted instead: three results from the run plus this one make four, and two
    // successes become three.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.ui->MemoLog->toPlainText().count(QString::fromUtf8("：")) == 4; }, 30000))
        << w.ui->MemoLog->toPlainText().toStdString();
    EXPECT_EQ(w.ui->MemoLog->toPlainText().count(QString::fromUtf8("：synced")), 3);
    EXPECT_EQ(installedCa(names[0]), "CA ONE AGAIN");
}

TEST_F(SslDownWindowTest, ARunningHarvesterIsRestartedWithTheNewCa) {
    const QString fork = "flax";
    installFork(fork, {{"challenge_ms", "200"}, {"retry_ms", "200"}});
    // A different CA is in place first, so finding the farm's text later proves that it was
    // replaced.
    writeFile("ssl/" + fork + "/ca/private_ca.crt", "OLD CA");
    farmCa(fork, "FARM CA\n");
    const int farmer = startFarmer();
    test::CaServiceProcess service;
    ASSERT_TRUE(service.start({"--data-dir", homePath("farmer")}));
    useService(service.port());
    open(0);
    const auto c = startFollowed(fork, farmer, false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(farmingSoon(c));
    // Kept to compare with the processes after the sync: a harvester that was never restarted
    // would give the same list.
    const QStringList before = processesUnder(c->Item->GetExePath());

    TFormSSLDown& w = sync();
    QStringList seen;
    QTest::mouseClick(w.row(fork)->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString now = progress(w, fork);
            // Polling sees the same text many times; only changes are kept, which leaves the order
            // of the steps.
            if (seen.isEmpty() || seen.last() != now) seen << now;
            return now == "synced";
        },
        30000))
        << seen.join(" | ").toStdString();
    // indexOf gives -1 for a text never seen. The first check rules that out for stopping, and the
    // second then proves both that starting was seen and that it came later.
    EXPECT_GE(seen.indexOf("stopping..."), 0) << seen.join(" | ").toStdString();
    EXPECT_GT(seen.indexOf("starting..."), seen.indexOf("stopping..."));
    // Runs again, with the farm's CA installed by its start.
    EXPECT_EQ(installedCa(fork), "FARM CA\n");
    // The harvester's own network folder is a second place, apart from the SSL path installedCa()
    // reads; both must hold the new CA.
    QFile installed(c->Item->GetNetworkPath({"config", "ssl", "ca", "private_ca.crt"}));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), "FARM CA\n");
    // Relies on the order of the state values: Started or a later one passes.
    EXPECT_GE(c->State.load(), HarvestsInfo::Started);
    EXPECT_NE(processesUnder(c->Item->GetExePath()), before);
    EXPECT_TRUE(farmingSoon(c));
}

TEST_F(SslDownWindowTest, CancelAllTouchesOnlyTheSyncsOfItsRun) {
    open(2);
    const QStringList names = shown();
    // A service that holds its answer until the test lets it go.
    std::atomic<bool> release{false};
    // Declared after the flag its handler reads on a server thread; locals go in reverse order, so
    // the flag outlives the server.
    test::TestHttpServer slow;
    slow.http.Get("/ssl", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("remove")) return;
        // Announces 1000 bytes but sends two, at offset 0 only. Until release is set it keeps the
        // answer open for as long as the client is connected; after that, returning false breaks
        // it off short.
        res.set_content_provider(1000, "application/zip",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write("PK", 2);
                                     if (!release.load()) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         return sink.is_writable();
                                     }
                                     return false;
                                 });
    });
    slow.start();
    useService(slow.port());
    TFormSSLDown& w = sync();

    // A row's own sync is not part of a run: cancel all leaves it.
    QTest::mouseClick(w.row(names[0])->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.row(names[0])->Download->text() == "CNL"; }, 10000));
    QTest::mouseClick(w.ui->BtnOneCancel, Qt::LeftButton);
    // Gives a wrongly sent cancel time to show; checking at once would pass even if the row were
    // about to stop.
    QTest::qWait(200);
    EXPECT_EQ(w.row(names[0])->Download->text(), "CNL");
    // Its own button cancels it.
    QTest::mouseClick(w.row(names[0])->Download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(w, names[0]) == "canceled"; }, 10000));
    EXPECT_EQ(w.row(names[0])->Download->text(), "sync");

    // A run: cancel all ends its sync and the run.
    QTest::mouseClick(w.ui->BtnOneUpdate, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.row(names[0])->Download->text() == "CNL"; }, 10000));
    QTest::mouseClick(w.ui->BtnOneCancel, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress(w, names[0]) == "canceled"; }, 10000));
    QTest::qWait(200);
    // The second row still has its starting text, so its sync never began.
    EXPECT_EQ(progress(w, names[1]), "IP: 127.0.0.1");  // the run did not go on
    EXPECT_TRUE(w.ui->BtnOneUpdate->isEnabled());
    release = true;
    // No sync may still be talking to the server when the test's locals are destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.syncing(); }, 10000));
}

TEST_F(SslDownWindowTest, TheWindowFitsInBothLanguages) {
    open(9);
    shown();
    for (const char* lang : {kLangEnglish, kLangChinese}) {
        // The language is set before the window is shown, and the window is hidden at the end of
        // each turn, so the next show picks up the new one.
        ChangeLang(lang);
        TFormSSLDown& w = sync();
        for (QPushButton* b : w.findChildren<QPushButton*>())
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 4, b->width())
                << lang << " " << b->objectName().toStdString();
        EXPECT_EQ(w.row(server_.harvesterList()[0]->Name)->Download->text(), IdRes("sync"));
        const QLabel* port = w.ui->LabelHttpPortT;
        EXPECT_LE(port->fontMetrics().horizontalAdvance(port->text()), port->width()) << lang;
        // The label must end before the port field begins, and the cancel button before the right
        // panel; longer words in one language would otherwise overlap.
        EXPECT_LE(port->x() + port->width(), w.ui->EditHttpPort->x());
        EXPECT_LE(w.ui->BtnOneCancel->x() + w.ui->BtnOneCancel->width(), w.ui->PanelRight->x());
        // A long error at 40 percent, put in for the screenshot; no check reads it.
        w.row(server_.harvesterList()[1]->Name)
            ->setProgress("Cannot connect to host 127.0.0.1:88 ssl:default [Connect call failed]",
                          40);
        screenshot(&w, QStringLiteral("ssl-sync-%1").arg(lang));
        w.hide();
    }
}

}  // namespace
}  // namespace pw::gui
