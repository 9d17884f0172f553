/*
 * Feeds single harvester log lines to LogParser::parse and compares the LogEvent that comes back,
 * first its kind and then the fields that kind fills. Three outcomes recur: Skip for a line
 * without a valid stamp at its start, Other for a stamped line that is not recognised or has
 * unusable values, and a specific kind for the rest. Most tests are tables of lines run through
 * one parser, so a line's result must not depend on the lines before it. The larger table near the
 * end also walks kLogMarkers, tying the parser's marker table to the sample lines here.
 */
#include "harvest/log_parser.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace pw {
namespace {

using Kind = LogEvent::Kind;

// A std::string, not a char pointer, so that kStamp + " harvester ..." joins text; two plain
// literals cannot be added. It has 23 characters with exactly three fraction digits, the form the
// parser accepts.
const std::string kStamp = "2023-05-01T08:30:00.125";

// The numbers must be found although their places differ: a version word may stand after the
// stamp, text may follow the plot count, and one generation glues "...3" and "challengeFound"
// together. A full classic message has 16 words, and the last check cuts it to 14 by dropping "120
// plots".
TEST(LogParserTest, ChallengeLinesOfEveryClientGeneration) {
    LogParser p;
    // The rows give the numbers in the order eligible, proofs, plots, time. The first row expects
    // 3, 1, 120 and 0.51234, although the total of plots stands last in the line.
    struct Case {
        std::string line;
        Kind kind;
        qint64 eligible, proofs, plots;
        double time;
    };
    // The 2.5.7 row has two counts, "0 V1 proofs" and "0 V2 qualities", and expects proofs to be
    // 0. In the staking row the total must stay 99, with the "2x" behind it ignored.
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
    // EXPECT checks carry on after a mismatch, so one run reports all the rows that fail, and the
    // line streamed into the message tells which row it was.
    for (const Case& c : cases) {
        const LogEvent ev = p.parse(c.line);
        EXPECT_EQ(ev.kind, c.kind) << c.line;
        EXPECT_EQ(ev.eligible, c.eligible) << c.line;
        EXPECT_EQ(ev.proofs, c.proofs) << c.line;
        EXPECT_EQ(ev.plots, c.plots) << c.line;
        // EXPECT_DOUBLE_EQ allows for a few units of rounding in the last place, so the decimal
        // text 0.51234 need not convert bit for bit to the literal in the table.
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

// Skip differs from Other: it is the answer for text that does not start with a usable stamp, such
// as the traceback lines Python writes below an error. What follows the stamp plays no part in
// these rows.
TEST(LogParserTest, LinesThatAreNotLogLines) {
    LogParser p;
    // The stamps fail in different ways: two fraction digits instead of three, a time without a
    // date, and a month 13 that has the right shape but is no date. A check of length and
    // separators alone would let the last one through.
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

// A run of NUL bytes in front of a line must not hide its stamp, or a good challenge line would be
// lost as Skip.
TEST(LogParserTest, NulBytesBeforeALineAreDropped) {
    LogParser p;
    // The count constructor is needed here, because a literal with NUL bytes turned into a
    // std::string would end at the first of them.
    const std::string line =
        std::string(40, '\0') + kStamp +
        " harvester chia.harvester.harvester: INFO     3 plots were eligible for farming 5e6f... "
        "Found 1 proofs. Time: 0.5 s. Total 120 plots";
    // The message is an ordinary challenge once the 40 bytes are gone. Checking plots as well as
    // the kind shows that the positions of the numbers are taken after the drop.
    const LogEvent ev = p.parse(line);
    EXPECT_EQ(ev.kind, Kind::Challenge);
    EXPECT_EQ(ev.plots, 120);
    // With nothing but NUL bytes, dropping them leaves an empty line, which is Skip just as "" is.
    EXPECT_EQ(p.parse(std::string(100, '\0')).kind, Kind::Skip);
}

// Covers the lines about finding and loading plots. Some kinds give numbers, some give text, and
// FoundPlot is checked by its kind alone.
TEST(LogParserTest, PlotLoadingAndWarnings) {
    LogParser p;
    LogEvent ev =
        p.parse(kStamp +
                " harvester chia.plotting.plot_tools: INFO     Loaded a total of 120 plots of size "
                "11.87 TiB, in 0.52 seconds");
    EXPECT_EQ(ev.kind, Kind::LoadedTotal);
    EXPECT_EQ(ev.plots, 120);
    EXPECT_DOUBLE_EQ(ev.size, 11.87);
    // The words keep the numbers as they were written, without unit or punctuation: "120", "11.87"
    // and "0.52" are the plot count, the size and the seconds, in the order of the line.
    EXPECT_EQ(ev.words[0], "120");
    EXPECT_EQ(ev.words[1], "11.87");
    EXPECT_EQ(ev.words[2], "0.52");
    // The marker text alone is not enough. This line stops after the size, so the seconds are
    // missing and it must fall back to Other rather than yield a half-filled event.
    EXPECT_EQ(
        p.parse(kStamp + " h x: INFO     Loaded a total of 120 plots of size 11.87 TiB,").kind,
        Kind::Other);

    // The refresh line must be read behind a version word too. "event done" matters here: the same
    // callback's "event started" line is expected as Other in the larger table below.
    ev = p.parse(
        kStamp +
        " 2.4.4 harvester chia.plotting.manager   : INFO     _plot_refresh_callback: event done, "
        "loaded 1250, removed 0, processed 1250, remaining 0, duration: 3.14 seconds, total plots: "
        "1250");
    EXPECT_EQ(ev.kind, Kind::PlotRefresh);
    EXPECT_EQ(ev.plots, 1250);

    // text is the message as a user should see it, without stamp, logger, level or the padding
    // after the level.
    struct Warn {
        std::string line;
        const char* text;
    };
    // WARNING is normally followed by two spaces, so a cut at five spaces cannot find these
    // messages. The last row does have five, and its text must still start at the first word. The
    // flax row shows that the logger's first part need not be chia.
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

    // The list is handed on as written, with its brackets and quotes; splitting it into
    // directories is not part of this event.
    ev = p.parse(
        kStamp +
        " harvester chia.plotting.plot_tools: INFO     Searching directories ['/mnt/a', '/mnt/b']");
    EXPECT_EQ(ev.kind, Kind::SearchingDirs);
    EXPECT_EQ(ev.text, "['/mnt/a', '/mnt/b']");
    // Without a bracketed list the line is still SearchingDirs, but its text stays empty. Code
    // that uses the event must be ready for that.
    ev = p.parse(kStamp +
                 " harvester chia.plotting.plot_tools: INFO     Searching directories none");
    EXPECT_EQ(ev.kind, Kind::SearchingDirs);
    EXPECT_TRUE(ev.text.isEmpty());
    EXPECT_EQ(
        p.parse(kStamp +
                " harvester chia.plotting.plot_tools: INFO     Found plot /mnt/a/x.plot of size 32")
            .kind,
        Kind::FoundPlot);
}

// The seconds stand after "took:". In the second row the path holds a space, which moves every
// later word by one, and 9 must still be found; a fixed word position would miss it.
TEST(LogParserTest, SlowLookupWarningsOfBothGenerations) {
    LogParser p;
    // seconds is 0 for the rows that are not SlowLookup, so the loop also checks that a refused
    // line leaves the event's time at 0.
    struct Case {
        std::string line;
        Kind kind;
        double seconds;
    };
    // The full stop right after the number ends the sentence and must not spoil it: "12.4." gives
    // 12.4 and "9." gives 9. The nan row is refused as Other. The last row has the marker but no
    // stamp and is Skip, so the stamp decides before the marker does.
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
        // The trace adds the line to the message of any check that fails in this round of the
        // loop, so the checks below need not stream it themselves.
        SCOPED_TRACE(c.line);
        const LogEvent ev = p.parse(c.line);
        EXPECT_EQ(ev.kind, c.kind);
        EXPECT_DOUBLE_EQ(ev.time, c.seconds);
    }
}

// Follows the connection to the farmer through its kinds. A failed connection has one kind,
// CannotConnect, whatever the level of the line, and separate flags carry the cause.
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
    // The cause comes from the bracketed error behind the host, here the failed certificate check.
    EXPECT_TRUE(ev.certificateFailed);
    ev = p.parse(kStamp +
                 " harvester chia.server.server      : WARNING  Cannot connect to host "
                 "10.0.0.16:8447 ssl:<ssl.SSLContext "
                 "object at 0x7f9997210940> [Connect call failed ('10.0.0.16', 8447)]");
    EXPECT_EQ(ev.kind, Kind::CannotConnect);
    EXPECT_TRUE(ev.connectCallFailed);
    // The line does mention ssl and SSLContext, yet that is no certificate problem. Matching on
    // "ssl" alone would set this flag wrongly for a host that merely refused the call.
    EXPECT_FALSE(ev.certificateFailed);
    ev = p.parse(kStamp +
                 " harvester chia.server.server      : ERROR    Cannot connect to host "
                 "10.0.0.16:8447 timeout");
    // This line has no bracketed error at all; the bare word "timeout" after the host is enough to
    // set the flag.
    EXPECT_TRUE(ev.timedOut);
    // A 24-character logger with a two-space WARNING has no five-space cut at
    // all: connection lines are still read by their markers.
    EXPECT_EQ(
        p.parse(
             kStamp +
             " harvester chia.harvester.harvester: WARNING  Cannot connect to host 10.0.0.16:8447")
            .kind,
        Kind::CannotConnect);
    // "Failed to connect to" is counted as Reconnecting, not as CannotConnect, although the
    // wording is close. The event carries the same meaning as the "Reconnecting to peer" line
    // below.
    EXPECT_EQ(p.parse(kStamp + " 2.4.4 harvester chia.harvester.harvester: INFO     Failed to "
                               "connect to PeerInfo(_ip=IPv4Address('10.0.0.5'), _port=8447)")
                  .kind,
              Kind::Reconnecting);
    // The logger name has 9 characters and is padded with 15 spaces to 24. A cut at the first five
    // spaces would land inside that padding, before the level, so the marker has to be found
    // without relying on the cut.
    EXPECT_EQ(p.parse(kStamp + " harvester harvester               : INFO     Reconnecting to "
                               "peer {'host': '192.168.10.2', 'port': 8447}")
                  .kind,
              Kind::Reconnecting);
}

// A count that is no number is read as 0 and the line stays a Challenge, as the first test shows.
// Values that do parse but would ruin a running total are different: one nan turns every later sum
// into nan, so the whole line is refused.
TEST(LogParserTest, NumbersThatCannotBeSummedMakeALineUnreadable) {
    LogParser p;
    const std::string head = kStamp + " harvester chia.harvester.harvester: INFO     ";
    // Apart from the one bad value these are complete challenge messages of 16 words, so the value
    // is the reason they become Other. Besides nan and an infinite time, a negative count is
    // refused.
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

// The stamps carry no zone, so they are read in the zone of the machine that runs the test. The
// expected value is worked out in the same zone, and the test therefore holds wherever it runs.
TEST(LogParserTest, StampsAreLocalTime) {
    LogParser p;
    // The dates sit on edges: a leap day, the last second of a day and the last day of a year. The
    // fraction .999 must be cut off and not rounded, or 23:59:59.999 would give the first second
    // of the next day.
    for (const char* s :
         {"2023-05-01T08:30:00.125", "2024-02-29T23:59:59.999", "2023-12-31T00:00:00.000"}) {
        qint64 secs = 0;
        // ASSERT leaves the test when parsing fails, so secs is not compared while it still holds
        // its starting 0.
        ASSERT_TRUE(p.parseStamp(s, &secs)) << s;
        // The first 19 characters end with the seconds, so the fraction is left out. An ISO text
        // without an offset is local time to Qt.
        const QDateTime expected = QDateTime::fromString(QString(s).left(19), Qt::ISODate);
        EXPECT_EQ(secs, expected.toSecsSinceEpoch()) << s;
    }
    qint64 secs = 0;
    // The separators are fixed: a space in place of the T, or a comma in place of the point before
    // the fraction, makes parseStamp return false.
    EXPECT_FALSE(p.parseStamp("2023-05-01 08:30:00.125", &secs));
    EXPECT_FALSE(p.parseStamp("2023-05-01T08:30:00,125", &secs));
}

}  // namespace
}  // namespace pw

namespace pw {
namespace {

// The lines of today's clients that matter to a farmer, as they write them
// (levels padded, so most have no five-space cut), each with the event it
// is; and every row of the parser's marker table is met by one of them.
TEST(LogParserTest, TodaysClientLinesAreKnownByWhatTheySay) {
    // The header common to the rows with a version word. The older lines further down start from
    // kStamp instead, so both header forms pass through the same table.
    const std::string s = "2025-06-01T08:30:00.125 2.5.7 harvester ";
    // flag and time have defaults, so a row names them just where its kind uses them. flag stands
    // for leftOut in a PlotWarning row and for phaseOut in a ProofDropped row.
    struct Case {
        std::string line;
        Kind kind;
        std::string text;   // the event's text, where it has one
        bool flag = false;  // leftOut or phaseOut
        double time = 0;
    };
    // Some rows hold traps: "1a2b3c4dtook:" has no space before the word, "/mnt/d 1/" has a space
    // inside the path, and ".plot2" must not be cut to ".plot". PlotLoadFailed and ProofDropped
    // give the path alone as text, while PlotWarning and LookupFailed give the whole message.
    const Case cases[] = {
        {s + "chia.harvester.harvester: WARNING  Looking up partial proofs on 1a2b3c4dtook: 9.12. "
             "This should be below 8 secondsto minimize risk of losing rewards.",
         Kind::SlowLookup, "", false, 9.12},
        {s + "chia.harvester.harvester: WARNING  Looking up qualities on /mnt/a/plot-k32-x.plot "
             "took: 12.4. This should be below 8 seconds to minimize risk of losing rewards.",
         Kind::SlowLookup, "", false, 12.4},
        {s + "chia.plotting.manager   : ERROR    Failed to open file /mnt/d "
             "1/plot-k32-2023-aa.plot. "
             "[Errno 5] Input/output error Traceback (most recent call last):",
         Kind::PlotLoadFailed, "/mnt/d 1/plot-k32-2023-aa.plot"},
        {s + "chia.plotting.manager   : ERROR    Failed to open file /mnt/d/plot-k34-bb.plot2. bad",
         Kind::PlotLoadFailed, "/mnt/d/plot-k34-bb.plot2"},
        {"  File \"/chia/plotting/manager.py\", line 300, in process_file", Kind::Skip, ""},
        {s + "chia.plotting.util      : WARNING  Error checking if directory /mnt/x exists: "
             "[Errno 13] Permission denied",
         Kind::PlotWarning,
         "Error checking if directory /mnt/x exists: [Errno 13] Permission denied"},
        {s + "chia.plotting.util      : WARNING  Error reading directory /mnt/x [Errno 5] I/O "
             "error",
         Kind::PlotWarning, "Error reading directory /mnt/x [Errno 5] I/O error"},
        {s + "chia.plotting.manager   : WARNING  Not farming plot /mnt/a/c9.plot. Plot compression "
             "level: 9, max compression level allowed: 7.",
         Kind::PlotWarning,
         "Not farming plot /mnt/a/c9.plot. Plot compression level: 9, max compression level "
         "allowed: 7.",
         true},
        {s + "chia.plotting.manager   : WARNING  Plot /mnt/a/p.plot has a pool public key that is "
             "not in the farmer's pool pk list.",
         Kind::PlotWarning,
         "Plot /mnt/a/p.plot has a pool public key that is not in the farmer's pool pk list.",
         true},
        {s + "chia.plotting.manager   : WARNING  Not farming plot /mnt/a/p.plot. Size is 60.1 GiB, "
             "but expected at least: 101.3 GiB. We assume the file is being copied.",
         Kind::PlotWarning,
         "Not farming plot /mnt/a/p.plot. Size is 60.1 GiB, but expected at least: 101.3 GiB. We "
         "assume the file is being copied."},
        {s + "chia.harvester.harvester: ERROR    Exception fetching qualities for /mnt/a/x.plot. "
             "bad data",
         Kind::LookupFailed, "Exception fetching qualities for /mnt/a/x.plot. bad data"},
        {s + "chia.harvester.harvester: ERROR    Exception fetching full proof for /mnt/a/x.plot. "
             "bad data",
         Kind::LookupFailed, "Exception fetching full proof for /mnt/a/x.plot. bad data"},
        {s + "chia.harvester.harvester: ERROR    Error using prover object Invalid file",
         Kind::LookupFailed, "Error using prover object Invalid file"},
        {s + "chia.harvester.harvester: WARNING  No decompressor available. Cancelling qualities "
             "retrieving for /mnt/a/c5.plot",
         Kind::LookupFailed,
         "No decompressor available. Cancelling qualities retrieving for /mnt/a/c5.plot"},
        {s + "chia.harvester.harvester: WARNING  No decompressor available. Cancelling full proof "
             "retrieving for /mnt/a/c5.plot",
         Kind::LookupFailed,
         "No decompressor available. Cancelling full proof retrieving for /mnt/a/c5.plot"},
        {s + "chia.plotting.manager   : ERROR    GPU harvesting failed initialization. Falling "
             "back "
             "to CPU harvesting: 2 decompressors count, 8 threads.",
         Kind::LookupFailed,
         "GPU harvesting failed initialization. Falling back to CPU harvesting: 2 decompressors "
         "count, 8 threads."},
        {s + "chia.harvester.harvester: INFO     Proof dropped due to line point compression for "
             "/mnt/a/c7.plot",
         Kind::ProofDropped, "/mnt/a/c7.plot"},
        {s + "chia.harvester.harvester: INFO     Proof dropped due to hard fork phase-out of v1 "
             "plots: /mnt/b/plot-k32-old.plot",
         Kind::ProofDropped, "/mnt/b/plot-k32-old.plot", true},
        {s + "chia.harvester.harvester: INFO     File: /mnt/b/plot-k32-old.plot Plot ID: ab12, "
             "challenge: cd34",
         Kind::Other, ""},
        {s + "chia.harvester.harvester: INFO     _plot_refresh_callback: event started, loaded 0, "
             "removed 0, processed 0, remaining 1250, duration: 0.00 seconds, total plots: 0",
         Kind::Other, ""},
        {s + "chia.harvester.harvester: INFO     _plot_refresh_callback: event done, loaded 1250, "
             "removed 0, processed 1250, remaining 0, duration: 3.14 seconds, total plots: 1250",
         Kind::PlotRefresh, ""},
        {kStamp + " harvester chia.plotting.plot_tools: INFO     Searching directories ['/mnt/a']",
         Kind::SearchingDirs, "['/mnt/a']"},
        {kStamp +
             " harvester chia.plotting.plot_tools: INFO     Found plot /mnt/a/x.plot of size 32",
         Kind::FoundPlot, ""},
        {kStamp + " harvester chia.plotting.plot_tools: WARNING  Directory: /mnt/x does not exist.",
         Kind::PlotWarning, "Directory: /mnt/x does not exist."},
        {kStamp + " harvester chia.plotting.plot_tools: INFO     Loaded a total of 224 plots of "
                  "size 22.17 TiB, in 0.10 seconds",
         Kind::LoadedTotal, ""},
        {kStamp + " harvester chia.harvester.harvester: INFO     refresh_batch: loaded_plots 10, "
                  "loaded_size 0.99 TiB, removed_plots 0, processed_plots 10, remaining_plots 0, "
                  "duration: 0.12 seconds",
         Kind::RefreshBatch, ""},
        {kStamp + " harvester harvester_server        : INFO     Connected with farmer "
                  "PeerInfo(_ip=IPv4Address('192.168.1.10'), _port=8447)",
         Kind::Connected, ""},
        {kStamp + " harvester chia.harvester.harvester: INFO     peer disconnected "
                  "PeerInfo(host='192.168.1.10', port=8447)",
         Kind::Disconnected, ""},
        {kStamp + " harvester harvester               : INFO     Reconnecting to peer {'host': "
                  "'192.168.10.2', 'port': 8447}",
         Kind::Reconnecting, ""},
        {kStamp + " harvester chia.harvester.harvester: INFO     Failed to connect to "
                  "PeerInfo(_ip=IPv4Address('10.0.0.16'), _port=8447)",
         Kind::Reconnecting, ""},
        {kStamp + " harvester harvester_server        : INFO     Cannot connect to host "
                  "10.0.0.16:8447 ssl:True [Connect call failed ('10.0.0.16', 8447)]",
         Kind::CannotConnect, ""},
        {kStamp + " harvester chia.harvester.harvester: INFO     3 plots were eligible for farming "
                  "5e6f7a8b9c... Found 1 proofs. Time: 0.51234 s. Total 120 plots",
         Kind::Challenge, ""},
    };
    LogParser p;
    // One entry for each row of kLogMarkers, set once a sample line has met that row.
    std::vector<bool> rowMet(kLogMarkerCount, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const LogEvent ev = p.parse(c.line);
        EXPECT_EQ(ev.kind, c.kind);
        // A Skip row has no fields worth comparing and must not count towards the marker table
        // either, so the rest of the round is left out.
        if (c.kind == Kind::Skip) continue;
        // An empty expected text normally means that the text is not compared, as in the Challenge
        // rows. PlotLoadFailed is compared in any case, because there an empty path would be a
        // real result.
        if (!c.text.empty() || c.kind == Kind::PlotLoadFailed) {
            EXPECT_EQ(ev.text.toStdString(), c.text);
        }
        // leftOut is true for a plot refused for good reasons in its own data, such as compression
        // level 9 above the allowed 7 or a foreign pool key. It is false for a plot that may still
        // be being copied, and for directory warnings.
        if (c.kind == Kind::PlotWarning) {
            EXPECT_EQ(ev.leftOut, c.flag);
        }
        if (c.kind == Kind::ProofDropped) {
            EXPECT_EQ(ev.phaseOut, c.flag);
        }
        if (c.kind == Kind::SlowLookup) {
            EXPECT_DOUBLE_EQ(ev.time, c.time);
        }
        // A row counts as met when the line contains its marker and the event has its kind. The
        // marker alone would prove little, since a line can contain the words and still be read as
        // another kind. One line may meet several rows.
        for (size_t i = 0; i < kLogMarkerCount; ++i)
            if (kLogMarkers[i].kind == ev.kind &&
                c.line.find(kLogMarkers[i].marker) != std::string::npos)
                rowMet[i] = true;
    }
    // Works from the marker table back to the samples: a new row in kLogMarkers fails here until a
    // line for it is added to the cases above.
    for (size_t i = 0; i < kLogMarkerCount; ++i)
        EXPECT_TRUE(rowMet[i]) << "no line of the table has the marker " << kLogMarkers[i].marker;
}

}  // namespace
}  // namespace pw

namespace pw {
namespace {

// A plot the client will not farm is kept by name with its reason, for the
// plot list.
TEST(LogParserTest, APlotLineNamesThePlotAndWhy) {
    // The header stops before the level, because the rows below use both WARNING and ERROR.
    const std::string s = "2025-06-01T08:30:00.125 2.5.7 harvester chia.plotting.manager   : ";
    // reason is a short fixed word for the causes the parser knows, such as "compression" or
    // "copying". For a file that could not be opened it is the client's own text after the file
    // name.
    struct Case {
        std::string line, plot, reason;
    } cases[] = {
        {s + "WARNING  Not farming plot /mnt/a/c9.plot. Plot compression level: 9, max "
             "compression level allowed: 7.",
         "/mnt/a/c9.plot", "compression"},
        {s + "WARNING  Not farming compressed plot /mnt/a/c3.plot. Plot compression level: 3, "
             "because parallel_decompressor_count is set to 0 in config.yaml.",
         "/mnt/a/c3.plot", "compression"},
        {s + "WARNING  Plot /mnt/a b/p.plot has a pool public key that is not in the farmer's "
             "pool pk list.",
         "/mnt/a b/p.plot", "poolKey"},
        {s + "WARNING  Plot /mnt/a/p.plot has a farmer public key that is not in the farmer's pk "
             "list.",
         "/mnt/a/p.plot", "farmerKey"},
        {s + "WARNING  Not farming plot /mnt/a/p.plot. Size is 60.1 GiB, but expected at least: "
             "101.3 GiB. We assume the file is being copied.",
         "/mnt/a/p.plot", "copying"},
        {s + "WARNING  Have multiple copies of the plot plot-k32-x.plot in ['/a/plot-k32-x.plot', "
             "'/b/plot-k32-x.plot']",
         "plot-k32-x.plot", "duplicate"},
        {s + "WARNING  Directory: /mnt/x does not exist.", "", ""},
        {s + "ERROR    Failed to open file /mnt/d/plot-k34-bb.plot2. Invalid file: bad magic. "
             "Traceback (most recent call last):",
         "/mnt/d/plot-k34-bb.plot2", "Invalid file: bad magic. Traceback (most recent call last):"},
    };
    LogParser p;
    // Empty values are compared as well: the missing directory is a warning about no single plot,
    // so both plot and reason must stay empty. The duplicate row expects the bare file name, since
    // that line names the plot before it lists the paths.
    for (const Case& c : cases) {
        const LogEvent ev = p.parse(c.line);
        EXPECT_EQ(ev.plot.toStdString(), c.plot) << c.line;
        EXPECT_EQ(ev.reason.toStdString(), c.reason) << c.line;
    }
}

}  // namespace
}  // namespace pw
