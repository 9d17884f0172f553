// libFuzzer target for the log-line parser and the statistics it feeds.
// Not part of the test run; scripts/fuzz.sh builds and runs it.
#include "harvest/log_parser.h"
#include "harvest/statistics.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pw::LogParser parser;
    pw::HarvesterTotal total;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // Lines as the follower cuts them: at line feeds, the last one unterminated.
    for (;;) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        const pw::LogEvent ev = parser.parse(line);
        if (ev.kind == pw::LogEvent::Kind::Challenge) {
            pw::applyChallenge(total, ev);
            // What reaches the database must always be storable numbers.
            if (!std::isfinite(total.HarvestsTimeSum) || !std::isfinite(total.EligibleTimeSum) ||
                total.HarvestsTimeSum < 0 || total.ProofsSum < 0 || total.EligibleSum < 0 ||
                total.Plots < 0)
                std::abort();
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
