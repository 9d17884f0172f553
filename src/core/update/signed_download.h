#pragma once

#include "net/http.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>

namespace pw {

// The end of a signed download: its error, and on success the downloaded
// file open for reading with its SHA-256 (hex). Its bytes were hashed again
// through that very handle after the check, so reading them from it uses
// what was checked even if the path is replaced meanwhile. The file is
// closed after the call.
using VerifiedFn =
    std::function<void(const Error& err, bool cancelled, QFile* checked, const QByteArray& sha256)>;

// Downloads code into `partial` (resuming what an earlier attempt left) and,
// once it is complete, checks it against its signature sidecar (url + ".sig",
// from the same mirror), which must name `fileName` and `version`, before
// anything uses it; the hash is taken while the file is written. `verified`
// runs on the download's thread with the download's error (a cancelled
// download deleted), or the check's (the file deleted: resuming a bad file
// would only fail again), or no error and the checked file. With no trusted
// key nothing is downloaded at all.
DownloadStart downloadSigned(const QString& url, const QString& partial, const QString& fileName,
                             const QString& version, const QStringList& keys, double size,
                             const ProgressFn& progress, VerifiedFn verified,
                             std::function<void(const CancelHandle&)> onSent = nullptr);

// Writes the checked bytes (read to their end from `checked`, which is then
// closed) to `target`, beside it first and renamed over it, so that the
// target is whole or as it was.
Error saveChecked(QFile* checked, const QString& target);

}  // namespace pw
