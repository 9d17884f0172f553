#pragma once

#include "catalog/harvester_item.h"
#include "client/command.h"
#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw {

// The prefix of a fork's environment variables: ExeName in upper case, but
// "SSDCOIN" for the fork "ssd".
QString envPrefix(const HarvesterItem& item);

// The environment of every client run: <PREFIX>_ROOT and <PREFIX>_KEYS_ROOT,
// and for forks other than chia also CHIA_ROOT and CHIA_KEYS_ROOT (one entry
// per variable), then what the platform needs (PATH/HOME, or SYSTEMROOT).
QStringList forkEnvironment(const HarvesterItem& item,
                            const PathContext& ctx = PathContext::current());

// A run of the fork's client executable with `args`, in the fork environment.
Command CommandExecEnv(const HarvesterItem& item, const QStringList& args,
                       const PathContext& ctx = PathContext::current());

// The three runs that start a harvester, to be run in sequence in the
// client's folder: init -c <CA folder>, configure with the farmer, start.
std::vector<Command> startSequenceCommands(const HarvesterItem& item, const QString& caFolder,
                                           const QString& ip, qint64 port,
                                           const PathContext& ctx = PathContext::current());

// What every client run of the start sequence gets on its standard input.
inline const QByteArray kStartAnswers = QByteArrayLiteral("y\ny\ny\n");

// The installed client's version read from its folder names; also stored in
// item.Version. "-.-.-" when the folder is missing, the "unknown" text when
// nothing matches.
QString GetVersion(HarvesterItem& item, const PathContext& ctx = PathContext::current());
// The same without storing it.
QString readInstalledVersion(const HarvesterItem& item,
                             const PathContext& ctx = PathContext::current());

// The version that the sorted directory names of a client folder give, or an
// empty optional when none matches.
std::optional<QString> versionFromFolderNames(const QStringList& sortedDirs, const QString& exeName,
                                              const QString& name);

// The plot directories the client knows (`plots show`).
Result<QStringList> GetPlotsDir(const HarvesterItem& item);
QStringList plotDirsFromOutput(const QString& output);

// Deletes every file in `folder` whose name begins with "debug.log".
// With `keepCurrent` (a running harvester) the current debug.log is emptied
// in place instead of deleted: its client keeps writing into the same file.
Error RemoveLogFile(const QString& folder, bool keepCurrent = false);

// Restarts the harvester service (`start -r harvester`).
Error RebootHarvester(const HarvesterItem& item);

// Points the client at the record's farmer (`configure --set-farmer-peer`),
// as a start does; a running harvester takes it at its next restart.
Error ConfigureFarmer(const HarvesterItem& item);

}  // namespace pw
