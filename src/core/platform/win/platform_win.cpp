#include "platform/platform.h"

#include <QtGlobal>

namespace pw {

PathStyle nativePathStyle() { return PathStyle::Windows; }

namespace platform {

// "$HOMEDRIVE$HOMEPATH" expanded; a variable that is not set adds nothing.
QString defaultDataDirectory() {
    return qEnvironmentVariable("HOMEDRIVE") + qEnvironmentVariable("HOMEPATH");
}

}  // namespace platform
}  // namespace pw
