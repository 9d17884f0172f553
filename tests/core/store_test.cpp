/*
 * Checks settings, fork list, totals and error log against a real SQLite file in a temporary home.
 * A test usually calls a store function, then looks at the result twice: as raw rows through SQL
 * and as the structs the program uses. The database is one shared instance, so Init must open it
 * before a query, and it has to be closed before a test touches the file itself. Settings also
 * live in memory, and a changed row shows there only after InitHarvesterCfg has read it again. An
 * Error counts as true when something failed, hence the many ASSERT_FALSE calls around plain work.
 */
#include "catalog/fork_catalog.h"
#include "common/log_line.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/error_log.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"
#include "support/temp_home.h"
#include "support/test_platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <sqlite3.h>

#include <QElapsedTimer>

#include <iostream>

#include <csignal>
#ifdef __linux__
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

namespace pw {
namespace {

// Fixture with the store already open. Settings are not loaded yet: a test that needs them calls
// InitHarvesterCfg itself.
class StoreTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Totals remembered in the process would outlive the previous test's home, so they are
        // dropped before the new file is opened.
        resetHarvesterTotalCache();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a store
        // that did not open.
        ASSERT_FALSE(Init()) << "open the database";
    }

    static Database& db() { return Database::instance(); }

    // Reads the stored text directly, past the in-memory settings. A missing key and an empty
    // value both come back as an empty string.
    static QString configValue(const QString& key) {
        QString v;
        EXPECT_FALSE(db().exec("SELECT `val` FROM `harvester_config` WHERE `key` = ?", {key},
                               [&](const SqlRow& r) { v = r.text(0); }));
        return v;
    }
    // Writes past the setters, so a test can store text they would not produce. It is a plain
    // UPDATE: a key with no row changes nothing and gives no error. The ASSERT leaves only this
    // helper, not the calling test.
    static void setConfigValue(const QString& key, const QString& val) {
        ASSERT_FALSE(
            db().exec("UPDATE `harvester_config` SET `val` = ? WHERE `key` = ?", {val, key}));
    }
    // Returns the single integer a query yields, so it also reads a column such as port or sort.
    // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    static qint64 count(const QString& sql, std::initializer_list<SqlValue> params = {}) {
        auto [n, err] = db().queryInt(sql, params);
        EXPECT_FALSE(err) << err.text().toStdString();
        return n;
    }
};

TEST_F(StoreTest, FirstRunCreatesSchemaAndDefaultSettings) {
    EXPECT_TRUE(QFileInfo(homePath("config/harvester.db")).isFile());
    // It holds the archive password: the user's only, journal files included.
    ASSERT_FALSE(db().exec("UPDATE harvester_config SET val = val"));
    // The helper gives a reason when ownership cannot be checked here, and an empty string when it
    // can. The reason is printed instead of failing the test.
    if (const QString why = test::ownerOnlyUncheckable(); !why.isEmpty()) {
        std::cout << "who may read the store is not checked here: " << why.toStdString() << "\n";
    } else {
        EXPECT_TRUE(test::ownerOnly(homePath("config")));
        // A journal file may be absent at this moment, so a missing one is skipped; the database
        // file was already required above.
        for (const char* f : {"config/harvester.db", "config/harvester.db-wal"})
            if (QFileInfo::exists(homePath(f))) {
                EXPECT_TRUE(test::ownerOnly(homePath(f))) << f;
            }
    }
    for (const char* name : {"harvester_config", "harvester_list", "harvester_total"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                        {QString(name)}),
                  1)
            << name;
    for (const char* name :
         {"ux-harvester_config.key", "ux-harvester_list.name", "ux-harvester_total.name"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?",
                        {QString(name)}),
                  1)
            << name;

    ASSERT_FALSE(InitHarvesterCfg());
    // One row for each of the six keys read below. A new setting changes this number here, after
    // the reopen, and in the setters test.
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_config"), 6);
    EXPECT_EQ(configValue("plotPath"), "[]");
    EXPECT_EQ(configValue("layout"), "4X10");
    EXPECT_EQ(configValue("dataPath"), platform::defaultDataDirectory());
    EXPECT_EQ(configValue("httpPort"), "88");
    EXPECT_EQ(configValue("autoUpdate"), "0");
    EXPECT_EQ(configValue("autoRun"), "0");

    // The same six values again, now converted: "88" becomes a number, "0" becomes false and "[]"
    // an empty list.
    const HarvesterCfg cfg = harvesterCfg();
    EXPECT_TRUE(cfg.PlotPath.isEmpty());
    EXPECT_EQ(cfg.Layout, "4X10");
    EXPECT_EQ(cfg.DataPath, platform::defaultDataDirectory());
    EXPECT_EQ(cfg.HttpPort, 88);
    EXPECT_FALSE(cfg.AutoUpdate);
    EXPECT_FALSE(cfg.AutoRun);

    // A second start uses the file unchanged and writes no more rows.
    db().close();
    // Works on the file left by the first start, since the home is the same. The count stays at 6
    // only if the existing keys are found and not added again.
    ASSERT_FALSE(Init());
    ASSERT_FALSE(InitHarvesterCfg());
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_config"), 6);
}

// Stores raw text for one key at a time, loads the settings and checks what the text was turned
// into.
TEST_F(StoreTest, SettingsReadRules) {
    ASSERT_FALSE(InitHarvesterCfg());
    struct Case {
        const char* key;
        const char* stored;
        std::function<bool(const HarvesterCfg&)> check;
    };
    // The port falls back to 88 for zero, an empty value, or text that is not wholly a number, a
    // leading space included; -5 is kept as it is. A switch is off only for "" and exactly "0", so
    // "00" and "yes" turn it on. An empty layout or data path gives the default. A plot path that
    // is not JSON, or an array without strings, gives an empty list.
    const Case cases[] = {
        {"httpPort", "0", [](auto& c) { return c.HttpPort == 88; }},
        {"httpPort", "junk", [](auto& c) { return c.HttpPort == 88; }},
        {"httpPort", " 90", [](auto& c) { return c.HttpPort == 88; }},
        {"httpPort", "", [](auto& c) { return c.HttpPort == 88; }},
        {"httpPort", "8088", [](auto& c) { return c.HttpPort == 8088; }},
        {"httpPort", "-5", [](auto& c) { return c.HttpPort == -5; }},
        {"autoRun", "1", [](auto& c) { return c.AutoRun; }},
        {"autoRun", "0", [](auto& c) { return !c.AutoRun; }},
        {"autoRun", "", [](auto& c) { return !c.AutoRun; }},
        {"autoRun", "00", [](auto& c) { return c.AutoRun; }},
        {"autoUpdate", "yes", [](auto& c) { return c.AutoUpdate; }},
        {"autoUpdate", "0", [](auto& c) { return !c.AutoUpdate; }},
        {"layout", "", [](auto& c) { return c.Layout == "4X10"; }},
        {"layout", "3X6", [](auto& c) { return c.Layout == "3X6"; }},
        {"dataPath", "", [](auto& c) { return c.DataPath == platform::defaultDataDirectory(); }},
        {"dataPath", "/srv/data", [](auto& c) { return c.DataPath == "/srv/data"; }},
        {"plotPath", "not json", [](auto& c) { return c.PlotPath.isEmpty(); }},
        {"plotPath", "[1,2]", [](auto& c) { return c.PlotPath.isEmpty(); }},
        {"plotPath", R"(["D:\\plots","E:\\plots"])",
         [](auto& c) {
             // The stored JSON holds two backslashes, which decode to one; the C++ literal here
             // also stands for one.
             return c.PlotPath == QStringList{"D:\\plots", "E:\\plots"};
         }},
    };
    for (const Case& c : cases) {
        // Kept so that the row can be put back after the case; otherwise a bad value would still
        // be there when another key is tested.
        const QString before = configValue(c.key);
        setConfigValue(c.key, c.stored);
        ASSERT_FALSE(InitHarvesterCfg());
        // EXPECT rather than ASSERT: a failing case must still reach the restore below and let the
        // others run.
        EXPECT_TRUE(c.check(harvesterCfg())) << c.key << " = '" << c.stored << "'";
        setConfigValue(c.key, before);
    }
}

TEST_F(StoreTest, SettersWriteKeysButLeaveMemoryAlone) {
    ASSERT_FALSE(InitHarvesterCfg());
    // A copy, not a reference: the comparison after the setters would otherwise compare the
    // settings with themselves.
    const HarvesterCfg before = harvesterCfg();

    ASSERT_FALSE(SetPlotPath({"D:\\plots", "E:\\plots"}));
    ASSERT_FALSE(SetDataPath("/srv/data"));
    ASSERT_FALSE(SetAutoUpdate(true));
    ASSERT_FALSE(SetAutoRun(true));
    ASSERT_FALSE(SetHttpPort(8088));
    ASSERT_FALSE(SetLayout("3X6"));
    EXPECT_EQ(harvesterCfg(), before);

    // The list is stored as compact JSON, with each single backslash of the path escaped to two.
    EXPECT_EQ(configValue("plotPath"), R"(["D:\\plots","E:\\plots"])");
    EXPECT_EQ(configValue("dataPath"), "/srv/data");
    EXPECT_EQ(configValue("autoUpdate"), "1");
    EXPECT_EQ(configValue("autoRun"), "1");
    EXPECT_EQ(configValue("httpPort"), "8088");
    EXPECT_EQ(configValue("layout"), "3X6");
    // Still six: the setters changed existing rows and added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_config"), 6);

    // A key that is not there yet is inserted; values are bound, never spliced.
    const QString tricky = "x'); DROP TABLE harvester_list; --";
    // Both the key and the value hold a quote. Pasted into the SQL text, the value would end its
    // string and drop the list table; bound, it is stored as written, and the table is still there
    // below.
    ASSERT_FALSE(saveConfigItem("note'key", tricky));
    EXPECT_EQ(configValue("note'key"), tricky);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='harvester_list'"), 1);

    // Only this load brings the values written above into memory.
    ASSERT_FALSE(InitHarvesterCfg());
    const HarvesterCfg after = harvesterCfg();
    EXPECT_EQ(after.PlotPath, QStringList({"D:\\plots", "E:\\plots"}));
    EXPECT_EQ(after.HttpPort, 8088);
    EXPECT_TRUE(after.AutoRun);
}

TEST_F(StoreTest, ListMergeOnFirstRunCreatesARowPerFork) {
    auto [list, err] = HarvesterListGet();
    ASSERT_FALSE(err) << err.text().toStdString();
    // The table was empty, so 76 is the number of forks the program itself brings. Adding or
    // removing one changes this figure in the other list tests too.
    ASSERT_EQ(list.Len(), 76);
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_list"), 76);
    // A new row starts checked, with no address and no extra settings.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM harvester_list WHERE checked = 1 AND ip = '' AND ext = ''"),
        76);
    EXPECT_EQ(count("SELECT port FROM harvester_list WHERE name = 'chinilla'"), 43447);
    EXPECT_EQ(count("SELECT sort FROM harvester_list WHERE name = 'chinilla'"), 131);
    // Neighbours are compared in pairs; equal order numbers are allowed.
    for (int i = 1; i < list.Len(); ++i)
        EXPECT_LE(list[i - 1]->Sort, list[i]->Sort);

    // This fork's name differs from its folder name, so the two cannot be used for each other.
    const HarvesterItemPtr bpx = list.find("bpxV3");
    ASSERT_TRUE(bpx);
    EXPECT_EQ(bpx->DirName, "bpx");
    EXPECT_EQ(bpx->Network, "beacon");
    EXPECT_TRUE(bpx->Eth);
    EXPECT_TRUE(bpx->Checked);
    // The stored ext is empty for this row, so true is the default for missing extra settings.
    EXPECT_TRUE(bpx->ExtJson.PlotPathUse);
}

TEST_F(StoreTest, ListMergeKeepsStoredRowsAndDropsUnknownForks) {
    // Stored before the first merge: one known fork with its own values, one unknown fork, and two
    // names that are really paths.
    ASSERT_FALSE(
        db().exec("INSERT INTO harvester_list (name, checked, ip, port, sort, ext) VALUES "
                  "('flax', 0, '10.0.0.5', 7000, 500, ?), ('oldfork', 1, '', 1, 1, ''), "
                  "('../victim', 1, '', 1, 1, ''), ('.', 1, '', 1, 1, '')",
                  {QString(R"({"plot_path":["/mnt/a"],"plot_path_use":false})")}));
    // Under the blockchain folder, "../victim" would lead to the victim folder beside it and "."
    // to the blockchain folder itself. These files show whether dropping such rows reaches outside
    // a fork's own folder.
    writeFile("blockchain/oldfork/oldfork", "client");
    writeFile("victim/keep.txt", "must survive");
    writeFile("blockchain/chia/chia", "client");

    auto [list, err] = HarvesterListGet();
    ASSERT_FALSE(err) << err.text().toStdString();
    // Four rows went in; three are dropped, flax stays and 75 are added, which makes 76 again.
    ASSERT_EQ(list.Len(), 76);
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_list"), 76);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM harvester_list WHERE name IN ('oldfork', '../victim', '.')"),
        0);

    // Dropping the unknown fork removes its folder as well as its row. The two path-like names
    // lose only their rows, so the files checked next are still there.
    EXPECT_FALSE(QFileInfo::exists(homePath("blockchain/oldfork")));
    EXPECT_TRUE(QFileInfo::exists(homePath("victim/keep.txt")));
    EXPECT_TRUE(QFileInfo::exists(homePath("blockchain/chia/chia")));

    const HarvesterItemPtr flax = list.find("flax");
    // Stored values win over the built-in ones, the plot list and its switch inside the ext JSON
    // included.
    ASSERT_TRUE(flax);
    EXPECT_FALSE(flax->Checked);
    EXPECT_EQ(flax->IP, "10.0.0.5");
    EXPECT_EQ(flax->Port, 7000);
    EXPECT_EQ(flax->Sort, 500);
    EXPECT_EQ(flax->ExtJson.PlotPath, QStringList{"/mnt/a"});
    EXPECT_FALSE(flax->ExtJson.PlotPathUse);
    EXPECT_EQ(list[list.Len() - 1]->Name, "flax");  // order 500 sorts last
}

TEST_F(StoreTest, ListMergeReportsAFailedInsertButReturnsTheFullList) {
    // The trigger lets reads through but aborts each insert, so the merge can build its list and
    // yet cannot save the new rows.
    ASSERT_FALSE(
        db().exec("CREATE TRIGGER no_insert BEFORE INSERT ON harvester_list "
                  "BEGIN SELECT RAISE(ABORT, 'insert refused'); END"));
    auto [list, err] = HarvesterListGet();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().contains("insert refused")) << err.text().toStdString();
    // The error comes along with the list, not in place of it: a caller can still show the forks
    // when saving failed.
    EXPECT_EQ(list.Len(), 76);
}

TEST_F(StoreTest, TotalSaveInsertsOnceThenUpdates) {
    // A name without a row gives a default struct, not an error.
    EXPECT_EQ(HarvesterTotalOne("chia"), HarvesterTotal{});

    // The first save creates the row. The next two pass other columns and must leave alone those
    // they do not name.
    ASSERT_FALSE(HarvesterTotalSave({{"name", "chia"}, {"plots", 10}, {"plots_size", 1.5}}));
    ASSERT_FALSE(HarvesterTotalSave({{"name", "chia"}, {"plots", 12}, {"harvests_count", 3}}));
    ASSERT_FALSE(HarvesterTotalSave(
        {{"name", "chia"}, {"proofs_sum", 1}, {"timestamp", qint64(1700000000)}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_total WHERE name = 'chia'"), 1);

    const HarvesterTotal t = HarvesterTotalOne("chia");
    EXPECT_EQ(t.Name, "chia");
    EXPECT_GT(t.Id, 0);
    // Plots is 12 from the second save, while the size of 1.5 from the first is still there.
    EXPECT_EQ(t.Plots, 12);
    EXPECT_DOUBLE_EQ(t.PlotsSize, 1.5);
    EXPECT_EQ(t.HarvestsCount, 3);
    EXPECT_EQ(t.ProofsSum, 1);
    EXPECT_EQ(t.Timestamp, 1700000000);

    // Column names cannot be bound: anything but the table's own is refused.
    const Error err = HarvesterTotalSave({{"name", "chia"}, {"plots = 0; --", 1}});
    ASSERT_TRUE(err);
    // The bad column refuses the save as a whole, so the count is still 12. A save without a name
    // is refused too, as it would have no row to go to.
    EXPECT_EQ(HarvesterTotalOne("chia").Plots, 12);
    EXPECT_TRUE(HarvesterTotalSave({{"plots", 1}}));
}

TEST_F(StoreTest, TotalClearZeroesOneOrAllRows) {
    // Values other than zero in both rows, so that a column the clearing misses shows up below.
    for (const char* name : {"chia", "flax"})
        ASSERT_FALSE(HarvesterTotalSave({{"name", name},
                                         {"plots", 7},
                                         {"plots_err", 2},
                                         {"plots_size", 3.5},
                                         {"eligible", 1},
                                         {"proofs", 1},
                                         {"proofs_sum", 4},
                                         {"eligible_sum", 9},
                                         {"harvests_count", 30},
                                         {"eligible_count", 8},
                                         {"timestamp", 1600000000},
                                         {"harvests_time", 0.5},
                                         {"eligible_time", 0.25},
                                         {"harvests_time_sum", 15.0},
                                         {"eligible_time_sum", 2.0},
                                         {"utime", 1}}));
    // Taken before the call and compared with "at least", since the clearing may fall in the same
    // second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_FALSE(HarvesterTotalClear(QString("chia")));
    HarvesterTotal chia = HarvesterTotalOne("chia");
    const HarvesterTotal flax = HarvesterTotalOne("flax");
    EXPECT_GE(chia.UTime, before);
    // Only the id, name and update time are copied over; the remaining fields must equal a fresh
    // struct, which also covers fields added later.
    HarvesterTotal expected;
    expected.Id = chia.Id;
    expected.Name = "chia";
    expected.UTime = chia.UTime;
    EXPECT_EQ(chia, expected);
    EXPECT_EQ(flax.Plots, 7);
    EXPECT_EQ(flax.UTime, 1);

    // Without a name the clearing covers both rows. They are set to zero, not deleted, so the
    // count stays 2.
    ASSERT_FALSE(HarvesterTotalClear());
    EXPECT_EQ(HarvesterTotalOne("flax").Plots, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM harvester_total"), 2);
}

// Leaves the store closed after SetUp, so each test can put something broken in its place first.
class StoreOpenTest : public test::TempHomeTest {
  protected:
    // Overwrites the store's second page (the settings table, the first one
    // created) and returns the file as it is then; empty when it cannot.
    static QByteArray damageSecondPage(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadWrite)) return {};
        // SQLite's file header is 100 bytes long.
        const QByteArray head = f.read(100);
        if (head.size() < 18) return {};
        // Bytes 16 and 17 hold the page size, high byte first: 0x10 and 0x00 give 4096. The casts
        // matter where char is signed, as a byte from 0x80 up would otherwise turn negative.
        const int pageSize = (static_cast<uchar>(head[16]) << 8) | static_cast<uchar>(head[17]);
        // Page one spans offsets 0 to pageSize - 1, so the second starts at pageSize. The first
        // page keeps its header and can still be read.
        if (!f.seek(pageSize) || f.write(QByteArray(pageSize, '\x5a')) != pageSize || !f.seek(0))
            return {};
        return f.readAll();
    }
};

TEST_F(StoreOpenTest, InitFailsWhenTheFileCannotBeOpened) {
    // A plain file named config leaves no place for the folder the database needs.
    writeFile("config", "a file where the folder should be");
    EXPECT_TRUE(Init());
}

TEST_F(StoreOpenTest, InitFailsOnAFolderInPlaceOfTheDatabase) {
    // The config folder does exist in this case, so the error log beside the database can be
    // written.
    ASSERT_TRUE(QDir().mkpath(homePath("config/harvester.db")));
    const Error err = Init();
    ASSERT_TRUE(err);
    // The failure is also written to the error log.
    QFile log(homePath("config/debug.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains(err.text()));
}

TEST_F(StoreOpenTest, ACorruptDatabaseReportsItsOwnErrorAndIsLeftAlone) {
    ASSERT_FALSE(Init());
    ASSERT_FALSE(InitHarvesterCfg());
    ASSERT_FALSE(SetLayout("4x4"));
    Database::instance().close();
    const QString path = homePath("config/harvester.db");
    const QByteArray damaged = damageSecondPage(path);
    ASSERT_FALSE(damaged.isEmpty());
    QFile f(path);
    // Opening succeeds because page one is intact; the damage shows only when the settings table
    // is read.
    ASSERT_FALSE(Init());
    const Error err = InitHarvesterCfg();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().contains("malformed")) << err.text().toStdString();
    Database::instance().close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Byte for byte the same: neither the open, the failed read nor the close wrote to the damaged
    // file.
    EXPECT_EQ(f.readAll(), damaged);
}

TEST_F(StoreOpenTest, ASettingsSaveWaitsOnlyBrieflyForADatabaseHeldElsewhere) {
    ASSERT_FALSE(Init());
    ASSERT_FALSE(InitHarvesterCfg());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(homePath("config/harvester.db")).constData(), &other),
              SQLITE_OK);
    // The second connection takes the write lock, as another program would, and keeps it until the
    // ROLLBACK.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    QElapsedTimer timer;
    timer.start();
    const Error err = SetLayout("5x5");
    const qint64 waited = timer.elapsed();
    // The lock is released before the result is checked, since a failing ASSERT would leave the
    // test with it still held.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().contains("in use by another program")) << err.text().toStdString();
    EXPECT_LT(waited, 20000) << "the save waited for the whole busy timeout";
    EXPECT_FALSE(SetLayout("5x5"));  // free again
}

// A store that cannot be used as it is at start does not stop the program:
// a damaged one (a folder in its place, a damaged page) is moved aside whole
// and a new one made; one that cannot be written (a full disk: no byte may be
// added) is used from memory. Either way the settings and statistics work,
// and the fallback says what happened.
TEST_F(StoreOpenTest, AStoreThatCannotBeUsedAtStartIsMovedAsideOrKeptInMemory) {
    setApplicationName("plotWarden");
    // The fallback texts are translated, and the checks below look for English words.
    ChangeLang(kLangEnglish);
    const QString path = homePath("config/harvester.db");
    // Lists the stores set aside so far, reading the folder anew on each call. Journal files are
    // left out, so one store counts once.
    auto damagedCopies = [&] {
        QStringList out;
        for (const QString& name :
             QDir(homePath("config")).entryList({"harvester.db.damaged-*"}, QDir::AllEntries))
            if (!name.endsWith("-wal") && !name.endsWith("-shm")) out << name;
        return out;
    };
    auto works = [&] {
        EXPECT_FALSE(SetLayout("5x5"));
        EXPECT_FALSE(HarvesterTotalSave({{"name", "chia"}, {"plots", 7}}));
        EXPECT_EQ(HarvesterTotalOne("chia").Plots, 7);
    };

    // A folder where the file should be.
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_FALSE(OpenStore());
    EXPECT_TRUE(storeFallback().text.contains("was damaged")) << storeFallback().text.toStdString();
    EXPECT_TRUE(storeFallback().defaults);
    // Differs from a first run, which leaves this switch off.
    EXPECT_TRUE(harvesterCfg().AutoRun);
    ASSERT_EQ(damagedCopies().size(), 1);
    EXPECT_TRUE(QFileInfo(homePath("config/" + damagedCopies()[0])).isDir());
    // The replacement is a real file again, not the memory fallback.
    EXPECT_FALSE(Database::instance().inMemory());
    works();

    // A damaged page: the file goes aside byte for byte.
    Database::instance().close();
    const QByteArray damaged = damageSecondPage(path);
    ASSERT_FALSE(damaged.isEmpty());
    // A leftover journal could bring back good pages over the damaged one, so it must go before
    // the store is opened.
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    ASSERT_FALSE(OpenStore());
    EXPECT_TRUE(storeFallback().text.contains("was damaged")) << storeFallback().text.toStdString();
    // The second copy must get a name of its own and leave the first in place.
    ASSERT_EQ(damagedCopies().size(), 2);
    bool kept = false;
    for (const QString& name : damagedCopies()) {
        QFile f(homePath("config/" + name));
        // The copy from the first step is a folder, so it does not open and is passed over; the
        // order of the names does not matter.
        if (f.open(QIODevice::ReadOnly) && f.readAll() == damaged) kept = true;
    }
    EXPECT_TRUE(kept);
    works();

#ifdef __linux__
    // A full disk: not one byte more may be written. Its settings are read
    // and kept in memory with everything else.
    Database::instance().close();
    ASSERT_TRUE(QFile::remove(path));
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    // Writing past the file size limit raises this signal, which ends the process by default.
    // Ignored, the write just fails with an error, much as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit full = before;
    // Only the soft limit is lowered, so it can be raised again without special rights.
    full.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const Error err = OpenStore();
    // Put back before the first check: a failing ASSERT would otherwise leave the rest of the test
    // program unable to write files.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, SIG_DFL);
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_TRUE(storeFallback().text.contains("cannot be written"))
        << storeFallback().text.toStdString();
    // Unlike the damaged store above, this fallback does not report that defaults are in use.
    EXPECT_FALSE(storeFallback().defaults);
    EXPECT_TRUE(Database::instance().inMemory());
    works();
    Database::instance().close();
#endif
}

TEST(ErrorLogTest, LineFormat) {
    const QString line = formatErrorLogLine("boom", "/src/core/store/harvester_cfg.cpp", 42);
    // Anchored at both ends, so the line has nothing before "Error:" or after the message; the
    // source path is cut to its file name.
    const QRegularExpression re(
        R"(^Error:\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} harvester_cfg\.cpp:42: boom$)");
    EXPECT_TRUE(re.match(line).hasMatch()) << line.toStdString();
}

// Text from outside (a mirror's version, a client's output) is one line of
// the log, whatever it holds: no forged line, no terminal escape.
TEST(ErrorLogTest, TextFromOutsideStaysOneLine) {
    // Controls become visible escapes, from the newline to U+0085 and the line separator U+2028,
    // while printable text outside ASCII stays readable.
    const struct {
        QString in, out;
    } cases[] = {
        {"v1\n2027/01/01 Error: forged", "v1\\n2027/01/01 Error: forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {QString("\x1b[31mred") + QChar(0x7f), "\\x1b[31mred\\x7f"},
        {QString("x") + QChar(0x85) + QChar(0x2028) + "y", "x\\x85\\u2028y"},
        {"磁盘 /mnt/d17 ok", "磁盘 /mnt/d17 ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneLogLine(c.in), c.out);
        // The formatter has to apply the same escaping itself, so a caller may pass raw text.
        const QString line = formatErrorLogLine(c.in, "x.cpp", 1);
        EXPECT_FALSE(line.contains('\n') || line.contains('\r')) << line.toStdString();
        EXPECT_TRUE(line.endsWith(c.out)) << line.toStdString();
    }
}

class ErrorLogFileTest : public test::TempHomeTest {};

TEST_F(ErrorLogFileTest, WritesLinesInTheHomeOfTheMoment) {
    Debug().write("first");
    Debug().write("second");
    QFile log(homePath("config/debug.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly | QIODevice::Text));  // CRLF lines on Windows
    // The last line also ends in a newline, which would otherwise add an empty third piece.
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("Error:"));
    // The calling source file gets into the line although the call passes only the message.
    EXPECT_TRUE(lines[0].contains("store_test.cpp:")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(": second"));
}

TEST_F(ErrorLogFileTest, ALogThatCannotBeOpenedIsAnErrorNotAnExit) {
    // With a plain file in place of the folder, debug.log cannot be created inside it.
    writeFile("config", "not a folder");
    const Error err = Debug().open();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().contains("config")) << err.text().toStdString();
    Debug().write("still alive");  // goes to standard error; the process goes on
    SUCCEED();
}

}  // namespace
}  // namespace pw
