// The platform layer on Windows: Qt types in and out, the work done by the
// Win32 part (win32_api), which is tested on its own under wine.
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/win/win32_api.h"

// windows.h first: the headers after it need its types.
#include <windows.h>
#include <winsock2.h>  // its error numbers, as curl reports them

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtGlobal>

#include <cstdlib>

namespace pw {

PathStyle nativePathStyle() {
    return PathStyle::Windows;
}

namespace platform {

namespace {
std::wstring wide(const QString& s) {
    return s.toStdWString();
}
QString fromWide(const std::wstring& s) {
    return QString::fromStdWString(s);
}
}  // namespace

QString defaultDataDirectory() {
    return fromWide(win32::defaultDataDirectory());
}

QStringList essentialEnvironment() {
    // The value comes from this process's own environment. When SYSTEMROOT is unset there, the
    // entry is still made, with nothing after the equals sign.
    return {QStringLiteral("SYSTEMROOT=") + qEnvironmentVariable("SYSTEMROOT")};
}

void hideConsoleWindow(QProcess& process) {
    // The modifier runs while the process is being created, so it has to be set before the process
    // is started. The flag is added with |= because Qt puts creation flags of its own there.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
}

bool acquireSingleInstance(const QString& name) {
    return win32::acquireNamedMutex(wide(name));
}

bool singleInstanceTaken(const QString& name) {
    return win32::namedMutexTaken(wide(name));
}

// The arguments go unused: every program gets the same error. canRunInPlace tells a caller so
// beforehand.
Error runInPlace(const QString& program, const QStringList&) {
    return Error(program + QStringLiteral(": a program cannot be replaced in place on Windows"));
}

bool canRunInPlace() {
    return false;
}

bool peerIsThisUser(qintptr descriptor, bool peerIsServer) {
    // The pipe's access list admits this user only, but its name is global:
    // another user may have made a pipe of that name first.
    return win32::pipePeerIsThisUser(reinterpret_cast<void*>(descriptor), peerIsServer);
}

QString runtimeFolder() {
    return {};
}

QString userTag() {
    return qEnvironmentVariable("USERNAME");
}

// Ends the sending half only: the peer sees the end of the data, and what it still sends can be
// read. The descriptor must be a Winsock socket, unlike the pipe handle that peerIsThisUser takes.
bool shutdownSending(qintptr descriptor) {
    return ::shutdown(static_cast<SOCKET>(descriptor), SD_SEND) == 0;
}

namespace {
// The one request shared by requestTermination and the console handler. It lives outside both
// because win32::onConsoleEnd takes a plain function pointer, which cannot carry a captured
// std::function. Being a local static, it is made at its first use.
std::function<void()>& terminationRequest() {
    static std::function<void()> request;
    return request;
}
}  // namespace

void requestTermination() {
    if (terminationRequest()) terminationRequest()();
}

// The request is stored before the handler is registered, so an event that comes at once finds it.
// It runs on whatever thread brings the event (a console handler thread, the waiter of the end
// event, the service's control handler), not on the main thread, and must be written for that.
void onTerminationRequest(std::function<void()> request) {
    terminationRequest() = std::move(request);
    win32::onConsoleEnd([] {
        if (terminationRequest()) terminationRequest()();
    });
}

std::FILE* openSharedForReading(const QString& path) {
    return win32::openSharedForReading(wide(path));
}

FileIdentity fileIdentity(std::FILE* file) {
    const win32::FileIdentity id = win32::fileIdentity(file);
    return {id.volume, id.index, id.valid, id.size};
}

FileIdentity fileIdentityOfPath(const QString& path) {
    const win32::FileIdentity id = win32::fileIdentityOfPath(wide(path));
    return {id.volume, id.index, id.valid, id.size};
}

// Reads up to n bytes at offset and leaves the stream's position as it was. At the end of the file
// the count is short: offset 90 with n 20 in a file of 100 bytes gives 10. The position moves in
// between, so nothing else may use the stream during the call; n must not be negative.
qint64 readAt(std::FILE* file, qint64 offset, char* buffer, qint64 n) {
    // No positioned read on a CRT stream here: there and back again.
    if (!file) return -1;
    const qint64 was = _ftelli64(file);
    if (was < 0 || _fseeki64(file, offset, SEEK_SET) != 0) return -1;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(n), file);
    // The position is put back even after a short read. If that fails the answer is -1 although
    // the buffer was filled, because the caller's next sequential read would start at the wrong
    // place.
    const bool back = _fseeki64(file, was, SEEK_SET) == 0;
    return back ? static_cast<qint64>(got) : -1;
}

Result<std::vector<ProcessInfo>> listProcesses() {
    std::vector<win32::Process> all;
    std::wstring error;
    if (!win32::listProcesses(all, &error)) return {{}, Error(fromWide(error))};
    std::vector<ProcessInfo> list;
    list.reserve(all.size());
    for (const win32::Process& p : all)
        list.push_back({p.pid, fromWide(p.image)});
    return {list, {}};
}

ProcessUsage processUsage(quint32 pid) {
    ProcessUsage usage;
    // -1 marks a figure that could not be read: one of the two may be missing while the other is
    // good. When neither is there, the defaults of ProcessUsage are returned instead.
    std::int64_t resident = -1;
    double cpu = -1;
    if (!win32::processUsage(pid, &resident, &cpu)) return usage;
    usage.residentBytes = resident;
    usage.cpuSeconds = cpu;
    return usage;
}

VolumeInfo volumeOf(const QString& path) {
    VolumeInfo info;
    win32::Volume v;
    // The path is made absolute first, so a relative one counts from the current directory. When
    // the volume cannot be asked, info goes back with ok not set here.
    if (!win32::volumeOf(wide(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())), &v))
        return info;
    info.ok = true;
    info.mount = fromWide(v.mount);
    // The name shown for the volume is its label, or else the mount without its trailing
    // backslashes: an unlabelled "D:\" becomes "D:".
    QString drive = info.mount;
    while (drive.endsWith(QChar('\\')))
        drive.chop(1);
    info.device = v.label.empty() ? drive : fromWide(v.label);
    info.freeBytes = v.freeBytes;
    info.totalBytes = v.totalBytes;
    return info;
}

std::vector<VolumeInfo> volumesOf(const QStringList& paths) {
    std::vector<VolumeInfo> out;
    for (const QString& p : paths)
        out.push_back(volumeOf(p));
    return out;
}

// Lists the folder's direct children: every subfolder, but only those files whose name ends in one
// of the suffixes. With no suffixes at all, only folders come back.
Result<std::vector<FolderEntry>> readFolder(const QString& folder,
                                            const std::vector<std::string>& suffixes) {
    std::vector<win32::FolderItem> items;
    std::wstring error;
    if (!win32::listFolder(wide(QDir::toNativeSeparators(folder)), items, &error))
        return {{}, Error(fromWide(error))};
    std::vector<FolderEntry> out;
    for (const win32::FolderItem& item : items) {
        FolderEntry e;
        e.name = fromWide(item.name);
        e.link = item.reparse;
        // Folders go out before the suffix test, with neither size nor time filled in. A link to a
        // folder comes this way too, with both flags set, so a caller that descends can tell it
        // apart.
        if (item.folder) {
            e.folder = true;
            out.push_back(std::move(e));
            continue;
        }
        // The comparison is of UTF-8 bytes and minds case: with the suffix ".plot", "a.plot" is
        // kept and "a.PLOT" is not.
        const QByteArray name = e.name.toUtf8();
        bool wanted = false;
        for (const std::string& s : suffixes)
            wanted = wanted || name.endsWith(QByteArray::fromStdString(s));
        if (!wanted) continue;
        e.size = item.size;
        e.modified = item.modified;
        out.push_back(std::move(e));
    }
    return {std::move(out), {}};
}

// A process that is gone already counts as success; otherwise this returns once the process has
// ended or the wait for it has run out.
Error killProcess(quint32 pid) {
    std::wstring error;
    if (!win32::terminate(pid, &error)) return Error(fromWide(error));
    return {};
}

SocketFault socketFault(long osError) {
    // curl reports Winsock's own numbers here.
    if (osError == WSAECONNREFUSED) return SocketFault::Refused;
    if (osError == WSAECONNRESET || osError == WSAECONNABORTED) return SocketFault::Reset;
    return SocketFault::Other;
}

Error replaceFile(const QString& from, const QString& to) {
    std::wstring error;
    if (!win32::replaceFile(wide(QDir::toNativeSeparators(from)),
                            wide(QDir::toNativeSeparators(to)), &error))
        return Error(to + QStringLiteral(": ") + fromWide(error));
    return {};
}

// How long renameFolder goes on trying, since a rename on Windows fails while another program
// holds a file in the folder open.
int busyFileRetryMs() {
    return 3000;
}

bool renameFolder(const QString& from, const QString& to) {
    for (int tries = 0;; ++tries) {
        if (QDir().rename(from, to)) return true;
        // With 3000 ms this gives up at tries = 30, after 31 attempts and 30 pauses of 100 ms. It
        // stops at once when the source is gone or the target exists, as waiting would not help
        // there. The calling thread is blocked meanwhile.
        if (tries * 100 >= busyFileRetryMs() || !QFileInfo::exists(from) || QFileInfo::exists(to))
            return false;
        Sleep(100);
    }
}

void endProcessNow(int status) {
    // This has to come first: after TerminateProcess no thread is left to report the end to the
    // service manager. In a process that is not a service it returns at once; in a service it may
    // take up to five seconds.
    endService(status);
    // ExitProcess (behind _Exit) would still tear down every library (Qt's
    // among them) with the other threads stopped wherever they were.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached
}

bool readableByOthers(const QString& path, QString* howToRestrict) {
    const QString native = QDir::toNativeSeparators(path);
    // The advice is filled in whatever the answer is. Only %1 is replaced here; %USERNAME% stays
    // in the text for the command prompt to expand.
    if (howToRestrict)
        *howToRestrict =
            QStringLiteral("icacls \"%1\" /inheritance:r /grant:r \"%USERNAME%\":F").arg(native);
    // An access list that cannot be read also counts as readable by others.
    return !win32::ownedByUserOnly(wide(native));
}

Error restrictToOwner(const QString& path) {
    std::wstring error;
    if (!win32::restrictToOwner(wide(QDir::toNativeSeparators(path)), &error))
        return Error(path + QStringLiteral(": ") + fromWide(error));
    return {};
}

std::unique_ptr<FolderWatch> watchFolder(const QString&, std::function<void()>) {
    return nullptr;  // followers poll here
}

int systemLanguageId() {
    return win32::userLanguageId();
}

namespace {
const wchar_t* const kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const kRunValue = L"plotWarden";

// The form in which the program stands in the Run key. The quotes keep a path with spaces in one
// piece. setStartAtLogin writes this text and startsAtLogin compares with it, so a change here
// makes entries written earlier look foreign.
QString runCommand(const QString& program) {
    return QLatin1Char('"') + QDir::toNativeSeparators(QFileInfo(program).absoluteFilePath()) +
           QLatin1Char('"');
}

QString systemText(LSTATUS status) {
    return fromWide(win32::systemErrorText(DWORD(status)));
}
}  // namespace

void recordInstalledVersion(const QString& programFolder, const QString& version) {
    const wchar_t* const entry =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\plotWarden";
    HKEY key = nullptr;
    // No such entry for this user means that there is nothing to update, which is not an error.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, entry, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return;
    // Gives an empty string when the value is missing, is not a string or does not fit the buffer
    // of 2048 characters, its closing NUL included.
    const auto text = [key](const wchar_t* name) {
        wchar_t value[2048];
        DWORD size = sizeof(value);
        return RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value, &size) ==
                       ERROR_SUCCESS
                   ? QString::fromWCharArray(value)
                   : QString();
    };
    // Both folders are cleaned the same way, so a trailing backslash or a forward slash in the
    // registry does not make them differ. A copy running from another folder must leave the
    // installed one's version alone.
    const QString folder = QDir::toNativeSeparators(QDir::cleanPath(programFolder));
    const QString listed = QDir::toNativeSeparators(QDir::cleanPath(text(L"InstallLocation")));
    if (listed.compare(folder, Qt::CaseInsensitive) == 0 && text(L"DisplayVersion") != version) {
        const std::wstring value = wide(version);
        RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

bool startsAtLogin(const QString& program) {
    wchar_t value[2048];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return false;
    // True only for this very program: an entry that starts a copy in another folder gives false.
    return QString::fromWCharArray(value).compare(runCommand(program), Qt::CaseInsensitive) == 0;
}

Error setStartAtLogin(const QString& program, bool on) {
    HKEY key = nullptr;
    // Opens the key, or makes it when the user has none yet.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0,
                                     KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        // There is one value for all copies: switching on overwrites the entry of another copy,
        // and switching off removes it whichever program it names.
        if (on) {
            const std::wstring command = wide(runCommand(program));
            status = RegSetValueExW(key, kRunValue, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(command.c_str()),
                                    DWORD((command.size() + 1) * sizeof(wchar_t)));
        } else {
            status = RegDeleteValueW(key, kRunValue);
            // Switching off what was never on is a success.
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
        }
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS)
        return Error(QStringLiteral("HKEY_CURRENT_USER\\") + QString::fromWCharArray(kRunKey) +
                     QStringLiteral(": ") + systemText(status));
    return {};
}

}  // namespace platform
}  // namespace pw
