#pragma once

#include "common/error.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace pw {

// Bounds on what one unpacking may write: an archive of a few megabytes must
// not fill a disk. `maxRatio` bounds each entry's written size against the
// archive bytes read for it (checked from kRatioFloor written bytes on).
struct UnpackLimits {
    qint64 maxTotalBytes;
    double maxRatio;
};
inline constexpr qint64 kRatioFloor = 1 << 20;
// Fork client packages: a client bundle is a few hundred megabytes and packs
// 2 to 10 times; a deflate bomb packs about 1000 times.
inline constexpr UnpackLimits kPackageUnpackLimits{8LL << 30, 200};
// A CA archive holds a few small certificate and key files.
inline constexpr UnpackLimits kCaUnpackLimits{16LL << 20, 100};

// Unpacks a zip archive (stored or deflated entries, traditional PKWARE or
// WinZip AES encryption with the first password) into `target`. When
// `folderName` is given and the first entry does not begin with
// "<folderName>/", the entries go into target/<folderName>/ instead.
// Entries that would land outside the target (.., absolute paths, drive
// letters) and link entries are refused. The first failing entry ends the
// unpacking; it leaves no partial file of its own behind. A breach of
// `limits` ends it too and removes everything this unpacking wrote. Files
// get 0644, or 0755 when the entry is executable.
Error DeCompress(const QString& folderName, const QString& archivePath, const QString& target,
                 const QStringList& passwords = {},
                 const UnpackLimits& limits = kPackageUnpackLimits);
// The same from an archive already open for reading (read through its handle,
// never by its name again).
Error DeCompress(const QString& folderName, QFile& archive, const QString& target,
                 const QStringList& passwords = {},
                 const UnpackLimits& limits = kPackageUnpackLimits);

}  // namespace pw
