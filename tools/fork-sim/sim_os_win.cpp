/*
 * Serves processes, stop requests and loopback sockets with the Win32 and Winsock calls. A stop
 * request arrives either as a console event or as a stop file: stopProcess writes the file, and
 * the target notices it when its loop polls stopRequested. For that the target must first have
 * called takeStopRequests with the same path. Winsock is started on first use by the functions
 * that create sockets, and sockets are carried in Socket with failures mapped to kNoSocket.
 */
#include "sim_os.h"

// Enough sockets for a farmer of every fork of the catalogue.
#define FD_SETSIZE 1024
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <share.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <thread>

namespace forksim::os {

namespace {

// Atomic because Windows runs the console handler on a thread of its own.
std::atomic<bool> gStop{false};
fs::path gStopFile;
std::chrono::steady_clock::time_point gLastLook{};

BOOL WINAPI onConsoleEvent(DWORD) {
    gStop = true;
    // TRUE marks the event as handled, so on Ctrl+C the default handler does not end the process
    // before its loop has seen gStop.
    return TRUE;
}

void startSockets() {
    // A local static is initialised once, even when several threads arrive together. The result is
    // not passed on, so a failed start shows up as an error of the socket calls that follow.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// For comparing paths only, as Windows file names normally ignore case.
std::wstring lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](wchar_t c) { return wchar_t(std::towlower(c)); });
    return s;
}

}  // namespace

Pid currentPid() {
    return Pid(GetCurrentProcessId());
}

fs::path selfExe() {
    // Room for the longest extended path, where MAX_PATH would cut at 260 characters. n does not
    // count the closing null, and a failure returns 0 and so gives an empty path.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    buffer.resize(n);
    return fs::path(buffer);
}

fs::path homeFolder() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return profile;
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* path = _wgetenv(L"HOMEPATH");
    if (drive && path) return fs::path(std::wstring(drive) + path);
    return fs::temp_directory_path();
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::FILE* openForAppend(const fs::path& path) {
    // The "b" keeps line ends as a bare \n, where text mode would write \r\n.
    return _wfsopen(path.wstring().c_str(), L"ab", _SH_DENYNO);
}

bool runsExecutable(Pid pid, const fs::path& exe) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h) return false;
    DWORD code = 0;
    wchar_t path[32768];
    DWORD size = 32768;
    // A process object outlives its process while someone holds a handle to it, so opening it
    // proves little; the exit code must still read STILL_ACTIVE.
    const bool ok = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE &&
                    QueryFullProcessImageNameW(h, 0, path, &size);
    CloseHandle(h);
    return ok && lower(std::wstring(path, size)) == lower(exe.wstring());
}

Pid spawnDetached(const fs::path& exe, const std::string& mode) {
    // The quotes keep a path with spaces together as one argument. The mode is widened character
    // by character, which is right for ASCII only. The string is not const because CreateProcessW
    // may write into the buffer it is given.
    std::wstring command = L"\"" + exe.wstring() + L"\" " + std::wstring(mode.begin(), mode.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The caller's standard streams, as a real client's daemon keeps them.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // A child receives a handle only if the handle is marked inheritable and CreateProcessW is
    // told to inherit, hence both this loop and the TRUE below.
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
        if (h && h != INVALID_HANDLE_VALUE)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 0;
    // Closing these handles only gives up our hold on them; the child runs on.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return Pid(pi.dwProcessId);
}

void reapChildren() {}

void takeStopRequests(const fs::path& stopFile) {
    gStopFile = stopFile;
    std::error_code ec;
    // A file left from an earlier stop would otherwise end this new process on its first look.
    fs::remove(stopFile, ec);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() {
    if (gStop) return true;
    // The file is looked for a few times a second, not on every call.
    const auto now = std::chrono::steady_clock::now();
    // Calls within 100 ms of the last look answer false without touching the disk, so a stop file
    // is noticed up to that much later.
    if (gStopFile.empty() || now - gLastLook < std::chrono::milliseconds(100)) return false;
    gLastLook = now;
    std::error_code ec;
    if (fs::exists(gStopFile, ec)) {
        // Removed once seen; gStop stays set, so later calls still answer true.
        fs::remove(gStopFile, ec);
        gStop = true;
    }
    return gStop;
}

void stopProcess(Pid pid, const fs::path& stopFile) {
    // Opened before the request is written: while the handle is held the pid cannot pass to
    // another process, so TerminateProcess hits the one that was asked.
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!h) return;
    std::ofstream(stopFile) << pid << "\n";
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) TerminateProcess(h, 1);
    // Termination is asynchronous, so up to two more seconds are allowed for it to complete. After
    // a normal exit this returns at once.
    WaitForSingleObject(h, 2000);
    CloseHandle(h);
    std::error_code ec;
    // Clears the file when the process ended without having removed it itself.
    fs::remove(stopFile, ec);
}

Socket connectTo(const std::string& host, int port, int timeoutMs) {
    startSockets();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        return kNoSocket;
    SOCKET fd = INVALID_SOCKET;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd == INVALID_SOCKET) continue;
        // Non-blocking, so that connect returns at once and select can apply the time limit to
        // each address in turn.
        u_long nonBlocking = 1;
        ioctlsocket(fd, FIONBIO, &nonBlocking);
        if (connect(fd, a->ai_addr, int(a->ai_addrlen)) == 0) break;
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            // Winsock reports a failed connect in the third set, not as writable. Watching both
            // ends the wait early on a refusal, and only the writable set counts as success.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(fd, &writable);
            FD_SET(fd, &failed);
            // Split into seconds and microseconds: 1500 ms becomes 1 and 500000.
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            if (select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(fd, &writable)) break;
        }
        closesocket(fd);
        fd = INVALID_SOCKET;
    }
    freeaddrinfo(res);
    return fd == INVALID_SOCKET ? kNoSocket : Socket(fd);
}

Socket listenLoopback(int port, int& bound, std::string& error) {
    startSockets();
    SOCKET srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (srv == INVALID_SOCKET || bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(srv, 128) != 0) {
        // Read before closesocket, which may replace the last error.
        error = "socket error " + std::to_string(WSAGetLastError());
        if (srv != INVALID_SOCKET) closesocket(srv);
        return kNoSocket;
    }
    int len = sizeof addr;
    // For port 0 this tells which port the system picked.
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return Socket(srv);
}

Socket acceptOne(Socket server) {
    const SOCKET c = accept(SOCKET(server), nullptr, nullptr);
    return c == INVALID_SOCKET ? kNoSocket : Socket(c);
}

void waitReadable(const std::vector<Socket>& sockets, std::vector<bool>& ready, int ms) {
    fd_set readable;
    FD_ZERO(&readable);
    for (Socket s : sockets)
        FD_SET(SOCKET(s), &readable);
    ready.assign(sockets.size(), false);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock's select fails at once when it has no sockets to watch, so the wait is slept
    // instead; otherwise a loop around this call would spin.
    if (sockets.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // On a timeout or an error the marks stay false. Windows ignores the first argument, so 0 will
    // do.
    if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return;
    // A connection closed by the peer also counts as readable, and receive then returns 0.
    for (size_t i = 0; i < sockets.size(); ++i)
        ready[i] = FD_ISSET(SOCKET(sockets[i]), &readable) != 0;
}

long receive(Socket s, char* buffer, long size) {
    return long(recv(SOCKET(s), buffer, int(size), 0));
}

void closeSocket(Socket s) {
    closesocket(SOCKET(s));
}

}  // namespace forksim::os
