#pragma once

#include "common/error.h"
#include "common/paths.h"
#include "platform/platform.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace pw {

struct ForkProcessScan {
    QStringList names;  // fork folder names below the folder, first seen first
    QString prefix;     // the path in front of the folder, with its separator
    Error error;
};

// Running processes whose executable lies in a folder called `name` (for
// example "blockchain"): the fork folder below it and where it lies.
ForkProcessScan GetProcessNameListByPath(const QString& name);
ForkProcessScan scanForkFolders(PathStyle style,
                                const std::vector<platform::ProcessInfo>& processes,
                                const QString& name);

// Ids (decimal text) of the processes whose executable path begins with `path`.
Result<QStringList> GetProcessIdByPath(const QString& path);
QStringList processIdsUnder(PathStyle style, const std::vector<platform::ProcessInfo>& processes,
                            const QString& path);

// Ends the processes at once. No ids: nothing happens.
Error TaskKill(const QStringList& ids);

}  // namespace pw
