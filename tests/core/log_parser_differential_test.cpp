// The parser against its reference (the parser before its fast paths) on a
// generated log of every line family and client generation, with the damage
// real logs show (CRs, NUL runs, cut and very long lines) and random
// mutations of real lines: every field of every event must agree.
#include "harvest/log_parser.h"
#include "reference_log_parser.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

// These lines serve twice: each goes into the log in five fixed forms, and the random stage draws
// from the same list. The size of the list bounds those draws, so adding or removing an entry
// changes the random lines that follow from the seed. The last entry is empty on purpose, so code
// that works on these lines must cope with length zero.
std::vector<std::string> realLines() {
    const std::string s = "2023-05-01T08:30:00.125";
    // The same stamp with a version field before the service name. Both layouts occur below, as do
    // a stamp with no date and lines with no stamp.
    const std::string v = s + " 2.4.4";
    std::vector<std::string> lines = {
        s + " harvester chia.harvester.harvester: INFO     3 plots were eligible for farming "
            "4e3b0f2d9a... Found 1 proofs. Time: 0.53213 s. Total 1250 plots",
        v + " harvester chia.harvester.harvester: INFO     0 plots were eligible for farming "
            "4e3b0f2d9a... Found 0 proofs. Time: 0.00310 s. Total 1250 plots",
        s + " harvester flax.harvester.harvester: INFO     2 plots were eligible for farming "
            "4e3b0f2d9a... Found 0 proofs. Time: 0.2 s. Total 99 plots with staking 2x",
        "2025-06-01T08:30:00.125 2.5.7 harvester chia.harvester.harvester: INFO     "
        "challenge_hash: 4e3b0f2d9a ...3 plots were eligible for farming challengeFound 0 V1 "
        "proofs and 0 V2 qualities. Time: 0.12346 s. Total 1250 plots",
        "08:30:00.125 harvester chia.harvester.harvester: INFO     1 plots were eligible for "
        "farming 4e3b0f2d9a... Found 0 proofs. Time: 0.1 s. Total 5 plots",
        s + " harvester chia.harvester.harvester: WARNING  Looking up qualities on "
            "/mnt/a/plot-k32.plot took: 12.4. This should be below 5 seconds to minimize risk "
            "of losing rewards.",
        s + " harvester chia.plotting.plot_tools: INFO     Loaded a total of 224 plots of size "
            "22.17114472175126 TiB, in 0.10002422332763672 seconds",
        s + " harvester chia.plotting.plot_tools: INFO     Searching directories ['/mnt/a', "
            "'/mnt/b']",
        s + " harvester chia.plotting.plot_tools: INFO     Found plot /mnt/a/plot-k32-x.plot of "
            "size 32",
        s + " harvester chia.harvester.harvester: INFO     refresh_batch: loaded_plots 10, "
            "loaded_size 0.99 TiB, removed_plots 0, processed_plots 10, remaining_plots 0, "
            "duration: 0.12 seconds",
        s + " harvester chia.plotting.manager   : INFO     _plot_refresh_callback: event done, "
            "loaded 1250, removed 0, processed 1250, remaining 0, duration: 3.14 seconds, total "
            "plots: 1250",
        s + " harvester chia.plotting.util      : WARNING  Directory: /mnt/x does not exist.",
        s + " harvester chia.plotting.manager   : WARNING  Not farming plot /mnt/a/p.plot. Size "
            "is 60.1 GiB, but expected at least: 101.3 GiB. We assume the file is being copied.",
        s + " harvester chia.plotting.plot_tools: WARNING  Plot /mnt/p.plot has a farmer public "
            "key that is not in the farmer's pk list.",
        s + " harvester harvester_server        : INFO     Connected with farmer {'host': "
            "'192.168.1.10', 'port': 8447}",
        s + " harvester harvester_server        : INFO     Connected with farmer "
            "PeerInfo(host='192.168.1.10', port=8447)",
        v + " harvester harvester_server        : INFO     Connected with farmer "
            "PeerInfo(_ip=IPv4Address('192.168.1.10'), _port=8447)",
        s + " harvester chia.harvester.harvester: INFO     peer disconnected "
            "PeerInfo(host='192.168.1.10', port=8447)",
        s + " harvester harvester               : INFO     Reconnecting to peer {'host': "
            "'192.168.10.2', 'port': 8447}",
        s + " harvester chia.harvester.harvester: INFO     Failed to connect to "
            "PeerInfo(_ip=IPv4Address('10.0.0.16'), _port=8447)",
        "2021-05-10T01:31:49.990 harvester harvester_server        : INFO     Cannot connect to "
        "host 192.168.10.2:8447 ssl:True [SSLCertVerificationError: (1, '[SSL: "
        "CERTIFICATE_VERIFY_FAILED] certificate verify failed: certificate signature failure "
        "(_ssl.c:1129)')]",
        s + " harvester harvester_server        : INFO     Cannot connect to host "
            "10.0.0.16:8447 ssl:<ssl.SSLContext object at 0x7f9997210940> [Connect call failed "
            "('10.0.0.16', 8447)]",
        s + " harvester harvester_server        : INFO     Cannot connect to host 10.0.0.16:8447 "
            "ssl:True [连接超时 timeout]",
        s + " harvester chia.harvester.harvester: DEBUG    new_signage_point_harvester challenge "
            "4e3b0f2d9a sp 12",
        s + " harvester chia.harvester.harvester: ERROR    Exception in harvester",
        "Traceback (most recent call last):",
        "  File \"/usr/lib/chia/harvester.py\", line 42, in lookup",
        s + " daemon chia.daemon.server          : INFO     Connected with farmer? no: a daemon",
        // Today's clients: lookups of the new plot format, plots that cannot be
        // opened, failed lookups, dropped proofs, plots left out.
        "2025-06-01T08:30:00.125 2.5.7 harvester chia.harvester.harvester: WARNING  Looking up "
        "partial proofs on 1a2b3c4dtook: 9.12. This should be below 8 secondsto minimize risk "
        "of losing rewards.",
        s + " harvester chia.plotting.manager   : ERROR    Failed to open file "
            "/mnt/d1/plot-k32-2023-05-01-08-30-aa.plot. Invalid file size Traceback",
        s + " harvester chia.harvester.harvester: ERROR    Exception fetching qualities for "
            "/mnt/d1/plot-k32-x.plot. Bad file",
        s + " harvester chia.harvester.harvester: WARNING  No decompressor available. Cancelling "
            "qualities retrieving for /mnt/d1/plot-k32-c5.plot",
        s + " harvester chia.plotting.manager   : ERROR    GPU harvesting failed initialization. "
            "Falling back to CPU harvesting: 1 decompressors count, 4 threads.",
        v + " harvester chia.harvester.harvester: INFO     Proof dropped due to hard fork "
            "phase-out of v1 plots: /mnt/d2/plot-k32-old.plot",
        s + " harvester chia.harvester.harvester: INFO     Proof dropped due to line point "
            "compression for /mnt/d2/plot-k32-c7.plot",
        s + " harvester chia.plotting.manager   : WARNING  Not farming plot /mnt/a/c9.plot. Plot "
            "compression level: 9, max compression level allowed: 7.",
        s + " harvester chia.plotting.util      : WARNING  Error reading directory /mnt/x "
            "[Errno 5] Input/output error",
        "",
    };
    return lines;
}

// The parser's event comes first and the reference's second, and each message carries the line
// that was read. Fields are compared one by one, so a field added to LogEvent goes unchecked until
// it gets its own comparison here.
void expectSame(const LogEvent& a, const LogEvent& b, const std::string& line) {
    // With different kinds the other fields would only add noise, so this one is an ASSERT. It
    // returns from this helper alone, not from the test that called it, which is why the caller
    // looks for failures itself.
    ASSERT_EQ(a.kind, b.kind) << line;
    EXPECT_EQ(a.stamp, b.stamp) << line;
    EXPECT_EQ(a.text, b.text) << line;
    EXPECT_EQ(a.plots, b.plots) << line;
    EXPECT_EQ(a.eligible, b.eligible) << line;
    EXPECT_EQ(a.proofs, b.proofs) << line;
    // Both NaN or equal: the same bits are not required of a NaN.
    EXPECT_TRUE(a.time == b.time || (a.time != a.time && b.time != b.time)) << line;
    // A value differs from itself only when it is NaN. One NaN against 1.0 still fails: the
    // equality is false, and so is the second half of the pair.
    EXPECT_TRUE(a.size == b.size || (a.size != a.size && b.size != b.size)) << line;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.words[i], b.words[i]) << line;
    EXPECT_EQ(a.certificateFailed, b.certificateFailed) << line;
    EXPECT_EQ(a.connectCallFailed, b.connectCallFailed) << line;
    EXPECT_EQ(a.timedOut, b.timedOut) << line;
    EXPECT_EQ(a.leftOut, b.leftOut) << line;
    EXPECT_EQ(a.phaseOut, b.phaseOut) << line;
}

TEST(LogParserDifferentialTest, EveryLineIsReadAsTheReferenceReadsIt) {
    const std::vector<std::string> real = realLines();
    std::vector<std::string> log;
    // Five entries per real line, so 38 lines give 190. These forms don't depend on the generator.
    for (const std::string& l : real) {
        log.push_back(l);
        log.push_back(l + "\r");
        // The count constructor is needed here: a literal of NULs would be taken as a C string and
        // end at once. std::string keeps its length, so the text after the NULs still reaches the
        // parsers.
        log.push_back(std::string(7, '\0') + l);
        // The cut is by bytes: a line of 101 keeps its first 50, and the empty line stays empty.
        // It may fall inside a number, a word or a multi-byte character.
        log.push_back(l.substr(0, l.size() / 2));
        log.push_back(l + std::string(10000, 'x'));
    }
    // Random damage to real lines: bytes changed, dropped and doubled, pieces
    // of two lines joined; the same seed every run.
    QRandomGenerator gen(20261215);
    static const char kAlphabet[] = " .:_[]'0123456789WLSFCRTonectpladrfsiv\0\r\xe8\xb6\x85";
    // The explicit length keeps the NUL inside the array, where a plain C string conversion would
    // stop, and the minus one drops the terminator. The last three bytes are not ASCII and are
    // drawn singly, so a line can end up with broken multi-byte text.
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    for (int i = 0; i < 200000; ++i) {
        std::string l = real[gen.bounded(static_cast<quint32>(real.size()))];
        // Zero to three edits, so about a quarter of these lines go in undamaged.
        const int edits = static_cast<int>(gen.bounded(4u));
        // An erase can take the last byte, and the base line may be empty from the start. Either
        // way there is no byte left for an edit to index, so the loop ends.
        for (int e = 0; e < edits && !l.empty(); ++e) {
            const size_t at = gen.bounded(static_cast<quint32>(l.size()));
            switch (gen.bounded(4u)) {
                case 0:
                    l[at] = alphabet[gen.bounded(static_cast<quint32>(alphabet.size()))];
                    break;
                case 1:
                    // Takes one to eight bytes; erase stops at the end of the string, so at 98 of
                    // 100 it removes two at most.
                    l.erase(at, 1 + gen.bounded(8u));
                    break;
                case 2:
                    // Repeats up to 11 bytes in front of themselves: "abcdef" at 2 with length 3
                    // becomes "abcdecdef". Length 0 changes nothing.
                    l.insert(at, l.substr(at, gen.bounded(12u)));
                    break;
                default: {
                    const std::string& other = real[gen.bounded(static_cast<quint32>(real.size()))];
                    // Joins the head of this line to the tail of another. substr throws when its
                    // start is past the end, hence the min: with at 120 and another line of 40
                    // bytes, the start 60 becomes 40 and nothing is added. With at 0 the line is
                    // replaced by the other one whole.
                    l = l.substr(0, at) + other.substr(std::min(at / 2, other.size()));
                    break;
                }
            }
        }
        log.push_back(l);
    }
    // One object of each kind takes the whole log in the same order, so anything kept between
    // calls comes from the same input on both sides.
    LogParser parser;
    reference::ReferenceParser reference;
    // A catch-up passes over a line when the parser says it may: never a
    // challenge, never a proof dropped by the phase-out.
    LogParser quick;
    long passedOver = 0;
    for (const std::string& line : log) {
        const LogEvent expected = reference.parse(line);
        expectSame(parser.parse(line), expected, line);
        // The check runs one way: a true answer must be allowed by the reference's event, while a
        // needless false is no failure here and shows only in the final count. This object is
        // never asked to parse, so its answers can't lean on an earlier parse.
        if (quick.skippable(line)) {
            ++passedOver;
            // A ProofDropped event whose phaseOut is false may be passed over.
            EXPECT_TRUE(expected.kind != LogEvent::Kind::Challenge &&
                        !(expected.kind == LogEvent::Kind::ProofDropped && expected.phaseOut))
                << "passed over: " << line;
        }
        // Leaves before the final count, and keeps one fault from printing thousands of lines,
        // some over 10000 bytes long.
        if (::testing::Test::HasFailure()) return;  // one line is enough to see it
    }
    // Guards against a skippable that meets the rule above by refusing everything. The log holds
    // 200190 lines, so about half must be passed over.
    EXPECT_GT(passedOver, 100000);  // and it does pass over most lines of an old log
}

}  // namespace
}  // namespace pw
