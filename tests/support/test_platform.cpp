#include "support/test_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <mutex>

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

namespace {
// The test program's own answer to the Ctrl+C it sends itself with the
// child's: handled, whenever it arrives. (Ignoring it only for a while let a
// late delivery on a loaded machine end the test program in the middle of
// its work; and the ignore flag, unlike a handler, passes to the programs
// started meanwhile.)
BOOL WINAPI swallowCtrlC(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}
}  // namespace

bool askToEnd(QProcess& program) {
    // What a Ctrl+C in its console window does: the child has a console of
    // its own, so we join it for the moment of the event, then leave it again.
    static const bool swallowing = SetConsoleCtrlHandler(swallowCtrlC, TRUE) != 0;
    static std::mutex one;  // a process joins one console at a time
    std::lock_guard lock(one);
    if (!swallowing) return false;
    FreeConsole();
    if (!AttachConsole(DWORD(program.processId()))) return false;
    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    FreeConsole();
    return sent;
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

bool filesHaveModes() {
    return false;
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

bool filesHaveModes() {
    return true;
}

bool ownerOnly(const QString& path) {
    const auto owner = QFile::ReadOwner | QFile::WriteOwner |
                       (QFileInfo(path).isDir() ? QFile::ExeOwner : QFile::Permissions());
    return (QFile::permissions(path) & 0x7077) == owner;
}
#endif

}  // namespace pw::test
