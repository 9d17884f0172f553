#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace pw::bench {

// A figure of this process from /proc/self/status, in KiB ("VmRSS:" is the
// resident memory now, "VmHWM:" its peak); 0 when it cannot be read.
inline long residentKiB(const char* field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// The processor time this process has taken so far (user and system), in seconds.
inline double processorSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

}  // namespace pw::bench
