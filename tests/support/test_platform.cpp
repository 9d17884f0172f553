#include "support/test_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#ifdef _WIN32
#include <windows.h>

#include "platform/win/win32_api.h"
#else
#include <csignal>
#endif

namespace pw::test {

#ifdef _WIN32
namespace {
// Winsock wants starting before the first socket call.
const bool kSocketsStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
}  // namespace

void closeSocket(std::intptr_t socket) {
    ::closesocket(SOCKET(socket));
}

void setSocketTimeouts(std::intptr_t socket, int seconds) {
    const DWORD ms = DWORD(seconds) * 1000;
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        setsockopt(SOCKET(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms),
                   sizeof ms);
}

void resetOnClose(std::intptr_t socket) {
    const linger l{1, 0};
    setsockopt(SOCKET(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

bool runsAsRoot() {
    return false;
}

bool askToEnd(QProcess& program) {
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(program.processId())) != 0;
}

bool canLimitFileSize() {
    return false;
}

bool canDenyWriting() {
    return false;
}

QString unixToolsUnreachable() {
    return QStringLiteral("it runs Linux tools, which a Windows program cannot start");
}

QString ownerOnlyUncheckable() {
    // Wine's ntdll names itself; Windows' does not.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        return QStringLiteral("wine makes access lists up from Unix modes");
    return {};
}

bool ownerOnly(const QString& path) {
    return win32::ownedByUserOnly(QDir::toNativeSeparators(path).toStdWString());
}
#else
void closeSocket(std::intptr_t socket) {
    ::close(int(socket));
}

void setSocketTimeouts(std::intptr_t socket, int seconds) {
    const timeval tv{seconds, 0};
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        setsockopt(int(socket), SOL_SOCKET, option, &tv, sizeof tv);
}

void resetOnClose(std::intptr_t socket) {
    const linger l{1, 0};
    setsockopt(int(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool runsAsRoot() {
    return ::geteuid() == 0;
}

bool askToEnd(QProcess& program) {
    return ::kill(static_cast<pid_t>(program.processId()), SIGTERM) == 0;
}

bool canLimitFileSize() {
    return true;
}

bool canDenyWriting() {
    return ::geteuid() != 0;
}

QString ownerOnlyUncheckable() {
    return {};
}

QString unixToolsUnreachable() {
    return {};
}

bool ownerOnly(const QString& path) {
    const auto owner = QFile::ReadOwner | QFile::WriteOwner |
                       (QFileInfo(path).isDir() ? QFile::ExeOwner : QFile::Permissions());
    return (QFile::permissions(path) & 0x7077) == owner;
}
#endif

}  // namespace pw::test
