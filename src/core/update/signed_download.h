#pragma once

#include "net/http.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace pw {

// Downloads code into `partial` (resuming what an earlier attempt left) and,
// once it is complete, checks it against its signature sidecar (url + ".sig",
// from the same mirror) before anything uses it; the hash is taken while the
// file is written. `verified` runs on the download's thread with the
// download's error (a cancelled download deleted), or the check's (the file
// deleted: resuming a bad file would only fail again), or no error.
DownloadStart downloadSigned(const QString& url, const QString& partial, const QString& fileName,
                             const QStringList& keys, double size, const ProgressFn& progress,
                             CompletionFn verified,
                             std::function<void(const CancelHandle&)> onSent = nullptr);

}  // namespace pw
