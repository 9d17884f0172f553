#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw {

// Unpacks a zip archive (stored or deflated entries, traditional PKWARE or
// WinZip AES encryption with the first password) into `target`. When
// `folderName` is given and the first entry does not begin with
// "<folderName>/", the entries go into target/<folderName>/ instead.
// Entries that would land outside the target (.., absolute paths, drive
// letters) and link entries are refused. The first failing entry ends the
// unpacking; it leaves no partial file of its own behind.
Error DeCompress(const QString& folderName, const QString& archivePath, const QString& target,
                 const QStringList& passwords = {});

}  // namespace pw
