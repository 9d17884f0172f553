#include "client/command.h"
#include "client/fork_client.h"
#include "config_window/config_window.h"
#include "edit_config_window/edit_config_window.h"
#include "forkconfig/fork_config.h"
#include "main_window_fixture.h"
#include "store/harvester_store.h"
#include "ui_form_config.h"
#include "ui_form_edit_config.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QTreeWidget>

namespace pw::gui {
namespace {

class ConfigWindowsTest : public MainWindowTest {
  protected:
    // The settings window, shown (not run modally) so that tests can drive it.
    TFormConfig& settings() {
        TFormConfig* c = window_->formConfig();
        c->show();
        return *c;
    }
    // The configuration window of `fork`, shown, with its client's values read.
    TFormEditConfig& edit(const QString& fork) {
        TFormEditConfig* e = window_->formEditConfig();
        e->harvestsInfo = server_.controller(fork);
        e->show();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !e->busy() && e->ui->BtnSave->isEnabled(); }, 30000));
        return *e;
    }
    static QString setting(const QString& key) {
        QString value;
        Database::instance().exec("SELECT val FROM harvester_config WHERE key = ?", {key},
                                  [&](const SqlRow& row) { value = row.text(0); });
        return value;
    }
    static qint64 storedChecked(const QString& fork) {
        return Database::instance()
            .queryInt("SELECT checked FROM harvester_list WHERE name = ?", {fork})
            .value;
    }
    QByteArray configBytes(const QString& fork) const {
        QFile f(server_.controller(fork)->Item->GetNetworkPath({"config", "config.yaml"}));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Answers the configuration window with `result` once it is up (sets *came).
    static void answerModal(int result, bool* came) {
        QTimer::singleShot(50, [result, came] {
            if (auto* d = dynamic_cast<TFormEditConfig*>(QApplication::activeModalWidget())) {
                *came = true;
                d->done(result);
            }
        });
    }
};

TEST_F(ConfigWindowsTest, PlotDirectoryListIsCheckedLineByLine) {
    QDir(homePath()).mkpath("plots");
    QDir(homePath()).mkpath("my-plots");
    const QString plots = homePath("plots"), mine = homePath("my-plots");
    open(2);
    TFormConfig& c = settings();
    struct Case {
        QString text;
        QStringList saved;    // when it saves
        QString errorNaming;  // when it does not
    };
    const Case cases[] = {
        {"  - " + plots + "\n\n" + mine + "  \n", {plots, mine}, {}},
        {plots + "\n" + plots, {plots, plots}, {}},
        {"  \n-\n", {}, {}},
        {"", {}, {}},
        {plots + "\n" + homePath("gone1") + "\n" + homePath("gone2"), {}, "line 3"},
        {"- " + homePath("my plots"), {}, "line 1"},
    };
    ASSERT_FALSE(SetPlotPath({"/previous"}));
    updateHarvesterCfg([](HarvesterCfg& cfg) { cfg.PlotPath = {"/previous"}; });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text.toStdString());
        answers_->asked.clear();
        c.show();
        c.ui->MemoPath->setPlainText(k.text);
        QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
        if (k.errorNaming.isEmpty()) {
            EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
            EXPECT_EQ(c.result(), QDialog::Accepted);
            EXPECT_FALSE(c.isVisible());
            EXPECT_EQ(harvesterCfg().PlotPath, k.saved);
            EXPECT_EQ(getJsonStringArray(setting("plotPath")), k.saved);
            if (k.saved.isEmpty()) {
                EXPECT_EQ(setting("plotPath"), "[]");
            }
        } else {
            ASSERT_EQ(answers_->asked.size(), 1);
            EXPECT_TRUE(answers_->asked[0].startsWith(" error:"));
            EXPECT_TRUE(answers_->asked[0].contains(k.errorNaming));
            EXPECT_TRUE(c.isVisible());  // the window stays, with every edit
            EXPECT_EQ(c.ui->MemoPath->toPlainText(), k.text);
            EXPECT_TRUE(c.ui->BtnSave->isEnabled());
        }
    }
    // A failed check wrote nothing.
    EXPECT_EQ(harvesterCfg().PlotPath, QStringList());

    // A long path is shown whole (wrapped in the box), and is still one line.
    const QString longPath = homePath("plots/a-rather-long-folder-name/of-a-disk/mounted-deep");
    c.ui->MemoPath->setPlainText(longPath);
    QTest::qWait(20);
    EXPECT_GT(c.ui->MemoPath->document()->firstBlock().layout()->lineCount(), 1);
    EXPECT_EQ(c.ui->MemoPath->document()->blockCount(), 1);
}

// "Start with Windows" (at log-in elsewhere) is the system's own entry for
// this program: off by default, switched by Save, read back when shown, and
// a refused change is said and keeps the dialog open.
TEST_F(ConfigWindowsTest, StartAtLoginIsTheSystemsEntryForThisProgram) {
    const QString program = QCoreApplication::applicationFilePath();
#ifndef Q_OS_WIN
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", homePath("xdg").toUtf8());
#endif
    ASSERT_FALSE(platform::setStartAtLogin(program, false));
    open(1);
    TFormConfig& c = settings();
    QCheckBox* box = c.startAtLoginBox();
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->isVisibleTo(&c));
    EXPECT_GE(box->width(), box->sizeHint().width());
    box->setChecked(true);
    QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
    EXPECT_EQ(c.result(), QDialog::Accepted);
    EXPECT_TRUE(platform::startsAtLogin(program));
    EXPECT_FALSE(platform::startsAtLogin(program + "-elsewhere"));
#ifndef Q_OS_WIN
    QFile entry(homePath("xdg/autostart/plotwarden.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains("\nExec=\"" + program + "\"\n"));
#endif
    c.show();
    EXPECT_TRUE(box->isChecked());
    box->setChecked(false);
    QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
    EXPECT_FALSE(platform::startsAtLogin(program));
#ifndef Q_OS_WIN
    // A folder that cannot be made: the error in the user's words, nothing saved.
    writeFile("blocked", "a file where the folder would be");
    qputenv("XDG_CONFIG_HOME", homePath("blocked").toUtf8());
    c.show();
    box->setChecked(true);
    answers_->asked.clear();
    QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
    ASSERT_EQ(answers_->asked.size(), 1);
    EXPECT_TRUE(answers_->asked[0].contains("The start at log-in could not be changed: "))
        << answers_->asked[0].toStdString();
    EXPECT_TRUE(c.isVisible());
    c.hide();
    if (oldConfig.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
#endif
}

TEST_F(ConfigWindowsTest, ShownFlagsAreWrittenOnlyWhenChangedAndRunningOnesStayShown) {
    TFormMain& w = open(3);
    const HarvesterList list = server_.harvesterList();
    const QString first = list[0]->Name, second = list[1]->Name, third = list[2]->Name;
    // Marks the stored row apart from memory: an unchanged save must not touch it.
    Database::instance().exec("UPDATE harvester_list SET checked = 0 WHERE name = ?", {first});
    TFormConfig& c = settings();
    QTreeWidget* rows = c.ui->LVHarvests;
    ASSERT_EQ(rows->topLevelItemCount(), list.Len());
    EXPECT_EQ(rows->topLevelItem(0)->text(2), first);
    QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
    EXPECT_EQ(c.result(), QDialog::Accepted);
    EXPECT_EQ(storedChecked(first), 0);

    // Untick the second and the third; the third runs and stays shown.
    server_.controller(third)->State = HarvestsInfo::Started;
    c.show();
    rows->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    rows->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
    answers_->asked.clear();
    QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
    server_.controller(third)->State = HarvestsInfo::Stopped;
    // Said, not kept silently.
    EXPECT_EQ(answers_->asked,
              QStringList({third + " still running, so it stays shown: stop it first to hide it"}));
    EXPECT_EQ(storedChecked(first), 1);
    EXPECT_EQ(storedChecked(second), 0);
    EXPECT_FALSE(list[1]->checked());
    EXPECT_TRUE(list[2]->checked());

    // Through the toolbar button: after OK the main window lays its tiles out again.
    c.hide();
    bool driven = false;
    QTimer::singleShot(50, [&] {
        auto* modal = dynamic_cast<TFormConfig*>(QApplication::activeModalWidget());
        if (!modal) return;
        driven = true;
        modal->ui->LVHarvests->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
        QTest::mouseClick(modal->ui->BtnSave, Qt::LeftButton);
    });
    QTest::mouseClick(w.ui->BtnSet, Qt::LeftButton);  // returns when the window closes
    ASSERT_TRUE(driven);
    EXPECT_FALSE(list[2]->checked());
    EXPECT_TRUE(w.widget(second)->Panel->isHidden());
    EXPECT_TRUE(w.widget(third)->Panel->isHidden());
    EXPECT_FALSE(w.widget(first)->Panel->isHidden());
}

TEST_F(ConfigWindowsTest, SelectAllInverseAndClicksOnTheList) {
    open(2);
    TFormConfig& c = settings();
    QTreeWidget* rows = c.ui->LVHarvests;
    QTest::mouseClick(c.ui->BtnCheckAll, Qt::LeftButton);
    for (int i = 0; i < rows->topLevelItemCount(); ++i)
        ASSERT_EQ(rows->topLevelItem(i)->checkState(0), Qt::Checked);
    // Inverse goes by the records' flags, not by the boxes shown.
    QTest::mouseClick(c.ui->BtnUnCheckAll, Qt::LeftButton);
    const HarvesterList list = server_.harvesterList();
    int shown = 0;
    for (int i = 0; i < rows->topLevelItemCount(); ++i) {
        shown += list[i]->checked() ? 1 : 0;
        ASSERT_EQ(rows->topLevelItem(i)->checkState(0),
                  list[i]->checked() ? Qt::Unchecked : Qt::Checked);
    }
    EXPECT_EQ(shown, 2);

    const QRect second = rows->visualItemRect(rows->topLevelItem(1));
    const Qt::CheckState was = rows->topLevelItem(1)->checkState(0);
    const Qt::CheckState other = was == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    // A left click on the row beyond the check box column toggles it (its
    // release does not toggle it back).
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, QPoint(120, second.center().y()));
    EXPECT_EQ(rows->topLevelItem(1)->checkState(0), other);
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, QPoint(120, second.center().y()));
    EXPECT_EQ(rows->topLevelItem(1)->checkState(0), was);

    // A right click in the check box column opens nothing; beyond it the
    // harvester's configuration window opens for that row.
    bool came = false;
    answerModal(QDialog::Rejected, &came);
    QTest::mouseClick(rows->viewport(), Qt::RightButton, {}, QPoint(10, second.center().y()));
    QTest::qWait(150);
    EXPECT_FALSE(came);
    answerModal(QDialog::Rejected, &came);
    QTest::mouseClick(rows->viewport(), Qt::RightButton, {}, QPoint(200, second.center().y()));
    EXPECT_TRUE(came);
    EXPECT_EQ(window_->formEditConfig()->harvestsInfo->Item->Name,
              server_.harvesterList()[1]->Name);
    // The box went into the record before the configuration window opened.
    EXPECT_EQ(server_.harvesterList()[1]->checked(), was == Qt::Checked);
}

TEST_F(ConfigWindowsTest, DataDirectoryPickerAndCheckButton) {
    open(1);
    TFormConfig& c = settings();
    QString title;
    c.pickDirectory = [&](const QString& t, const QString&) {
        title = t;
        return QStringLiteral("/srv/forks");
    };
    QTest::mouseClick(c.ui->EditDataPath, Qt::LeftButton);
    EXPECT_EQ(title, "select data directory");
    EXPECT_EQ(c.ui->EditDataPath->text(), "/srv/forks");
    EXPECT_NE(harvesterCfg().DataPath, "/srv/forks");  // nothing saved before Save

    // Without an update server the check says so; offered versions ask first.
    QTest::mouseClick(c.ui->BtnCheckUpdate, Qt::LeftButton);
    EXPECT_FALSE(c.ui->BtnCheckUpdate->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->BtnCheckUpdate->isEnabled(); }));
    EXPECT_EQ(answers_->asked, QStringList({" error:No update server is configured"}));
    bool started = false;
    c.needUpdate = [] { return Result<QString>{"v4.0.11", {}}; };
    c.goUpdate = [&] { started = true; };
    answers_->yes = false;
    QTest::mouseClick(c.ui->BtnCheckUpdate, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->BtnCheckUpdate->isEnabled(); }));
    EXPECT_EQ(answers_->asked.last(),
              "A new version has been obtained: v4.0.11, do you want to update?");
    EXPECT_FALSE(started);
    answers_->yes = true;
    QTest::mouseClick(c.ui->BtnCheckUpdate, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->BtnCheckUpdate->isEnabled(); }));
    EXPECT_TRUE(started);
    c.needUpdate = [] { return Result<QString>{}; };
    QTest::mouseClick(c.ui->BtnCheckUpdate, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->BtnCheckUpdate->isEnabled(); }));
    EXPECT_EQ(answers_->asked.last(), "Already the latest version");

    // An empty or relative directory would put every fork's root below the
    // working folder: refused, nothing stored, the window stays.
    for (const QString& bad : {QString(), QStringLiteral("  "), QStringLiteral("forks/data")}) {
        c.ui->EditDataPath->setText(bad);
        QTest::mouseClick(c.ui->BtnSave, Qt::LeftButton);
        EXPECT_TRUE(answers_->asked.last().startsWith(
            " error:The data directory must be a full path, for example "))
            << answers_->asked.last().toStdString();
        EXPECT_TRUE(c.isVisible());
        EXPECT_NE(harvesterCfg().DataPath, bad);
    }
    c.ui->EditDataPath->setText("/srv/forks");

    // Save takes the directory and both switches; Enter is Save (never the
    // program update's Check).
    c.ui->CBAutoRun->setChecked(true);
    answers_->asked.clear();
    EXPECT_TRUE(c.ui->BtnSave->isDefault());
    QTest::keyClick(&c, Qt::Key_Return);
    EXPECT_EQ(c.result(), QDialog::Accepted);
    EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
    EXPECT_EQ(harvesterCfg().DataPath, "/srv/forks");
    EXPECT_EQ(setting("dataPath"), "/srv/forks");
    EXPECT_EQ(setting("autoRun"), "1");
}

TEST_F(ConfigWindowsTest, ReadChiaPlotPathFillsTheListWithoutSaving) {
    QDir(homePath()).mkpath("farm/a");
    installFork("chia");
    open(1);
    // The client's own list, as "plots show" prints it.
    const auto chia = server_.controller("chia");
    ASSERT_FALSE(chia->CheckCmdInit());
    ASSERT_FALSE(
        runStatus(CommandExecEnv(*chia->Item, {"plots", "add", "-d", homePath("farm/a")})));
    TFormConfig& c = settings();
    c.ui->MemoPath->setPlainText("typed");
    QTest::mouseClick(c.ui->BtnReadPlotPath, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ui->BtnReadPlotPath->isEnabled(); }, 30000));
    EXPECT_EQ(c.ui->MemoPath->toPlainText(), homePath("farm/a"));
    EXPECT_EQ(answers_->asked, QStringList({" success"}));
    EXPECT_EQ(harvesterCfg().PlotPath, QStringList());
}

TEST_F(ConfigWindowsTest, LanguageSwitchRetranslatesBothWindowsAndIsStored) {
    TFormMain& w = open(2);
    TFormConfig& c = settings();
    EXPECT_EQ(c.windowTitle(), "Configuration Setting");
    QFile::remove("config/lang");
    auto choose = [&](const QString& description) {
        const int i = c.ui->CBLang->findText(description);
        ASSERT_GE(i, 0);
        c.ui->CBLang->setCurrentIndex(i);
        Q_EMIT c.ui->CBLang->activated(i);
    };
    choose("English");  // the language in use: nothing happens
    EXPECT_FALSE(QFile::exists("config/lang"));
    choose("简体中文");
    EXPECT_EQ(currentLanguage(), kLangChinese);
    EXPECT_EQ(c.windowTitle(), "配置设置");
    EXPECT_EQ(c.ui->LVHarvests->headerItem()->text(4), "端口");
    EXPECT_EQ(w.ui->BtnSet->text(), "设置");
    EXPECT_EQ(w.widget(server_.harvesterList()[0]->Name)->Start->text(), "启动");
    QFile f("config/lang");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "zh-CN");
    EXPECT_TRUE(c.ui->CBLang->isEnabled());
    // The configuration window opened later speaks the new language too.
    TFormEditConfig& e = edit(server_.harvesterList()[0]->Name);
    EXPECT_EQ(e.ui->LabelIP->text(), "农场IP：");
    EXPECT_TRUE(e.windowTitle().startsWith("编辑 "));
}

// Windows that go away while an address box has the focus: hiding them moves
// the focus out of the box, which must not run its handler on a half-destroyed
// window (the configuration window's box and every tile's).
TEST_F(ConfigWindowsTest, WindowsClosedWithTheFocusInAnAddressBoxGoQuietly) {
    TFormMain& w = open(2);
    TFormEditConfig& e = edit(server_.harvesterList()[0]->Name);
    QApplication::setActiveWindow(&e);
    e.ui->EditIP->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.ui->EditIP->hasFocus(); }, 5000));
    e.ui->EditIP->setText("10.0.0");  // would be refused with a dialog if handled
    e.hide();
    EXPECT_TRUE(answers_->asked.isEmpty());

    HarvesterWidget* tile = w.widget(server_.harvesterList()[0]->Name);
    QApplication::setActiveWindow(&w);
    tile->EditIP->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile->EditIP->hasFocus(); }, 5000));
    e.show();
    QApplication::setActiveWindow(&e);
    e.ui->EditIP->setFocus(Qt::OtherFocusReason);
    window_.reset();  // main window and its configuration window, both with focus in a box
    EXPECT_TRUE(answers_->asked.isEmpty());
}

TEST_F(ConfigWindowsTest, FarmerAddressPortAndOrderReachTheRecordAtOnce) {
    open(2);
    const HarvesterItemPtr item = server_.harvesterList()[0];
    TFormEditConfig& e = edit(item->Name);
    EXPECT_EQ(e.windowTitle(), " edit " + item->Name + " configuration");
    EXPECT_FALSE(item->update());  // filling the boxes is no edit

    // The port is taken when confirmed (leaving the box, Save, or Enter, which
    // saves), never digit by digit: 65536 typed leaves no 6553 behind and asks
    // nothing mid-typing.
    const qint64 port0 = item->port();
    e.ui->EditPort->setFocus();
    e.ui->EditPort->selectAll();
    QTest::keyClicks(e.ui->EditPort, "65536");
    EXPECT_EQ(item->port(), port0);
    EXPECT_TRUE(answers_->asked.isEmpty());
    QTest::keyClick(e.ui->EditPort, Qt::Key_Return);
    EXPECT_EQ(answers_->asked, QStringList({"The port allow is 1 ~ 65535"}));
    EXPECT_EQ(item->port(), port0);
    EXPECT_EQ(e.ui->EditPort->text(), QString::number(port0));
    EXPECT_FALSE(item->update());
    EXPECT_TRUE(e.isVisible());
    e.ui->EditPort->selectAll();
    QTest::keyClicks(e.ui->EditPort, "6885");
    EXPECT_TRUE(e.OnEditPortExit());
    EXPECT_EQ(item->port(), 6885);
    EXPECT_TRUE(item->update());
    // An emptied box: the range box, the port kept, the address box untouched.
    e.ui->EditIP->setText("10.0.0.9");
    e.ui->EditPort->clear();
    EXPECT_FALSE(e.OnEditPortExit());
    EXPECT_EQ(answers_->asked.last(), "The port allow is 1 ~ 65535");
    EXPECT_EQ(item->port(), 6885);
    EXPECT_EQ(e.ui->EditIP->text(), "10.0.0.9");
    // Save with a refused port writes nothing and keeps the window open.
    e.ui->EditPort->setText("70000");
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    EXPECT_EQ(item->port(), 6885);
    EXPECT_TRUE(e.isVisible());
    EXPECT_NE(Database::instance()
                  .queryInt("SELECT port FROM harvester_list WHERE name = ?", {item->Name})
                  .value,
              6885);
    e.ui->EditPort->setText("8447");

    // Address: a bad one is refused and the box shows the address in use; an
    // empty one is taken as no address.
    const QString before = item->ip();
    e.ui->EditIP->setText("10.0.0");
    EXPECT_FALSE(e.OnEditIPExit());
    EXPECT_EQ(answers_->asked.last(), "ip address is incorrect");
    EXPECT_EQ(item->ip(), before);
    EXPECT_EQ(e.ui->EditIP->text(), before);
    e.ui->EditIP->setText("");
    e.OnEditIPExit();
    EXPECT_EQ(item->ip(), "");
    e.ui->EditIP->setText("fd00::7");
    e.OnEditIPExit();
    EXPECT_EQ(item->ip(), "fd00::7");
    // Leaving the box again unchanged keeps the record marked for saving.
    e.OnEditIPExit();
    EXPECT_TRUE(item->update());

    e.ui->EditSort->setText("99");
    EXPECT_EQ(item->sort(), 99);
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    EXPECT_EQ(e.result(), QDialog::Accepted);
    Database& db = Database::instance();
    QString ip;
    qint64 port = 0, sort = 0;
    db.exec("SELECT ip, port, sort FROM harvester_list WHERE name = ?", {item->Name},
            [&](const SqlRow& r) {
                ip = r.text(0);
                port = r.integer(1);
                sort = r.integer(2);
            });
    EXPECT_EQ(ip, "fd00::7");
    EXPECT_EQ(port, 8447);
    EXPECT_EQ(sort, 99);
    // The tile shows the address; the list is in the new order.
    EXPECT_EQ(window_->widget(item->Name)->EditIP->text(), "fd00::7");
    EXPECT_NE(server_.harvesterList()[0]->Name, item->Name);
}

// The client's file holds the local farmer service's port (farmer.port);
// reading it must never move the harvester off its own farmer, and a changed
// farmer reaches the client before the restart that is offered for it.
TEST_F(ConfigWindowsTest, TheRecordsFarmerIsTheUsersAndAChangeReachesTheClient) {
    installFork("flax");
    open(1);
    const HarvesterItemPtr flax = server_.controller("flax")->Item;
    const int farmerA = startFarmer();
    const auto c = startFollowed("flax", farmerA, true);
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitFor([&] { return c->State.load() > HarvestsInfo::Stopped; }));
    auto [tree, err] = GetForkConfig(flax->GetNetworkPath({"config", "config.yaml"}));
    ASSERT_FALSE(err);
    ASSERT_NE(tree.getInt("farmer.port"), farmerA);
    EXPECT_EQ(farmerPeer(tree).port, farmerA);

    // Opened, the order changed and saved: the farmer stays.
    TFormEditConfig& e = edit("flax");
    EXPECT_EQ(flax->port(), farmerA);
    EXPECT_EQ(e.ui->EditPort->text(), QString::number(farmerA));
    e.ui->EditSort->setText("5");
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
    EXPECT_EQ(flax->port(), farmerA);
    EXPECT_EQ(
        Database::instance().queryInt("SELECT port FROM harvester_list WHERE name = 'flax'").value,
        farmerA);
    // Closed with Esc after a look: still the same farmer in memory.
    edit("flax").reject();
    EXPECT_EQ(flax->port(), farmerA);

    // A new farmer port, saved with "restart": the client is pointed at it.
    stopFarmer();
    const int farmerB = startFarmer();
    TFormEditConfig& again = edit("flax");
    again.ui->EditPort->setText(QString::number(farmerB));
    QTest::mouseClick(again.ui->BtnSave, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again.isVisible(); }, 60000));
    ASSERT_GE(answers_->asked.size(), 2);
    EXPECT_EQ(answers_->asked[0], IdRes("FormEditConfig.restartHarvester"));
    EXPECT_EQ(answers_->asked[1], "restart success") << answers_->asked.join("|").toStdString();
    auto [after, afterErr] = GetForkConfig(flax->GetNetworkPath({"config", "config.yaml"}));
    ASSERT_FALSE(afterErr);
    EXPECT_EQ(farmerPeer(after).port, farmerB);
    EXPECT_EQ(farmerPeer(after).host, "127.0.0.1");
}

TEST_F(ConfigWindowsTest, AConfigFileThatIsNotYamlIsNamedWithWhereItBroke) {
    const HarvesterItemPtr chia = installFork("chia");
    open(1);
    ASSERT_FALSE(server_.controller("chia")->CheckCmdInit());
    const QString file = chia->GetNetworkPath({"config", "config.yaml"});
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("harvester:\n  farmer_peers: [broken\n");
    f.close();
    TFormEditConfig& e = edit("chia");
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    ASSERT_EQ(answers_->asked.size(), 1);
    EXPECT_TRUE(answers_->asked[0].startsWith(" error:" + file))
        << answers_->asked[0].toStdString();
    EXPECT_TRUE(answers_->asked[0].contains("line ")) << answers_->asked[0].toStdString();
    EXPECT_TRUE(e.isVisible());
}

TEST_F(ConfigWindowsTest, ShowToggleOwnPlotListAndAHiddenHarvesterHasNoTile) {
    QDir(homePath()).mkpath("own");
    open(1);
    const HarvesterItemPtr hidden = server_.harvesterList()[2];
    ASSERT_FALSE(hidden->checked());
    server_.controller(hidden->Name)->State = HarvestsInfo::Started;
    TFormEditConfig& e = edit(hidden->Name);
    EXPECT_FALSE(e.ui->TBChecked->isEnabled());  // a running harvester's flag stays
    server_.controller(hidden->Name)->State = HarvestsInfo::Stopped;
    e.OnFormShow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.ui->BtnSave->isEnabled(); }));
    EXPECT_TRUE(e.ui->TBChecked->isEnabled());
    EXPECT_EQ(e.ui->TBChecked->text(), "hide");

    // Own directories, a shared-list switch, read from the shared list.
    ASSERT_FALSE(SetPlotPath({"/shared"}));
    updateHarvesterCfg([](HarvesterCfg& cfg) { cfg.PlotPath = {"/shared"}; });
    QTest::mouseClick(e.ui->BtnReadPlotPath, Qt::LeftButton);
    EXPECT_EQ(e.ui->MemoPath->toPlainText(), "/shared");
    e.ui->MemoPath->setPlainText("- " + homePath("own") + "\n  ");
    e.ui->CBPlotsPath->setChecked(false);
    e.ui->EditIP->setText("10.2.2.2");
    e.OnEditIPExit();
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
    EXPECT_EQ(hidden->extJson().PlotPath, QStringList({homePath("own")}));
    EXPECT_FALSE(hidden->extJson().PlotPathUse);
    QString ext;
    Database::instance().exec("SELECT ext FROM harvester_list WHERE name = ?", {hidden->Name},
                              [&](const SqlRow& r) { ext = r.text(0); });
    EXPECT_EQ(ExtJson::parse(ext), hidden->extJson());
    EXPECT_EQ(window_->widget(hidden->Name), nullptr);  // no tile was made or changed

    // The toggle writes the record at once (the settings window stores it).
    e.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.ui->BtnSave->isEnabled(); }));
    QTest::mouseClick(e.ui->TBChecked, Qt::LeftButton);
    EXPECT_EQ(e.ui->TBChecked->text(), "show");
    EXPECT_TRUE(hidden->checked());
}

TEST_F(ConfigWindowsTest, DecompressorSettingsAreBoundByTheProcessors) {
    const QString fork = "flax";
    installFork(fork);
    open(1);
    TFormEditConfig::setProcessorCount(16);
    TFormEditConfig& e = edit(fork);
    EXPECT_EQ(e.ui->EditParallelDecompressorCount->text(), "0");
    EXPECT_EQ(e.ui->EditDecompressorThreadCount->text(), "0");
    EXPECT_FALSE(e.ui->CBUseGPUHarvesting->isChecked());
    const QByteArray original = configBytes(fork);

    e.ui->EditParallelDecompressorCount->setText("4");
    e.ui->EditDecompressorThreadCount->setText("8");
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    ASSERT_EQ(answers_->asked.size(), 1);
    EXPECT_EQ(answers_->asked[0],
              " error:Decompressors times threads may not exceed the number of processors");
    EXPECT_EQ(e.ui->EditParallelDecompressorCount->text(), "0");  // the file's values again
    EXPECT_EQ(e.ui->EditDecompressorThreadCount->text(), "0");
    EXPECT_TRUE(e.isVisible());
    EXPECT_EQ(configBytes(fork), original);

    // 2 × 8 fits; a stopped harvester is not restarted (no question).
    e.ui->EditParallelDecompressorCount->setText("2");
    e.ui->EditDecompressorThreadCount->setText("8");
    e.ui->CBUseGPUHarvesting->setChecked(true);
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    EXPECT_EQ(answers_->asked.size(), 1) << answers_->asked.join("|").toStdString();
    EXPECT_EQ(e.result(), QDialog::Accepted);
    auto [tree, err] =
        GetForkConfig(server_.controller(fork)->Item->GetNetworkPath({"config", "config.yaml"}));
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_EQ(tree.getInt("harvester.parallel_decompressor_count"), 2);
    EXPECT_EQ(tree.getInt("harvester.decompressor_thread_count"), 8);
    EXPECT_TRUE(tree.getBool("harvester.use_gpu_harvesting"));
    TFormEditConfig::setProcessorCount(0);
}

TEST_F(ConfigWindowsTest, AConfigWithoutDecompressorKeysIsLeftAlone) {
    const QString fork = "flax";
    installFork(fork);
    open(1);
    const auto c = server_.controller(fork);
    ASSERT_FALSE(c->CheckCmdInit());
    const QString path = c->Item->GetNetworkPath({"config", "config.yaml"});
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    f.close();
    // (A client on Windows writes its lines with CR LF.)
    for (const char* key : {"parallel_decompressor_count: 0", "decompressor_thread_count: 0",
                            "use_gpu_harvesting: False"})
        text.replace(QByteArray("  ") + key + "\r\n", "")
            .replace(QByteArray("  ") + key + "\n", "");
    writeFile(QDir(homePath()).relativeFilePath(path), text);
    // Even a running one (which its start pointed at its farmer) is not asked about.
    c->Item->setIp("127.0.0.1");
    ASSERT_FALSE(ConfigureFarmer(*c->Item));
    c->State = HarvestsInfo::Started;
    TFormEditConfig& e = edit(fork);
    EXPECT_EQ(e.ui->EditParallelDecompressorCount->text(), "");
    e.ui->EditDecompressorThreadCount->setText("3");
    QTest::mouseClick(e.ui->BtnSave, Qt::LeftButton);
    c->State = HarvestsInfo::Stopped;
    EXPECT_TRUE(answers_->asked.isEmpty()) << answers_->asked.join("|").toStdString();
    EXPECT_EQ(e.result(), QDialog::Accepted);
    auto [after, err] = GetForkConfig(path);
    ASSERT_FALSE(err);
    EXPECT_FALSE(after.exists("harvester.decompressor_thread_count"));
}

// From the tile's set button to a restarted client: the record and the
// client's file take the new values, and the running harvester restarts.
TEST_F(ConfigWindowsTest, ARunningHarvesterIsReconfiguredAndRestartedFromItsTile) {
    const QString fork = "flax";
    installFork(fork, {{"challenge_ms", "200"}, {"retry_ms", "200"}});
    writeFile("ssl/" + fork + "/ca/private_ca.crt", "CA");
    const int farmer = startFarmer();
    TFormMain& w = open(1);
    const auto c = startFollowed(fork, farmer, true);
    ASSERT_TRUE(c);
    ASSERT_NE(w.widget(fork), nullptr);
    ASSERT_TRUE(farmingSoon(c));
    const QStringList before = processesUnder(c->Item->GetExePath());
    ASSERT_FALSE(before.isEmpty());
    TFormEditConfig::setProcessorCount(8);
    // The farm moves to another farmer.
    stopFarmer();
    const int farmer2 = startFarmer();
    ASSERT_NE(farmer2, farmer);

    bool driven = false;
    QTimer::singleShot(50, [&] {
        auto* e = dynamic_cast<TFormEditConfig*>(QApplication::activeModalWidget());
        if (!e) return;
        driven = true;
        if (!QTest::qWaitFor([&] { return e->ui->BtnSave->isEnabled(); }, 30000)) return;
        // Another farmer: the client is pointed at it before the restart.
        e->ui->EditPort->setText(QString::number(farmer2));
        e->OnEditPortExit();
        e->ui->EditParallelDecompressorCount->setText("2");
        e->ui->EditDecompressorThreadCount->setText("4");
        QTest::mouseClick(e->ui->BtnSave, Qt::LeftButton);
    });
    QTest::mouseClick(w.widget(fork)->Set, Qt::LeftButton);  // returns when the window closes
    TFormEditConfig::setProcessorCount(0);
    ASSERT_TRUE(driven);
    EXPECT_EQ(window_->formEditConfig()->result(), QDialog::Accepted);
    EXPECT_EQ(answers_->asked,
              QStringList({"The configuration is saved. Restart the harvester now to apply it?",
                           "restart success"}));

    // The new values: the record and its row; the client's file.
    EXPECT_EQ(Database::instance()
                  .queryInt("SELECT port FROM harvester_list WHERE name = ?", {fork})
                  .value,
              farmer2);
    auto [tree, err] = GetForkConfig(c->Item->GetNetworkPath({"config", "config.yaml"}));
    ASSERT_FALSE(err);
    EXPECT_EQ(farmerPeer(tree).port, farmer2);
    EXPECT_EQ(tree.getInt("harvester.parallel_decompressor_count"), 2);
    EXPECT_EQ(tree.getInt("harvester.decompressor_thread_count"), 4);
    // The harvester process was replaced and farms on, followed as before.
    const QStringList after = processesUnder(c->Item->GetExePath());
    EXPECT_FALSE(after.isEmpty());
    EXPECT_NE(after, before);
    const qint64 count = HarvesterTotalOne(fork).HarvestsCount;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return HarvesterTotalOne(fork).HarvestsCount > count; }, 15000));
    EXPECT_GT(c->State.load(), HarvestsInfo::Stopped);
}

// Texts that do not fit the component that shows them, by component name.
QStringList textFaults(QWidget* window) {
    QStringList faults;
    for (QLabel* l : window->findChildren<QLabel*>())
        if (l->fontMetrics().horizontalAdvance(l->text()) > l->contentsRect().width())
            faults << l->objectName();
    for (QCheckBox* b : window->findChildren<QCheckBox*>())
        if (b->sizeHint().width() > b->width()) faults << b->objectName();
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->fontMetrics().horizontalAdvance(b->text()) + 6 > b->width())
            faults << b->objectName();
    // A group's title ends before the controls in its caption row.
    for (QGroupBox* g : window->findChildren<QGroupBox*>()) {
        int firstInRow = g->width();
        for (QWidget* c : g->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (c->y() < 5) firstInRow = std::min(firstInRow, c->x());
        if (g->fontMetrics().horizontalAdvance(g->title()) + 12 > firstInRow)
            faults << g->objectName();
    }
    return faults;
}

TEST_F(ConfigWindowsTest, BothWindowsFitInBothLanguagesWithEveryFork) {
    installFork("flax");
    open(76);
    for (const char* lang : {kLangEnglish, kLangChinese}) {
        SCOPED_TRACE(lang);
        ChangeLang(lang);
        window_->ChangeLang();
        TFormConfig& c = settings();
        EXPECT_EQ(c.size(), QSize(563, 515));
        EXPECT_EQ(c.ui->LVHarvests->topLevelItemCount(), 76);
        EXPECT_EQ(textFaults(&c), QStringList());
        QTreeWidget* rows = c.ui->LVHarvests;
        for (int i = 0; i < rows->columnCount(); ++i)
            EXPECT_LE(rows->fontMetrics().horizontalAdvance(rows->headerItem()->text(i)) + 8,
                      rows->columnWidth(i))
                << i;
        screenshot(&c, QStringLiteral("settings-%1").arg(lang));
        c.hide();
        TFormEditConfig& e = edit("flax");
        EXPECT_EQ(e.size(), QSize(500, 462));
        EXPECT_EQ(textFaults(&e), QStringList());
        screenshot(&e, QStringLiteral("harvester-config-%1").arg(lang));
        e.hide();
    }
}

}  // namespace
}  // namespace pw::gui
