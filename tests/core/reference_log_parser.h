#pragma once

#include "harvest/log_parser.h"

#include <string>
#include <string_view>

namespace pw::reference {

// The log parser before its fast paths; the differential test's reference.
class ReferenceParser {
  public:
    LogEvent parse(std::string_view line);
    bool parseStamp(std::string_view stamp, qint64* seconds);

  private:
    int cachedKey_ = -1;
    int cachedYear_ = 0;
    qint64 cachedHourStart_ = 0;
    std::string scratch_;
};

}  // namespace pw::reference
