#include "platform/platform.h"

#include <QProcess>
#include <QtGlobal>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#include <windows.h>

namespace pw {

PathStyle nativePathStyle() {
    return PathStyle::Windows;
}

namespace platform {

// "$HOMEDRIVE$HOMEPATH" expanded; a variable that is not set adds nothing.
QString defaultDataDirectory() {
    return qEnvironmentVariable("HOMEDRIVE") + qEnvironmentVariable("HOMEPATH");
}

QStringList essentialEnvironment() {
    return {QStringLiteral("SYSTEMROOT=") + qEnvironmentVariable("SYSTEMROOT")};
}

void hideConsoleWindow(QProcess& process) {
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
}

bool acquireSingleInstance(const QString& name) {
    static HANDLE held = nullptr;
    if (held) return true;
    HANDLE h = CreateMutexW(nullptr, TRUE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (h) CloseHandle(h);
        return false;
    }
    held = h;  // held until the process ends
    return true;
}

bool singleInstanceTaken(const QString& name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (!h) return false;
    CloseHandle(h);
    return true;
}

namespace {

// A handle that lets the client rename or delete the file while we hold it.
HANDLE openShared(const QString& path) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;  // never handed to a client process
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

FileIdentity identityOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return {};
    return {static_cast<quint64>(info.dwVolumeSerialNumber),
            (static_cast<quint64>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

}  // namespace

std::FILE* openSharedForReading(const QString& path) {
    HANDLE h = openShared(path);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (GetFileType(h) != FILE_TYPE_DISK) {  // a pipe or device is not a log
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);
    return f;
}

FileIdentity fileIdentity(std::FILE* file) {
    if (!file) return {};
    const intptr_t h = _get_osfhandle(_fileno(file));
    if (h == -1) return {};
    return identityOfHandle(reinterpret_cast<HANDLE>(h));
}

FileIdentity fileIdentityOfPath(const QString& path) {
    HANDLE h = openShared(path);
    if (h == INVALID_HANDLE_VALUE) return {};
    const FileIdentity id = identityOfHandle(h);
    CloseHandle(h);
    return id;
}

Result<std::vector<ProcessInfo>> listProcesses() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return {{}, Error(QStringLiteral("process snapshot failed"))};
    std::vector<ProcessInfo> list;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!h) continue;
        wchar_t buf[MAX_PATH * 4];
        DWORD size = static_cast<DWORD>(std::size(buf));
        if (QueryFullProcessImageNameW(h, 0, buf, &size))
            list.push_back(
                {entry.th32ProcessID, QString::fromWCharArray(buf, static_cast<int>(size))});
        CloseHandle(h);
    }
    CloseHandle(snap);
    return {list, {}};
}

Error killProcess(quint32 pid) {
    if (pid == GetCurrentProcessId())
        return Error(QStringLiteral("refusing to end process %1").arg(pid));
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!h) return Error(QStringLiteral("end process %1: cannot open it").arg(pid));
    const BOOL ok = TerminateProcess(h, 1);
    CloseHandle(h);
    if (!ok) return Error(QStringLiteral("end process %1: termination failed").arg(pid));
    return {};
}

}  // namespace platform
}  // namespace pw

namespace pw::platform {

int systemLanguageId() {
    return static_cast<int>(GetUserDefaultLCID());
}

}  // namespace pw::platform
