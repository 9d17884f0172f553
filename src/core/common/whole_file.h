#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QString>

namespace pw {

// Puts `data` at `path` whole or not at all: written beside it, the bytes on
// disk counted, then renamed over the old file (whose permissions it keeps).
// Windows replaces no file another program holds open (a client reading its
// config, a server sending the file): the rename is tried again for
// platform::busyFileRetryMs(). The error reads "<path>: <why>".
Error writeFileWhole(const QString& path, const QByteArray& data);

}  // namespace pw
