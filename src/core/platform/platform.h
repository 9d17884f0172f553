#pragma once

#include "common/paths.h"

#include <QString>

namespace pw::platform {

// The data directory used when none is configured: the user's home folder
// ($HOME here, %HOMEDRIVE%%HOMEPATH% on Windows).
QString defaultDataDirectory();

}  // namespace pw::platform
