/*
 * Answers the program's platform questions on Linux with system calls, Qt and the tables under
 * /proc. Failures come back as an Error, a null, a -1, a false or a struct marked invalid, so
 * callers check results instead of catching. Lock calls go through runtimeFolder and
 * openInstanceLock, volume calls through mountTable and volumeIn, and the login entry is both
 * written and recognised with execArgument, so a change to one of these helpers reaches all its
 * callers. Lasting state includes the descriptors acquireSingleInstance keeps open and the signal
 * mask and waiting thread of onTerminationRequest, which has to run before other threads start.
 */
#include "common/paths.h"
#include "platform/platform.h"

#include "common/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtGlobal>

#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace pw {

PathStyle nativePathStyle() {
    return PathStyle::Posix;
}

namespace platform {

// Empty when HOME is not set; no other source is tried here.
QString defaultDataDirectory() {
    return qEnvironmentVariable("HOME");
}

// Gives "NAME=value" strings. A variable that is not set is left out, while one set to nothing
// still yields "HOME=", so a client sees the same difference this process does.
QStringList essentialEnvironment() {
    QStringList env;
    for (const char* name : {"PATH", "HOME"})
        if (qEnvironmentVariableIsSet(name))
            env.append(QString::fromLatin1(name) + QChar('=') + qEnvironmentVariable(name));
    return env;
}

void hideConsoleWindow(QProcess&) {}

namespace {

// The lock file of single-instance lock `name`, open; -1 when it cannot be had.
int openInstanceLock(const QString& name) {
    const QString folder = runtimeFolder();
    if (folder.isEmpty()) return -1;
    // `name` becomes a file name, so it must not contain a slash. The file stays behind after the
    // process ends: its existence says nothing, only the lock on it does. O_NOFOLLOW makes the
    // open fail when the name is a symbolic link.
    const QByteArray path = QFile::encodeName(folder + QChar('/') + name + QStringLiteral(".lock"));
    // Close-on-exec: a client started by the program must not hold its lock.
    return ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

QString runtimeFolder() {
    // The user's runtime folder, when it is theirs alone (the system makes
    // it so: owned by the user, mode 0700).
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // All conditions must hold, or the variable is passed over. 077 covers the group and other
    // bits: mode 0700 leaves 0 and is accepted, 0750 leaves 050 and is not.
    if (!xdg.isEmpty() && ::stat(xdg.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
        return QFile::decodeName(xdg);
    // Else the home's own config folder, closed to others.
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("config"));
    if (!QDir().mkpath(folder)) return {};
    const QByteArray f = QFile::encodeName(folder);
    // lstat, not stat: a symbolic link in the folder's place is seen as a link and refused instead
    // of being followed to wherever it points.
    if (::lstat(f.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return {};
    if ((st.st_mode & 077) != 0) ::chmod(f.constData(), 0700);
    return folder;
}

QString userTag() {
    return QString::number(::geteuid());
}

bool acquireSingleInstance(const QString& name) {
    // A lock the kernel holds for this process, dropped when it dies; the
    // file is in this user's runtime folder (or the home's), where no other
    // user can take it first.
    static std::mutex mutex;
    // Descriptors of the locks this process holds. They are kept open on purpose: closing one
    // would release its lock.
    static std::map<QString, int> held;
    std::lock_guard lock(mutex);
    // A second request for the same name succeeds at once. Without this check it would open the
    // file anew, and flock would refuse it because of this process's own first descriptor.
    if (held.count(name)) return true;
    const int fd = openInstanceLock(name);
    if (fd < 0) return true;  // cannot be asked: do not keep the user out
    // LOCK_NB makes this answer at once instead of waiting for the holder to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held[name] = fd;
    return true;
}

bool shutdownSending(qintptr descriptor) {
    return ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

// The kernel recorded these credentials when the connection was set up, so the peer cannot state
// them itself. They can be read the same way from either end, which is why the second parameter is
// unused here. A failed query counts as another user.
bool peerIsThisUser(qintptr descriptor, bool) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

void onTerminationRequest(std::function<void()> request) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, so every thread made later has them blocked too and only
    // the waiting thread below takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // `request` runs on an ordinary thread, not in a signal handler, so it may lock and allocate,
    // but it must be fit to run beside the other threads. The loop calls it again for a later
    // signal, so it has to bear being called more than once. The thread is detached and lasts as
    // long as the process.
    std::thread([set, request = std::move(request)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) request();
        }
    }).detach();
}

bool canRunInPlace() {
    return true;
}

// `program` itself becomes argv[0], so `args` holds only what follows it. Instance locks are
// opened close-on-exec and therefore end when execv succeeds: the new program has to acquire them
// again.
Error runInPlace(const QString& program, const QStringList& args) {
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> bytes;
    bytes.push_back(path);
    for (const QString& a : args)
        bytes.push_back(a.toLocal8Bit());
    // These pointers lead into the arrays in `bytes`, which must not change or go away before
    // execv. They are taken in a second loop because data() may give an array a new buffer of its
    // own.
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(path.constData(), argv.data());
    return Error(program + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
}

SocketFault socketFault(long osError) {
    if (osError == ECONNREFUSED) return SocketFault::Refused;
    // EPIPE comes from writing to a connection the other side has already closed, so for the
    // caller it is the same event as a reset.
    if (osError == ECONNRESET || osError == EPIPE) return SocketFault::Reset;
    return SocketFault::Other;
}

// rename works only within one file system, so `from` has to be made on the same one as `to`, best
// in the same folder.
Error replaceFile(const QString& from, const QString& to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return Error(to + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

int busyFileRetryMs() {
    return 0;
}

bool renameFolder(const QString& from, const QString& to) {
    return QDir().rename(from, to);
}

// Buffered stdio output is not written out either: flush what must be kept before calling this.
void endProcessNow(int status) {
    std::_Exit(status);
}

// The command is filled in whatever the answer is. Write bits for group and others count as well
// as read bits. A path that does not exist has no permissions and gives false.
bool readableByOthers(const QString& path, QString* howToRestrict) {
    if (howToRestrict) *howToRestrict = QStringLiteral("chmod 600 ") + path;
    return QFile::permissions(path) &
           (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther);
}

Error restrictToOwner(const QString& path) {
    // A program stays runnable by its owner.
    const QFileInfo info(path);
    // The owner's execute bit is kept, never added to a plain file: 0644 becomes 0600 and 0755
    // becomes 0700. A folder gets it in any case, since it cannot be entered without it.
    const bool runnable = info.isDir() || (info.permissions() & QFileDevice::ExeOwner);
    const QFileDevice::Permissions owner =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner |
        (runnable ? QFileDevice::ExeOwner : QFileDevice::Permissions());
    if (!QFile::setPermissions(path, owner))
        return Error(shownPath(path) + QStringLiteral(": its permissions cannot be set"));
    return {};
}

// Tries the lock on a fresh descriptor and closes it again. A flock lock belongs to the one
// opening of the file, so this close leaves a lock held through acquireSingleInstance in place;
// fcntl record locks would be lost here. When the file cannot be opened the answer is "not taken",
// in line with acquireSingleInstance, which then lets the user in.
bool singleInstanceTaken(const QString& name) {
    const int fd = openInstanceLock(name);
    if (fd < 0) return false;
    // Another descriptor of this very process conflicts too: a holder
    // here counts as taken.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return taken;
}

std::FILE* openSharedForReading(const QString& path) {
    // POSIX never locks a reader's file. O_NONBLOCK: opening a FIFO for
    // reading would otherwise wait for a writer, and nothing could stop it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Checked on the open descriptor, not on the path before opening, so the file tested is the
    // one that will be read even if the path is renamed meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to be closed here.
    if (!f) ::close(fd);
    return f;
}

namespace {
FileIdentity identityOf(const struct stat& st) {
    // Filled by position: the order must match the fields of FileIdentity.
    return {static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino), true,
            static_cast<qint64>(st.st_size)};
}
}  // namespace

FileIdentity fileIdentity(std::FILE* file) {
    struct stat st {};
    if (!file || ::fstat(::fileno(file), &st) != 0) return {};
    return identityOf(st);
}

FileIdentity fileIdentityOfPath(const QString& path) {
    struct stat st {};
    // stat follows links, so a link gives the identity of its target. Comparing this with
    // fileIdentity of an open stream tells whether the path still names the file being read.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return identityOf(st);
}

// May return fewer than `n` bytes, and gives 0 at or past the end of the file; only -1 is a
// failure.
qint64 readAt(std::FILE* file, qint64 offset, char* buffer, qint64 n) {
    if (!file) return -1;
    // pread: no seek there and back, and the stream's buffer stays as it is.
    const ssize_t got =
        ::pread(::fileno(file), buffer, static_cast<size_t>(n), static_cast<off_t>(offset));
    return got < 0 ? -1 : static_cast<qint64>(got);
}

Result<std::vector<ProcessInfo>> listProcesses() {
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) return {{}, Error(QStringLiteral("/proc is not mounted"))};
    std::vector<ProcessInfo> list;
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& entry : entries) {
        bool ok = false;
        const quint32 pid = entry.toUInt(&ok);
        // /proc also holds folders such as "sys" and "net"; only names that are whole numbers are
        // processes.
        if (!ok) continue;
        // readlink on /proc/<pid>/exe: the real path of the running binary.
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
        char buf[4096];
        // readlink adds no terminating zero, so the length `n` alone marks where the path ends.
        const ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
        if (n <= 0) continue;  // kernel threads, or processes we may not look at
        QString path = QFile::decodeName(QByteArray(buf, n));
        // The kernel adds this mark, 10 characters long, when the binary was removed or replaced
        // while running. Without the cut, a client updated in place would no longer match its own
        // path.
        if (path.endsWith(QLatin1String(" (deleted)"))) path.chop(10);
        list.push_back({pid, path});
    }
    return {list, {}};
}

Error killProcess(quint32 pid) {
    // kill gives pid 0 the meaning "my whole process group", and 1 is the init process, so neither
    // may get through, nor may this process itself.
    if (pid <= 1 || pid == static_cast<quint32>(::getpid()))
        return Error(QStringLiteral("refusing to end process %1").arg(pid));
    // A process that is already gone counts as ended.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH)
        return Error(QStringLiteral("end process %1: %2")
                         .arg(pid)
                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
    return {};
}

ProcessUsage processUsage(quint32 pid) {
    ProcessUsage usage;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return usage;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and brackets: the fields start after its last ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return usage;
    // Skips the bracket and the blank after it, so fields[0] is field 3 and field N sits at index
    // N - 3: 14, 15 and 24 become 11, 12 and 21.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Counted from the state (field 3 of proc(5)): utime 14, stime 15, rss 24.
    if (fields.size() < 22) return usage;
    static const long ticks = sysconf(_SC_CLK_TCK);
    static const long page = sysconf(_SC_PAGESIZE);
    bool okUser = false, okSystem = false, okRss = false;
    const qint64 user = fields[11].toLongLong(&okUser);
    const qint64 system = fields[12].toLongLong(&okSystem);
    const qint64 rss = fields[21].toLongLong(&okRss);
    // Times are counted in clock ticks: with 100 ticks a second, 250 user and 50 system ticks give
    // 3.0 seconds. Each value is set on its own, so one that cannot be parsed stays -1 without
    // spoiling the other.
    if (okUser && okSystem && ticks > 0) usage.cpuSeconds = double(user + system) / double(ticks);
    // The field counts pages, not bytes: 1000 pages of 4096 bytes are 4096000.
    if (okRss && page > 0 && rss >= 0) usage.residentBytes = rss * page;
    return usage;
}

namespace {

// A mount table field: blanks, tabs, newlines and backslashes are octal escapes.
QString unescapeMountField(const QByteArray& field) {
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            // Three octal digits follow the backslash: in "my\040disk" the 040 is 32, a blank.
            // Anything that is not octal is kept as it stands, backslash included.
            const int c = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(c);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QString::fromUtf8(out);
}

}  // namespace

namespace {

struct MountLine {
    QByteArray device;  // "major:minor"
    QString mount, source;
};

// Reads the mounts this process sees, in the kernel's order. An unreadable table gives an empty
// list, and volumeIn then still reports sizes, without mount and device.
std::vector<MountLine> mountTable() {
    std::vector<MountLine> out;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 10) continue;
        // Six fixed fields come first, then any number of optional ones, then a lone "-", the file
        // system type and the source. The source can therefore be found only from the dash. With
        // no optional field the dash is at 6 and the source at 8.
        const qsizetype dash = f.indexOf("-", 6);
        if (dash < 0 || dash + 2 >= f.size()) continue;
        out.push_back({f[2], unescapeMountField(f[4]), unescapeMountField(f[dash + 2])});
    }
    return out;
}

// Sizes come from statvfs and names from `table`. `ok` speaks for the sizes only: when no line of
// the table fits, it is true while `mount` and `device` are empty.
VolumeInfo volumeIn(const QString& path, const std::vector<MountLine>& table) {
    VolumeInfo info;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(native.constData(), &st) != 0 || ::statvfs(native.constData(), &vfs) != 0)
        return info;
    info.ok = true;
    // f_bavail leaves out blocks reserved for the superuser, so this is what the user can really
    // fill. Both counts are in units of f_frsize, not f_bsize.
    info.freeBytes = qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
    info.totalBytes = qint64(vfs.f_blocks) * qint64(vfs.f_frsize);
    // Links are resolved because stat above followed them too: the path compared with the mount
    // points must be on the device just found.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QByteArray device =
        QByteArray::number(major(st.st_dev)) + ':' + QByteArray::number(minor(st.st_dev));
    // Bind mounts share a device: the mount point nearest the path wins.
    for (const MountLine& m : table) {
        if (m.device != device) continue;
        // The slash keeps "/mnt/d1" from claiming "/mnt/d17/x".
        const bool under = m.mount == QLatin1String("/") || canonical == m.mount ||
                           canonical.startsWith(m.mount + QChar('/'));
        // Only a shorter mount point is passed over, so of two equally long ones the later line
        // wins, which is the mount made on top of the other.
        if (!under || m.mount.size() < info.mount.size()) continue;
        info.mount = m.mount;
        // "/dev/sdq1" becomes "sdq1" and "/dev/mapper/data" becomes "data"; a source that is no
        // device file, such as "tmpfs", is shown whole.
        info.device = m.source.startsWith(QLatin1String("/dev/"))
                          ? m.source.mid(m.source.lastIndexOf(QChar('/')) + 1)
                          : m.source;
    }
    return info;
}

}  // namespace

VolumeInfo volumeOf(const QString& path) {
    return volumeIn(path, mountTable());
}

std::vector<VolumeInfo> volumesOf(const QStringList& paths) {
    const std::vector<MountLine> table = mountTable();
    std::vector<VolumeInfo> out;
    out.reserve(size_t(paths.size()));
    for (const QString& p : paths)
        out.push_back(volumeIn(p, table));
    return out;
}

Result<std::vector<FolderEntry>> readFolder(const QString& folder,
                                            const std::vector<std::string>& suffixes) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {{}, Error(QString::fromLocal8Bit(std::strerror(errno)))};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, since close may change errno.
        const int e = errno;
        ::close(fd);
        return {{}, Error(QString::fromLocal8Bit(std::strerror(e)))};
    }
    std::vector<FolderEntry> out;
    int readError = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            readError = errno;
            break;
        }
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        const size_t length = std::strlen(name);
        bool wanted = false;
        // The name must be longer than the suffix, so a file called just ".plot" does not match
        // ".plot". The comparison is on bytes and minds upper and lower case.
        for (const std::string& s : suffixes)
            wanted = wanted || (length > s.size() &&
                                std::memcmp(name + length - s.size(), s.data(), s.size()) == 0);
        struct stat st {};
        if (wanted) {
            // One stat, through a link, for its size and time.
            if (::fstatat(fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            FolderEntry e;
            e.name = QFile::decodeName(QByteArray(name, qsizetype(length)));
            e.size = qint64(st.st_size);
            e.modified = qint64(st.st_mtim.tv_sec);
            e.link = d->d_type == DT_LNK;
            out.push_back(std::move(e));
            continue;
        }
        bool link = d->d_type == DT_LNK;
        bool folderEntry = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {  // a file system that does not say
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            link = S_ISLNK(st.st_mode);
            folderEntry = S_ISDIR(st.st_mode);
        }
        // A link counts as a folder only if its target is one; a link leading nowhere fails the
        // call and is left out.
        if (link) folderEntry = ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (!folderEntry) continue;
        FolderEntry e;
        e.name = QFile::decodeName(QByteArray(name, qsizetype(length)));
        e.folder = true;
        e.link = link;
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    // The entries read before the failure are returned with the error, so a caller must check the
    // error before taking the list as complete.
    if (readError != 0)
        return {std::move(out), Error(QString::fromLocal8Bit(std::strerror(readError)))};
    return {std::move(out), {}};
}

}  // namespace platform
}  // namespace pw

namespace pw::platform {

namespace {
QString autostartEntry() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG base directory rules have a relative path ignored, so it is treated like an unset
    // one.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/plotwarden.desktop");
}

// The Exec line's one argument: quoted as the desktop entry rules ask (a
// path with blanks, quotes or dollars stays one path), "%" doubled.
QString execArgument(const QString& program) {
    // Two layers of escaping, in this order: first the quoting of the argument, then the entry
    // file's own doubling of backslashes. A "$" becomes "\$" and then "\\$"; a backslash ends up
    // as four. Swapping the steps would leave the quoting backslashes single. "%" is doubled
    // because it starts a field code in Exec lines.
    QString quoted;
    for (const QChar c : QFileInfo(program).absoluteFilePath()) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));  // the entry's own escape
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}
}  // namespace

void recordInstalledVersion(const QString&, const QString&) {}

bool startsAtLogin(const QString& program) {
    QFile entry(autostartEntry());
    if (!entry.open(QIODevice::ReadOnly)) return false;
    // Compared as text with what setStartAtLogin writes, so both must build the line with
    // execArgument. An Exec line edited by hand, say with an option added, no longer counts.
    const QString expected = QStringLiteral("Exec=") + execArgument(program);
    bool exec = false, hidden = false;
    for (const QByteArray& raw : entry.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        exec |= line == expected;
        // Desktops may switch an entry off by such a line instead of deleting the file, so a
        // matching Exec line alone is not enough.
        hidden |= line == QLatin1String("Hidden=true") ||
                  line == QLatin1String("X-GNOME-Autostart-enabled=false");
    }
    return exec && !hidden;
}

Error setStartAtLogin(const QString& program, bool on) {
    const QString path = autostartEntry();
    if (!on) {
        // Switching off when there is no entry is a success, not an error.
        if (QFile::exists(path) && !QFile::remove(path))
            return Error(shownPath(path) + QStringLiteral(": ") +
                         QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    if (!QDir().mkpath(QFileInfo(path).path()))
        return Error(shownPath(QFileInfo(path).path()) + QStringLiteral(": cannot be made"));
    // The path must go in through a single arg() call: a second one would scan the inserted path
    // as well and replace a "%1" found in it.
    const QString text = QStringLiteral(
                             "[Desktop Entry]\nType=Application\nName=plotWarden\n"
                             "Comment=Runs and watches the harvesters of Chia and its forks\n"
                             "Exec=%1\nIcon=io.github.plotwarden.plotwarden\nTerminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(execArgument(program));
    return writeFileWhole(path, text.toUtf8());
}

// "zh_CN" is turned into "zh-CN" and gives 2052; "C" gives 1033, and a locale not in the table
// gives 0.
int systemLanguageId() {
    // name() keeps the territory ("zh_CN"); bcp47Name() would drop a likely one.
    return languageIdForLocale(QLocale::system().name().replace(QChar('_'), QChar('-')));
}

}  // namespace pw::platform
