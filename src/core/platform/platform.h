#pragma once

#include "common/error.h"
#include "common/paths.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace pw::platform {

// The data directory used when none is configured: the user's home folder
// ($HOME here, %HOMEDRIVE%%HOMEPATH% on Windows).
QString defaultDataDirectory();

// The user's language as a Windows language id (2052 Simplified Chinese,
// 1033 US English, 2057 British English, ...); 0 when it has none.
int systemLanguageId();

// The Windows language id of a locale.
int languageIdForLocale(const QString& bcp47Name);

// Variables of the program's own environment that every client run needs
// besides the fork's own (PATH and HOME here, SYSTEMROOT on Windows).
QStringList essentialEnvironment();

// Keeps a child from opening a console window (Windows); nothing elsewhere.
void hideConsoleWindow(QProcess& process);

// Holds this user's single-instance lock `name` for the life of the process
// (the system drops it when the process dies): a lock file in the user's
// runtime folder on Linux, a named mutex of the session on Windows. False
// when another process holds it already.
bool acquireSingleInstance(const QString& name);
// True when some process holds the lock `name` (this one included).
bool singleInstanceTaken(const QString& name);

// Linux: this user's folder for locks and sockets: $XDG_RUNTIME_DIR when it
// is the user's own and closed to others, else the home's config folder
// (made so); empty when neither can be had. Windows: empty (names of the
// session are used there).
QString runtimeFolder();
// This user, as a part of a name: the user id (Windows: the user name).
QString userTag();

// True when the process at the other end of the connected local socket (or
// pipe) `descriptor` runs as this process's user. `peerIsServer`: this end
// connected to it (Windows asks the pipe for the server's process then).
bool peerIsThisUser(qintptr descriptor, bool peerIsServer = false);

// Ends the sending half of a connected socket (the peer reads the end of
// what was sent) while it can still be read from; false when it cannot.
bool shutdownSending(qintptr descriptor);

// Calls `request` (on a thread of its own) when the process is asked to end:
// SIGINT or SIGTERM here, Ctrl+C, Ctrl+Break, the console closing or the
// installer's end request (pw-close-running) on Windows. Call it first in main(), before any other thread starts: the
// signals are taken from every thread the process makes afterwards.
void onTerminationRequest(std::function<void()> request);

// Replaces this process by `program` run with `args` (the same process id,
// output and parent: a service manager keeps following it). Returns only
// on failure; not available on Windows.
Error runInPlace(const QString& program, const QStringList& args);
// Whether `runInPlace` can work here (a running program's file can be
// replaced and run again in the same process).
bool canRunInPlace();

// Opens a regular file for reading without keeping its writer from renaming
// or deleting it (a client rotating its log). Never blocks (a FIFO or device
// at the path is refused, not waited on) and is not inherited by child
// processes. Null when it cannot be opened or is not a regular file.
std::FILE* openSharedForReading(const QString& path);

// What a file is, whatever its name: the device and inode here, the volume
// serial number and file index on Windows. Two names with the same identity
// are the same file; a rotated log and its successor differ.
struct FileIdentity {
    quint64 volume = 0;
    quint64 index = 0;
    bool valid = false;  // false: no such file, or it could not be asked
    qint64 size = -1;    // its size when asked: told with the identity, not part of it
    bool operator==(const FileIdentity& o) const {
        return volume == o.volume && index == o.index && valid == o.valid;
    }
};
// The identity of an open file.
FileIdentity fileIdentity(std::FILE* file);
// The identity of the file a path names now (invalid when there is none).
FileIdentity fileIdentityOfPath(const QString& path);
// Reads up to `n` bytes at `offset` of an open file without moving where
// the next read of the stream starts; the bytes read, or -1.
qint64 readAt(std::FILE* file, qint64 offset, char* buffer, qint64 n);

struct ProcessInfo {
    quint32 pid = 0;
    QString exePath;  // absolute path of the executable, native separators
};

// Every process whose executable path can be read.
Result<std::vector<ProcessInfo>> listProcesses();

// What a process uses: its resident memory and the processor time it has
// had so far (user and system). -1 for what cannot be read (the process
// ended, or belongs to someone else).
struct ProcessUsage {
    qint64 residentBytes = -1;
    double cpuSeconds = -1;
};
ProcessUsage processUsage(quint32 pid);

// The file system a path lies on: where it is mounted ("/mnt/d17", "D:\\"),
// the device behind it ("sdq1"; a volume's label or name on Windows) and
// the room left for this user. `ok` false when the path cannot be asked.
struct VolumeInfo {
    QString mount;
    QString device;
    qint64 freeBytes = -1;
    qint64 totalBytes = -1;
    bool ok = false;
};
VolumeInfo volumeOf(const QString& path);
// volumeOf for several paths, the mount table read once.
std::vector<VolumeInfo> volumesOf(const QStringList& paths);

// One entry of a folder, as readFolder gives it.
struct FolderEntry {
    QString name;
    bool folder = false;  // a folder, or (link true) a link to one
    bool link = false;    // a symbolic link (a junction or other reparse point on Windows)
    qint64 size = -1;     // files: their size
    qint64 modified = 0;  // files: last written, Unix seconds
};
// The folders in `folder` and the regular files whose names end with one of
// `suffixes` (size and time asked once each, following links); other
// entries are left out unasked. An error when the folder cannot be read.
Result<std::vector<FolderEntry>> readFolder(const QString& folder,
                                            const std::vector<std::string>& suffixes);

// Ends a process at once (SIGKILL / TerminateProcess).
Error killProcess(quint32 pid);

// A watch on one folder: `wake` runs (on a thread of the watch's own) soon
// after a file in it is written, created, renamed or removed. Dropping the
// handle ends the watch. alive() turns false when the folder went away.
class FolderWatch {
  public:
    virtual ~FolderWatch() = default;
    virtual bool alive() const = 0;
};
// Null when the system cannot watch `folder` (missing, or no such facility
// here): the caller then looks at its files by polling.
std::unique_ptr<FolderWatch> watchFolder(const QString& folder, std::function<void()> wake);

// What a socket error number of this system (as curl reports it) means, as
// far as the network code tells them apart.
enum class SocketFault { Refused, Reset, Other };
SocketFault socketFault(long osError);

// Renames `from` over `to` in one step, replacing `to` whole. Fails (and
// changes nothing) while `to` is a running program on Windows.
Error replaceFile(const QString& from, const QString& to);

// How long a file that someone holds open is tried again before its
// replacement counts as failed. Windows replaces no file that another
// program (a client reading its config) has open; elsewhere a reader never
// stands in the way, and nothing waits.
int busyFileRetryMs();

// Renames a folder (never over an existing one). On Windows a folder stays
// locked for a moment after a program in it has ended, and a scanner may
// hold a file in it: a refused rename is tried again for a few seconds.
bool renameFolder(const QString& from, const QString& to);

// Makes a file or folder this user's only: mode 0600 (a folder or a program
// 0700), or on Windows an access list of this user alone, no longer taken
// from the folder above (a folder's list also goes to what is made in it).
Error restrictToOwner(const QString& path);

// Whether others than this user may read `path`: a group or other mode bit,
// or on Windows an access list that lets anyone else in. `howToRestrict`
// gets the command that makes it this user's only, for a message.
bool readableByOthers(const QString& path, QString* howToRestrict = nullptr);

// Whether `program` is started when this user logs in, and switching it:
// the user's Run key on Windows (value "plotWarden"), an XDG autostart entry
// elsewhere ($XDG_CONFIG_HOME/autostart/plotwarden.desktop). An entry that
// names another program (another install folder) is not this one's.
bool startsAtLogin(const QString& program);
Error setStartAtLogin(const QString& program, bool on);

// The system's list of installed programs shows `version` for the install in
// `programFolder` (Windows: its uninstall entry, when the installer made one
// for that folder, so that a self-update is seen there too); the package
// manager keeps that list elsewhere, and this does nothing.
void recordInstalledVersion(const QString& programFolder, const QString& version);

// Ends this process at once with `status`: no destructors, no exit handlers
// and (on Windows) no library teardown, which would run while other threads
// are cut off mid-way.
[[noreturn]] void endProcessNow(int status);

}  // namespace pw::platform
