#include "platform/platform.h"

#include <QtGlobal>

namespace pw {

PathStyle nativePathStyle() { return PathStyle::Posix; }

namespace platform {

QString defaultDataDirectory() { return qEnvironmentVariable("HOME"); }

}  // namespace platform
}  // namespace pw
