/*
 * Puts the store under load from many threads for three seconds: one thread per fork saves growing
 * statistics while one more writes settings and a harvester row. Failures are collected during the
 * run and checked after all threads have joined, when the stored values must equal the last
 * successful write of each thread.
 */
#include "catalog/fork_catalog.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"
#include "support/temp_home.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pw {
namespace {

class StoreConcurrencyTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Drops cached rows that an earlier test may have left. The calls after it depend on their
        // order: the database is opened first, then the settings and harvester rows that the
        // threads update are created.
        resetHarvesterTotalCache();
        ASSERT_FALSE(Init());
        ASSERT_FALSE(InitHarvesterCfg());
        ASSERT_FALSE(HarvesterListGet().error);
    }
};

// Every fork's follower saves statistics at once while the interface writes
// settings and harvester rows: nobody may ever see "database is locked".
TEST_F(StoreConcurrencyTest, SeventySixFollowersAndTheInterfaceWriteTogether) {
    using namespace std::chrono;
    const auto forks = forkCatalog();
    const auto deadline = steady_clock::now() + seconds(3);
    std::atomic<int> failures{0};
    std::mutex errorsMutex;
    QStringList errors;
    // Called from many threads: the counter is atomic, but the list needs the lock. Five texts are
    // enough for the report.
    auto fail = [&](const Error& err) {
        ++failures;
        std::lock_guard lock(errorsMutex);
        if (errors.size() < 5) errors.append(err.text());
    };

    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock.
    std::vector<qint64> saves(forks.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < forks.size(); ++i) {
        // The index is copied because the loop variable moves on while the thread runs.
        threads.emplace_back([&, i] {
            const QString name = forks[i].name;
            qint64 n = 0;
            while (steady_clock::now() < deadline) {
                ++n;
                // All values derive from n, so a row mixed from two saves would show. Quarters are
                // exact in binary: n = 3 gives 0.75.
                const Error err = HarvesterTotalSave({{"name", name},
                                                      {"harvests_count", n},
                                                      {"proofs_sum", n * 2},
                                                      {"harvests_time_sum", double(n) / 4},
                                                      {"utime", n}});
                if (err) {
                    fail(err);
                    --n;  // the row holds the last successful save
                }
                // The pause limits a fork to about 1500 saves in the three seconds.
                std::this_thread::sleep_for(milliseconds(2));
            }
            saves[i] = n;
        });
    }
    qint64 settingsWrites = 0;
    threads.emplace_back([&] {
        while (steady_clock::now() < deadline) {
            ++settingsWrites;
            // A new port each time, so the last write can be recognized: after 40 rounds the
            // stored port must be 1040.
            if (Error err = SetHttpPort(1000 + settingsWrites)) fail(err);
            if (Error err = SetLayout(QStringLiteral("%1X9").arg(settingsWrites % 5 + 1)))
                fail(err);
            if (Error err = Database::instance().exec(
                    "UPDATE harvester_list SET ip = ? WHERE name = 'chia'",
                    {QStringLiteral("10.0.0.%1").arg(settingsWrites % 250)}))
                fail(err);
        }
    });
    // After the joins, `saves`, `errors` and `settingsWrites` can be read without a lock.
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0) << errors.join("; ").toStdString();
    for (size_t i = 0; i < forks.size(); ++i) {
        const HarvesterTotal t = HarvesterTotalOne(forks[i].name);
        EXPECT_GT(saves[i], 0);
        EXPECT_EQ(t.HarvestsCount, saves[i]) << forks[i].name.toStdString();
        EXPECT_EQ(t.ProofsSum, saves[i] * 2);
        EXPECT_DOUBLE_EQ(t.HarvestsTimeSum, double(saves[i]) / 4);
    }
    // One row per fork: saves that ran at once must not have inserted a second one.
    auto [rows, err] = Database::instance().queryInt("SELECT COUNT(*) FROM harvester_total");
    EXPECT_EQ(rows, static_cast<qint64>(forks.size()));
    // The setters leave the settings in memory as they were, so these are loaded again before the
    // comparison.
    ASSERT_FALSE(InitHarvesterCfg());
    EXPECT_EQ(harvesterCfg().HttpPort, 1000 + settingsWrites);
}

}  // namespace
}  // namespace pw
