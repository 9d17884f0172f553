#include "alerts/alert_engine.h"
#include "alerts/alert_store.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

using Kind = LogEvent::Kind;

LogEvent line(Kind kind, double time = 0) {
    LogEvent ev;
    ev.kind = kind;
    ev.time = time;
    return ev;
}

// Records what the engine says, as "+kind message" and "-kind".
class AlertEngineTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
    }
    // Alerts that end as soon as their condition does, where a test is not
    // about the delay.
    static AlertSettings immediate() {
        AlertSettings s;
        s.clearSeconds = 0;
        return s;
    }
    // An engine that keeps what it says in the alerts table, as the farm does.
    static AlertEngine storing() {
        return AlertEngine(
            [](const AlertChange& c) {
                ASSERT_FALSE(c.raised ? saveAlertRaised(c) : saveAlertCleared(c));
            },
            immediate());
    }
    AlertEngine make(AlertSettings s = immediate()) {
        return AlertEngine(
            [this](const AlertChange& c) {
                said << QStringLiteral("%1%2 %3 @%4")
                            .arg(c.raised ? '+' : '-')
                            .arg(int(c.kind))
                            .arg(c.raised ? c.message : c.fork)
                            .arg(c.at);
            },
            s);
    }
    QStringList said;
};

TEST_F(AlertEngineTest, ASilentHarvesterIsReportedOnceAndClearedByAChallenge) {
    AlertEngine e = make();
    e.tick(10000);
    e.setStarted("chives", true, 1000);
    for (qint64 t = 1000; t < 1299; t += 1)
        e.tick(t);
    EXPECT_TRUE(said.isEmpty());
    for (qint64 t = 1300; t < 1400; ++t)
        e.tick(t);
    e.event("chives", line(Kind::Challenge, 0.2), 10, 1400);
    e.tick(1401);
    EXPECT_EQ(said,
              QStringList({"+1 chives: no challenge for 5 minutes @1300", "-1 chives @1400"}));
    // Nothing for a stopped harvester, and stopping clears what stood.
    said.clear();
    e.tick(1800);
    e.setStarted("chives", false, 1801);
    e.tick(5000);
    e.setStarted("flax", false, 1);
    e.tick(9000);
    EXPECT_EQ(said,
              QStringList({"+1 chives: no challenge for 6 minutes @1800", "-1 chives @1801"}));
}

// Silence is left out (0) where a test is about something else.
AlertSettings notSilent() {
    AlertSettings s;
    s.silentSeconds = 0;
    s.clearSeconds = 0;
    return s;
}

// A plot count going 100, 99, 100, 99 … for an hour: one alert, not 1,800;
// it ends a minute after the count settles; desktop notifications of one
// harvester come at most every five minutes.
TEST_F(AlertEngineTest, AValueGoingToAndFroRaisesOnceAndNotificationsAreSpaced) {
    AlertSettings s = notSilent();
    s.clearSeconds = 60;
    int raised = 0, cleared = 0, loud = 0;
    AlertEngine e(
        [&](const AlertChange& c) {
            (c.raised ? raised : cleared)++;
            if (c.raised && !c.quiet) ++loud;
        },
        s);
    e.setStarted("chia", true, 0);
    e.event("chia", line(Kind::LoadedTotal), 100, 1);
    for (qint64 t = 2; t < 3600; t += 2) {
        e.event("chia", line(Kind::PlotRefresh), (t / 2) % 2 ? 99 : 100, t);
        e.tick(t + 1);
    }
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(cleared, 0);
    // Settled at 100: ended after a minute of ticks, not at once.
    e.event("chia", line(Kind::PlotRefresh), 100, 3600);
    e.tick(3630);
    EXPECT_EQ(cleared, 0);
    e.tick(3661);
    EXPECT_EQ(cleared, 1);

    // Other alerts of the same harvester soon after: logged, not notified again.
    e.event("chia", line(Kind::PlotRefresh), 90, 3700);
    e.event("chia", line(Kind::Disconnected), -1, 3700);
    e.tick(3830);
    EXPECT_EQ(raised, 3);
    EXPECT_EQ(loud, 2);  // the first, and the one more than five minutes later
}

TEST_F(AlertEngineTest, SlowLookupsCountWithinTenMinutesAndOncePerLookup) {
    AlertEngine e = make(notSilent());
    e.setStarted("flax", true, 0);
    // The client's warnings (one per slow plot) and the challenge line of
    // one lookup are one lookup.
    e.event("flax", line(Kind::SlowLookup, 12.4), -1, 100);
    e.event("flax", line(Kind::SlowLookup, 13.1), -1, 100);
    e.event("flax", line(Kind::Challenge, 12.6), 5, 101);
    e.event("flax", line(Kind::Challenge, 4.9), 5, 120);  // under the limit
    e.event("flax", line(Kind::Challenge, 6), 5, 121);    // the next lookup, however soon
    EXPECT_TRUE(said.isEmpty());
    // A warning with no challenge line after it counts by itself.
    e.event("flax", line(Kind::SlowLookup, 7.5), -1, 640);
    e.tick(669);
    EXPECT_TRUE(said.isEmpty());
    e.tick(670);
    EXPECT_EQ(said,
              QStringList({"+2 flax: 3 lookups over 5.0 s in 10 minutes, slowest 13.1 s @670"}));
    e.tick(700);
    e.tick(701);                                        // the first has left the window
    e.event("flax", line(Kind::Challenge, 9), 5, 720);  // three again: raised anew
    ASSERT_EQ(said.size(), 3) << said.join('|').toStdString();
    EXPECT_EQ(said[1], "-2 flax @701");
    EXPECT_EQ(said[2], "+2 flax: 3 lookups over 5.0 s in 10 minutes, slowest 9.0 s @720");
}

TEST_F(AlertEngineTest, LostPlotsAndALostFarmer) {
    AlertEngine e = make(notSilent());
    e.setStarted("chia", true, 0);
    e.event("chia", line(Kind::LoadedTotal), 1250, 10);
    e.event("chia", line(Kind::PlotRefresh), 1180, 20);
    e.event("chia", line(Kind::PlotRefresh), 1180, 30);
    e.event("chia", line(Kind::PlotRefresh), 1250, 40);
    EXPECT_EQ(said, QStringList({"+3 chia: 1250 → 1180 plots @20", "-3 chia @40"}));

    said.clear();
    e.event("chia", line(Kind::Disconnected), -1, 100);
    e.event("chia", line(Kind::Reconnecting), -1, 150);  // still the same loss
    e.tick(219);
    EXPECT_TRUE(said.isEmpty());
    e.tick(220);
    e.tick(300);
    e.event("chia", line(Kind::Connected), -1, 310);
    EXPECT_EQ(said,
              QStringList({"+4 chia: no farmer connection for 2 minutes @220", "-4 chia @310"}));
}

TEST_F(AlertEngineTest, ThresholdsComeFromTheSettingsAndAlertsCanBeSwitchedOff) {
    ASSERT_FALSE(Init());
    ASSERT_FALSE(saveConfigItem("alertSilentSeconds", qint64(60)));
    ASSERT_FALSE(saveConfigItem("alertLookupSeconds", QString("2.5")));
    ASSERT_FALSE(saveConfigItem("alertLookupCount", qint64(1)));
    ASSERT_FALSE(saveConfigItem("alertPlotDrop", qint64(0)));
    ASSERT_FALSE(saveConfigItem("alertPlotDropPercent", qint64(10)));
    ASSERT_FALSE(saveConfigItem("alertFarmerSeconds", QString("not a number")));
    const AlertSettings s = AlertSettings::load();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.silentSeconds, 60);
    EXPECT_DOUBLE_EQ(s.lookupSeconds, 2.5);
    EXPECT_EQ(s.lookupCount, 1);
    EXPECT_EQ(s.farmerSeconds, 120);  // unreadable: the default
    AlertEngine e = make(s);
    e.setStarted("sit", true, 0);
    e.event("sit", line(Kind::LoadedTotal), 100, 1);
    e.event("sit", line(Kind::PlotRefresh), 95, 2);  // 5 %: under 10 %
    e.event("sit", line(Kind::Challenge, 3), 95, 3);
    e.tick(63);
    e.event("sit", line(Kind::PlotRefresh), 90, 64);
    EXPECT_EQ(said.size(), 3);
    EXPECT_TRUE(said[0].startsWith("+2 sit: 1 lookups over 2.5 s")) << said.join('|').toStdString();
    EXPECT_TRUE(said[1].startsWith("+1 sit: no challenge for 60 seconds"));
    EXPECT_EQ(said[2], "+3 sit: 100 → 90 plots @64");

    ASSERT_FALSE(saveConfigItem("alertsEnabled", qint64(0)));
    e.setSettings(AlertSettings::load());
    EXPECT_EQ(said.size(), 6);  // every standing alert ends
    e.tick(1000);
    e.event("sit", line(Kind::Disconnected), -1, 1001);
    e.tick(5000);
    EXPECT_EQ(said.size(), 6);
}

TEST_F(AlertEngineTest, TheTableRemembersWhatStoodAcrossARestart) {
    ASSERT_FALSE(Init());
    {
        AlertEngine e = storing();
        e.setStarted("chives", true, 1000);
        e.setStarted("flax", true, 1000);
        e.tick(1300);  // both silent
        e.event("flax", line(Kind::Challenge, 0.1), 1, 1310);
    }
    Database::instance().close();
    ASSERT_FALSE(Init());  // the program starts again
    auto [standing, err] = standingAlerts();
    ASSERT_FALSE(err);
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].fork, "chives");
    EXPECT_EQ(standing[0].message, "chives: no challenge for 5 minutes");
    AlertEngine e = make();
    e.restore(standing[0]);
    e.setStarted("chives", true, 5000);
    e.tick(5400);  // still silent: known, not raised again
    EXPECT_TRUE(said.isEmpty());
    EXPECT_EQ(e.standing("chives").size(), 1u);
    e.event("chives", line(Kind::Challenge, 0.1), 1, 5401);
    EXPECT_EQ(said, QStringList({"-1 chives @5401"}));

    // Thirty days are kept; what still stands is kept whatever its age.
    ASSERT_FALSE(pruneAlerts(1300 + kAlertKeepSeconds + 1));
    auto [left, err2] = alertsSince(0);
    ASSERT_FALSE(err2);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].fork, "chives");

    // A harvester's rows stay bounded while running (its standing one kept).
    AlertChange a;
    a.fork = "chives";
    a.kind = AlertKind::PlotsLost;
    for (qint64 i = 0; i < kAlertRowsPerFork + 100; ++i) {
        a.at = 6000 + i;
        ASSERT_FALSE(saveAlertRaised(a));
        ASSERT_FALSE(saveAlertCleared(a));
    }
    EXPECT_LE(Database::instance()
                  .queryInt("SELECT COUNT(*) FROM alert_list WHERE name = 'chives'")
                  .value,
              kAlertRowsPerFork + 1);
    EXPECT_EQ(standingAlerts().value.size(), 1u);
}

TEST_F(AlertEngineTest, AStoredAlertReadsInTheLanguageInUse) {
    // A store of an earlier version: its alerts table has no figures column,
    // and its row only the text it was raised with.
    const QString path = homePath("config/harvester.db");
    writeFile("config/harvester.db", "");
    ASSERT_FALSE(Database::instance().open(path));
    ASSERT_FALSE(Database::instance().exec(
        "CREATE TABLE alert_list (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
        "NULL, kind INTEGER NOT NULL, raised INTEGER NOT NULL, cleared INTEGER NOT NULL DEFAULT 0, "
        "message TEXT NOT NULL DEFAULT '')"));
    ASSERT_FALSE(Database::instance().exec(
        "INSERT INTO alert_list (name, kind, raised, message) VALUES ('ssd', 3, 900, 'ssd: 9 → 8 "
        "plots')"));
    Database::instance().close();
    ASSERT_FALSE(Init());

    AlertEngine e = storing();
    e.setStarted("chives", true, 1000);
    e.tick(1300);
    e.setStarted("flax", true, 1200);
    e.event("flax", line(Kind::Disconnected), -1, 1200);
    e.tick(1400);
    auto [standing, err] = standingAlerts();
    ASSERT_FALSE(err);
    ASSERT_EQ(standing.size(), 3u);  // newest first
    struct Case {
        const char* lang;
        QStringList texts;
        QString ended;
    };
    for (const Case& c :
         {Case{kLangEnglish,
               {"flax: no farmer connection for 3 minutes", "chives: no challenge for 5 minutes",
                QString::fromUtf8("ssd: 9 → 8 plots")},
               "ended: chives: no challenge for 5 minutes"},
          Case{kLangChinese,
               {QString::fromUtf8("flax：3 分钟没有连接农场"),
                QString::fromUtf8("chives：5 分钟没有挑战"),
                QString::fromUtf8("ssd: 9 → 8 plots")},  // an old row keeps its text
               QString::fromUtf8("已恢复：chives：5 分钟没有挑战")}}) {
        ChangeLang(c.lang);
        QStringList texts;
        for (const AlertChange& a : standing)
            texts << alertText(a);
        EXPECT_EQ(texts, c.texts) << c.lang;
        EXPECT_EQ(alertEndedText(standing[1]), c.ended) << c.lang;
        QStringList engineTexts;
        for (const AlertChange& a : e.standing())
            engineTexts << alertText(a);
        EXPECT_EQ(engineTexts, QStringList({c.texts[1], c.texts[0]})) << "oldest first";
    }
}

TEST_F(AlertEngineTest, AnOfferedClientStandsUntilTheOfferEndsNotWhenTheHarvesterStops) {
    AlertEngine e = make();
    e.setOffer("flax", "1.2.3", "1.2.4", 100);
    e.setOffer("flax", "1.2.3", "1.2.4", 200);  // the same offer: told once
    e.setStarted("flax", true, 300);
    e.setStarted("flax", false, 400);  // stopping ends harvester conditions only
    EXPECT_EQ(e.standing("flax").size(), 1u);
    e.setOffer("flax", "1.2.3", "1.2.5", 500);  // a newer one replaces it
    e.setOffer("flax", "1.2.5", "", 600);       // installed: over
    EXPECT_EQ(
        said,
        QStringList({"+5 flax: version 1.2.4 is offered (installed: 1.2.3) @100", "-5 flax @500",
                     "+5 flax: version 1.2.5 is offered (installed: 1.2.3) @500", "-5 flax @600"}));
    EXPECT_TRUE(e.standing("flax").empty());
}

}  // namespace
}  // namespace pw
