/*
 * Feeds hand-written log lines to LogParser and compares the returned event with values written
 * out beside them. Lines without a readable stamp are expected as Skip, while stamped lines whose
 * message cannot be used come back as Other. Other kinds carry their data in the event's fields,
 * and the tests check those that matter for the kind. Each test makes its own parser and reuses it
 * for all its lines, so a result must not depend on the line read before. The last test leaves
 * whole lines aside and checks the stamp conversion alone.
 */
#include "harvest/log_parser.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace pw {
namespace {

using Kind = LogEvent::Kind;

// Ends without a space, so each line built from it adds its own separator. The three fraction
// digits matter: a stamp with two of them is expected to be refused.
const std::string kStamp = "2023-05-01T08:30:00.125";

TEST(LogParserTest, ChallengeLinesOfEveryClientGeneration) {
    LogParser p;
    // Rows are filled by position, and the order differs from the text of a line: "3 plots ...
    // Found 1 proofs. Time: 0.51234 s. Total 120 plots" is written as 3, 1, 120, 0.51234.
    struct Case {
        std::string line;
        Kind kind;
        qint64 eligible, proofs, plots;
        double time;
    };
    // In the 2.5.7 form the count is glued to dots, "...3", and "Found" to the word before it, yet
    // eligible must be 3 and proofs 0. Splitting at blanks and converting the words as they are
    // would not give that 3.
    const Case cases[] = {
        {kStamp + " harvester chia.harvester.harvester: INFO     3 plots were eligible for farming "
                  "5e6f7a8b9c... "
                  "Found 1 proofs. Time: 0.51234 s. Total 120 plots",
         Kind::Challenge, 3, 1, 120, 0.51234},
        // From 2.4.4 the client version stands after the stamp.
        {kStamp + " 2.4.4 harvester chia.harvester.harvester: INFO     0 plots were eligible for "
                  "farming 4e3b0f2d9a... "
                  "Found 0 proofs. Time: 0.00310 s. Total 1250 plots",
         Kind::Challenge, 0, 0, 1250, 0.0031},
        // Forks that append text after the count.
        {kStamp + " harvester flax.harvester.harvester: INFO     2 plots were eligible for farming "
                  "4e3b0f2d9a... "
                  "Found 0 proofs. Time: 0.2 s. Total 99 plots with staking 2x",
         Kind::Challenge, 2, 0, 99, 0.2},
        // Clients from 2.5.7.
        {kStamp + " 2.5.7 harvester chia.harvester.harvester: INFO     challenge_hash: 4e3b0f2d9a "
                  "...3 plots were "
                  "eligible for farming challengeFound 0 V1 proofs and 0 V2 qualities. Time: "
                  "0.12346 s. Total 1250 plots",
         Kind::Challenge, 3, 0, 1250, 0.12346},
        // A carriage return before the line feed stays part of the line.
        {kStamp + " harvester chia.harvester.harvester: INFO     1 plots were eligible for farming "
                  "5e6f7a8b9c... "
                  "Found 2 proofs. Time: 1.5 s. Total 7 plots\r",
         Kind::Challenge, 1, 2, 7, 1.5},
        // A number that is not one counts as 0.
        {kStamp + " harvester chia.harvester.harvester: INFO     x plots were eligible for farming "
                  "5e6f7a8b9c... "
                  "Found 1 proofs. Time: fast s. Total 120 plots",
         Kind::Challenge, 0, 1, 120, 0},
    };
    for (const Case& c : cases) {
        const LogEvent ev = p.parse(c.line);
        EXPECT_EQ(ev.kind, c.kind) << c.line;
        EXPECT_EQ(ev.eligible, c.eligible) << c.line;
        EXPECT_EQ(ev.proofs, c.proofs) << c.line;
        EXPECT_EQ(ev.plots, c.plots) << c.line;
        EXPECT_DOUBLE_EQ(ev.time, c.time) << c.line;
    }
    // Fourteen message words are too few.
    EXPECT_EQ(
        p.parse(kStamp +
                " harvester x: INFO     3 plots were eligible for farming 5e6f... Found 1 proofs. "
                "Time: 0.5 s. Total")
            .kind,
        Kind::Other);
}

// Covers text without any stamp, a time without a date, and two near misses: a fraction of two
// digits, and month 13, which has the right shape but is no date. A stamp therefore has to pass on
// both form and value.
TEST(LogParserTest, LinesThatAreNotLogLines) {
    LogParser p;
    const std::string lines[] = {
        "",
        "Traceback (most recent call last):",
        "  File \"/chia/harvester.py\", line 12, in <module>",
        "2023-05-01T08:30:00.12 harvester chia.harvester.harvester: INFO     short stamp",
        "08:30:00.125 harvester chia.harvester.harvester: INFO     1.0.0 clients wrote only the "
        "time",
        "2023-13-01T08:30:00.125 harvester chia.harvester.harvester: INFO     month 13",
    };
    for (const std::string& l : lines)
        EXPECT_EQ(p.parse(l).kind, Kind::Skip) << l;
}

TEST(LogParserTest, NulBytesBeforeALineAreDropped) {
    LogParser p;
    const std::string line =
        std::string(40, '\0') + kStamp +
        " harvester chia.harvester.harvester: INFO     3 plots were eligible for farming 5e6f... "
        "Found 1 proofs. Time: 0.5 s. Total 120 plots";
    const LogEvent ev = p.parse(line);
    EXPECT_EQ(ev.kind, Kind::Challenge);
    EXPECT_EQ(ev.plots, 120);
    // Once the NULs are dropped nothing remains, so the result is the same as for an empty line.
    EXPECT_EQ(p.parse(std::string(100, '\0')).kind, Kind::Skip);
}

TEST(LogParserTest, PlotLoadingAndWarnings) {
    LogParser p;
    // Reused for several lines below; each parse replaces the whole event, so no field is left
    // over from the line before.
    LogEvent ev =
        p.parse(kStamp +
                " harvester chia.plotting.plot_tools: INFO     Loaded a total of 120 plots of size "
                "11.87 TiB, in 0.52 seconds");
    EXPECT_EQ(ev.kind, Kind::LoadedTotal);
    EXPECT_EQ(ev.plots, 120);
    EXPECT_DOUBLE_EQ(ev.size, 11.87);
    // The words keep the numbers as text just as the log wrote them, next to the converted plots
    // and size. The third is the duration without its unit.
    EXPECT_EQ(ev.words[0], "120");
    EXPECT_EQ(ev.words[1], "11.87");
    EXPECT_EQ(ev.words[2], "0.52");
    // The message stops at "TiB,", so there is no duration for the third word, and the line must
    // not pass as a loaded total.
    EXPECT_EQ(
        p.parse(kStamp + " h x: INFO     Loaded a total of 120 plots of size 11.87 TiB,").kind,
        Kind::Other);

    ev = p.parse(
        kStamp +
        " 2.4.4 harvester chia.plotting.manager   : INFO     _plot_refresh_callback: event done, "
        "loaded 1250, removed 0, processed 1250, remaining 0, duration: 3.14 seconds, total plots: "
        "1250");
    // This line carries a client version, so the refresh message has to be recognised with its
    // words moved one place as well.
    EXPECT_EQ(ev.kind, Kind::PlotRefresh);
    EXPECT_EQ(ev.plots, 1250);

    struct Warn {
        std::string line;
        const char* text;
    };
    // The expected text starts at the first letter of the message, whether two or five blanks
    // follow the level. Chia and flax loggers must give the same kind.
    const Warn warnings[] = {
        {kStamp + " harvester chia.plotting.plot_tools: WARNING  Directory: /mnt/x does not exist.",
         "Directory: /mnt/x does not exist."},
        {kStamp + " harvester chia.plotting.manager   : WARNING  Not farming plot /mnt/a.plot. "
                  "Size is 0.1 GiB",
         "Not farming plot /mnt/a.plot. Size is 0.1 GiB"},
        {kStamp + " harvester flax.plotting.util      : WARNING  Directory: /mnt/y does not exist.",
         "Directory: /mnt/y does not exist."},
        {kStamp + " harvester chia.plotting.plot_tools: WARNING     five spaces", "five spaces"},
    };
    for (const Warn& w : warnings) {
        ev = p.parse(w.line);
        EXPECT_EQ(ev.kind, Kind::PlotWarning) << w.line;
        EXPECT_EQ(ev.text, w.text) << w.line;
    }

    ev = p.parse(
        kStamp +
        " harvester chia.plotting.plot_tools: INFO     Searching directories ['/mnt/a', '/mnt/b']");
    EXPECT_EQ(ev.kind, Kind::SearchingDirs);
    // The text begins at the opening bracket; the words before the list are not part of it.
    EXPECT_EQ(ev.text, "['/mnt/a', '/mnt/b']");
    ev = p.parse(kStamp +
                 " harvester chia.plotting.plot_tools: INFO     Searching directories none");
    EXPECT_EQ(ev.kind, Kind::SearchingDirs);
    // Without a bracketed list the kind stays SearchingDirs and the text is empty, so code using
    // this event has to cope with an empty list.
    EXPECT_TRUE(ev.text.isEmpty());
    EXPECT_EQ(
        p.parse(kStamp +
                " harvester chia.plotting.plot_tools: INFO     Found plot /mnt/a/x.plot of size 32")
            .kind,
        Kind::FoundPlot);
}

TEST(LogParserTest, SlowLookupWarningsOfBothGenerations) {
    LogParser p;
    struct Case {
        std::string line;
        Kind kind;
        double seconds;
    };
    // The second path contains a space, which moves the later words one place, so the seconds
    // cannot be found by a fixed word number counted from the start. The figure is followed by a
    // full stop: "12.4." must give 12.4 and "9." must give 9. A nan makes the line Other, and the
    // same message without a stamp is Skip.
    const Case cases[] = {
        {kStamp + " harvester chia.harvester.harvester: WARNING  Looking up qualities on "
                  "/mnt/a/plot-k32-x.plot took: 12.4. This should be below 5 seconds to minimize "
                  "risk of losing rewards.",
         Kind::SlowLookup, 12.4},
        {kStamp + " harvester chia.harvester.harvester: WARNING  Looking up qualities on "
                  "/mnt/my plots/p.plot took: 9. This should be below 8 seconds to minimize risk "
                  "of losing rewards.",
         Kind::SlowLookup, 9},
        {kStamp + " harvester flax.harvester.harvester: WARNING  Looking up qualities on /p "
                  "took: nan. This should be below 5 seconds",
         Kind::Other, 0},
        {"Looking up qualities on /p took: 7. This should be below 5 seconds", Kind::Skip, 0},
    };
    for (const Case& c : cases) {
        // Attaches the line to every failure in this round, so the checks below need not print it
        // themselves.
        SCOPED_TRACE(c.line);
        const LogEvent ev = p.parse(c.line);
        EXPECT_EQ(ev.kind, c.kind);
        // Rows that are no slow lookup expect 0, so a rejected nan must not be left in the event's
        // time.
        EXPECT_DOUBLE_EQ(ev.time, c.seconds);
    }
}

TEST(LogParserTest, FarmerConnectionLines) {
    LogParser p;
    EXPECT_EQ(p.parse(kStamp + " harvester harvester_server        : INFO     Connected with "
                               "farmer PeerInfo(host='10.0.0.5', port=8447)")
                  .kind,
              Kind::Connected);
    EXPECT_EQ(
        p.parse(kStamp +
                " harvester chia.harvester.harvester: INFO     peer disconnected {'host': 'x'}")
            .kind,
        Kind::Disconnected);
    EXPECT_EQ(
        p.parse(kStamp +
                " harvester chia.harvester.harvester: INFO     Reconnecting to peer {'host': 'x'}")
            .kind,
        Kind::Reconnecting);
    // Real loggers are padded to 24 characters; a short name's padding holds the five-space cut.
    LogEvent ev = p.parse(kStamp +
                          " harvester chia.server.server      : ERROR    Cannot connect to host "
                          "192.168.1.11:8447 ssl:True "
                          "[SSLCertVerificationError: (1, '[SSL: CERTIFICATE_VERIFY_FAILED] "
                          "certificate verify failed')]");
    EXPECT_EQ(ev.kind, Kind::CannotConnect);
    // The kind only says that the connection failed; the reason is given by separate flags, which
    // is why both are checked.
    EXPECT_TRUE(ev.certificateFailed);
    ev = p.parse(kStamp +
                 " harvester chia.server.server      : WARNING  Cannot connect to host "
                 "10.0.0.16:8447 ssl:<ssl.SSLContext "
                 "object at 0x7f9997210940> [Connect call failed ('10.0.0.16', 8447)]");
    EXPECT_EQ(ev.kind, Kind::CannotConnect);
    EXPECT_TRUE(ev.connectCallFailed);
    // The text mentions ssl twice, but that alone must not count as a certificate failure.
    EXPECT_FALSE(ev.certificateFailed);
    ev = p.parse(kStamp +
                 " harvester chia.server.server      : ERROR    Cannot connect to host "
                 "10.0.0.16:8447 timeout");
    EXPECT_TRUE(ev.timedOut);
    // A 24-character logger with a two-space WARNING has no five-space cut at
    // all: connection lines are still read by their markers.
    EXPECT_EQ(
        p.parse(
             kStamp +
             " harvester chia.harvester.harvester: WARNING  Cannot connect to host 10.0.0.16:8447")
            .kind,
        Kind::CannotConnect);
    // "Failed to connect to" is expected as Reconnecting, not as CannotConnect, although the
    // wording is close to that of the lines above.
    EXPECT_EQ(p.parse(kStamp + " 2.4.4 harvester chia.harvester.harvester: INFO     Failed to "
                               "connect to PeerInfo(_ip=IPv4Address('10.0.0.5'), _port=8447)")
                  .kind,
              Kind::Reconnecting);
    EXPECT_EQ(p.parse(kStamp + " harvester harvester               : INFO     Reconnecting to "
                               "peer {'host': '192.168.10.2', 'port': 8447}")
                  .kind,
              Kind::Reconnecting);
}

// A single nan would turn every later sum into nan, and an infinite time or a negative proof count
// would spoil totals too, so the whole line becomes Other. This differs from a word such as "fast"
// in the time's place, which counts as 0 and leaves the line a challenge.
TEST(LogParserTest, NumbersThatCannotBeSummedMakeALineUnreadable) {
    LogParser p;
    const std::string head = kStamp + " harvester chia.harvester.harvester: INFO     ";
    for (const char* body :
         {"1 plots were eligible for farming 5e6f... Found 0 proofs. Time: nan s. Total 9 plots",
          "1 plots were eligible for farming 5e6f... Found 0 proofs. Time: -inf s. Total 9 plots",
          "1 plots were eligible for farming 5e6f... Found -2 proofs. Time: 0.1 s. Total 9 plots"})
        EXPECT_EQ(p.parse(head + body).kind, Kind::Other) << body;
    // A plotting warning without a five-space cut that mentions the challenge
    // marker (its message is empty: nothing may be searched in it).
    EXPECT_EQ(p.parse(kStamp + " harvester chia.plotting.manager  : WARNING  Not farming plot "
                               "/p/x.plot. eligible for farming")
                  .kind,
              Kind::Other);
}

TEST(LogParserTest, StampsAreLocalTime) {
    LogParser p;
    // A leap day, the last millisecond of a day and the first moment of a year's last day, where a
    // slip in the day count or in rounding would show.
    for (const char* s :
         {"2023-05-01T08:30:00.125", "2024-02-29T23:59:59.999", "2023-12-31T00:00:00.000"}) {
        qint64 secs = 0;
        ASSERT_TRUE(p.parseStamp(s, &secs)) << s;
        // Qt reads an ISO text without a zone as local time, so both sides follow the zone of the
        // machine running the test. The first 19 characters end at the seconds; the fraction is
        // cut and not rounded, so 23:59:59.999 must still give second 59.
        const QDateTime expected = QDateTime::fromString(QString(s).left(19), Qt::ISODate);
        EXPECT_EQ(secs, expected.toSecsSinceEpoch()) << s;
    }
    qint64 secs = 0;
    // The separators are checked as well as the digits: a blank in place of the T, or a comma
    // before the fraction, makes the stamp unreadable.
    EXPECT_FALSE(p.parseStamp("2023-05-01 08:30:00.125", &secs));
    EXPECT_FALSE(p.parseStamp("2023-05-01T08:30:00,125", &secs));
}

}  // namespace
}  // namespace pw
