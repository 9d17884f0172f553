#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw {

// Packs the regular files below `folder` into a new zip archive at
// `archivePath`, each entry named `prefix` + "/" + its path below the folder
// (its path alone when `prefix` is empty),
// encrypted with WinZip AES-256 under `password` (none when empty). Links
// are left out (the unpacking refuses them), and so is anything they lead
// to; executables keep their mode. `maxBytes` bounds the files' total size
// (0: no bound). The archive is written beside its place and renamed into
// it, so a failure leaves no half archive. A file kept from group and
// others, or named *.key, is packed with mode 0600. The links left out are
// listed in `skippedLinks` (paths below the folder) when given. `maxFiles`
// bounds the number of entries (0: no bound). A relative folder is taken
// from the working folder.
Error packFolder(const QString& folder, const QString& prefix, const QString& password,
                 const QString& archivePath, qint64 maxBytes = 0,
                 QStringList* skippedLinks = nullptr, int maxFiles = 0);

}  // namespace pw
