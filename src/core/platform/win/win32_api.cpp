/*
 * Wraps the Win32 calls behind standard C++ types, with no Qt, for the platform layer above.
 * Functions that can fail in ways worth telling return a flag or a count and write the system's
 * message to an optional error string. Most calls stand alone, but a started process is used in
 * steps: startProcess hands out handles, writeAll, readAll and waitForExit work on them, and
 * closeHandle releases them. State kept for the life of the process is small: the named mutexes
 * held and the request to run when the console or an event asks for the end. An object made at
 * start-up also sets the order of thread-exit destructors.
 */
#include "platform/win/win32_api.h"

// windows.h first: the headers after it need its types.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <cxxabi.h>
#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

namespace pw::win32 {

namespace {

// The last error must still be that of the failed call. A caller that has to clean up first saves
// the code and puts it back with SetLastError.
std::wstring lastErrorText(const wchar_t* what) {
    return std::wstring(what) + L": " + systemErrorText(GetLastError());
}

// Callers that do not want the text pass null.
void setError(std::wstring* error, const std::wstring& text) {
    if (error) *error = text;
}

// Changes character by character, so the length stays the same; underFolder compares by length and
// relies on that.
std::wstring lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

}  // namespace

// Lists the processes whose program path can be read; the others are left out without an error.
// False means that no snapshot could be taken, and `out` is then empty.
bool listProcesses(std::vector<Process>& out, std::wstring* error) {
    out.clear();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        setError(error, lastErrorText(L"process snapshot"));
        return false;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails when the size is not set.
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!h) continue;  // a system process, or one that just ended
        // Room for the longest path Windows allows. `size` goes in as the capacity and comes back
        // as the length without the NUL.
        std::vector<wchar_t> buf(32768);
        DWORD size = static_cast<DWORD>(buf.size());
        if (QueryFullProcessImageNameW(h, 0, buf.data(), &size))
            out.push_back({entry.th32ProcessID, std::wstring(buf.data(), size)});
        CloseHandle(h);
    }
    CloseHandle(snap);
    return true;
}

// Memory and processor time are read separately, and one that fails is given as -1. The result is
// false only when the process cannot be opened or both fail.
bool processUsage(std::uint32_t pid, std::int64_t* residentBytes, double* cpuSeconds) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    const bool memory = K32GetProcessMemoryInfo(h, &counters, sizeof counters) != 0;
    FILETIME created, ended, kernel, user;
    const bool times = GetProcessTimes(h, &created, &ended, &kernel, &user) != 0;
    CloseHandle(h);
    // A FILETIME holds a 64-bit count of 100 ns steps in two halves. Kernel 5,000,000 and user
    // 10,000,000 steps make 15,000,000 / 1e7 = 1.5 seconds. Time on several cores adds up, so this
    // can grow faster than the clock.
    const auto ticks = [](const FILETIME& t) {
        return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    if (residentBytes) *residentBytes = memory ? std::int64_t(counters.WorkingSetSize) : -1;
    if (cpuSeconds) *cpuSeconds = times ? double(ticks(kernel) + ticks(user)) / 1e7 : -1;
    return memory || times;
}

// Lists the direct children without "." and "..", in the order the file system gives them. After a
// failure part way, `out` may hold the entries read so far.
bool listFolder(const std::wstring& folder, std::vector<FolderItem>& out, std::wstring* error) {
    out.clear();
    std::wstring pattern = folder;
    // "D:\plots" becomes "D:\plots\*", while "D:\" needs no second backslash.
    if (!pattern.empty() && !isSeparator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    // The basic level leaves out the short 8.3 names, and the large fetch reads more entries at a
    // time, which helps in big folders.
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // empty (a drive's root)
        setError(error, lastErrorText(L"list folder"));
        return false;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderItem item;
        item.name = name;
        item.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item.reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        item.size = std::int64_t((std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
        // To Unix seconds: 116444736000000000 steps / 10000000 = 11644473600, less the 11644473600
        // seconds between 1601 and 1970, gives 0, the start of 1970.
        const std::uint64_t t = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
        // 100 ns steps since 1601.
        item.modified = std::int64_t(t / 10000000ULL) - 11644473600LL;
        out.push_back(std::move(item));
    } while (FindNextFileW(h, &data));
    // The loop also ends on a failure, such as a drive that goes away, and only the last error
    // tells the two apart. It is read before FindClose can change it.
    const DWORD last = GetLastError();
    FindClose(h);
    if (last != ERROR_NO_MORE_FILES) {
        SetLastError(last);
        setError(error, lastErrorText(L"list folder"));
        return false;
    }
    return true;
}

// Fills `out` only after the mount and the sizes have both been found, so it is untouched when the
// result is false.
bool volumeOf(const std::wstring& path, Volume* out) {
    std::vector<wchar_t> mount(path.size() + MAX_PATH + 2);
    // The mount is not always a drive's root: a volume mounted in a folder gives that folder.
    if (!GetVolumePathNameW(path.c_str(), mount.data(), static_cast<DWORD>(mount.size())))
        return false;
    // The first figure is what this user may still write, which a quota can make smaller than the
    // free space of the disk.
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, &total, nullptr)) return false;
    out->mount = mount.data();
    out->freeBytes = std::int64_t(available.QuadPart);
    out->totalBytes = std::int64_t(total.QuadPart);
    wchar_t label[MAX_PATH + 1] = {};
    // A label that cannot be read is no failure; it is simply not set.
    if (GetVolumeInformationW(out->mount.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr,
                              nullptr, 0))
        out->label = label;
    return true;
}

// Compares text only, ignoring case and the kind of slash; the disk is not asked, so links and
// ".." are not resolved. The folder itself is not under itself.
bool underFolder(const std::wstring& path, const std::wstring& folder) {
    std::wstring prefix = lower(folder);
    for (wchar_t& c : prefix)
        if (c == L'/') c = L'\\';
    // An empty folder must match nothing: terminateUnder would otherwise work from a bare
    // separator.
    if (prefix.empty()) return false;
    // The closing separator keeps "D:\app" from matching "D:\app2\x.exe".
    if (!isSeparator(prefix.back())) prefix += L'\\';
    std::wstring p = lower(path);
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

bool terminate(std::uint32_t pid, std::wstring* error, unsigned waitMs) {
    // Ending itself would leave nobody to report the result.
    if (pid == GetCurrentProcessId()) {
        setError(error, L"refusing to end process " + std::to_wstring(pid));
        return false;
    }
    // SYNCHRONIZE is what allows the wait below.
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                           FALSE, pid);
    if (!h) return true;  // gone already
    // TerminateProcess may answer TRUE for a process that had ended: what
    // counts is that the process is signalled as ended afterwards.
    TerminateProcess(h, 1);
    const DWORD waited = WaitForSingleObject(h, waitMs);
    CloseHandle(h);
    if (waited != WAIT_OBJECT_0) {
        setError(error, L"process " + std::to_wstring(pid) + L" did not end");
        return false;
    }
    return true;
}

// The target is replaced if it exists, and the call returns only when the move has reached the
// disk. Copying is not allowed for, so both paths have to be on the same volume.
bool replaceFile(const std::wstring& from, const std::wstring& to, std::wstring* error) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    setError(error, lastErrorText(L"replace"));
    return false;
}

// Gives the number of processes ended, or -1 on the first that does not end; those before it are
// gone by then.
int terminateUnder(const std::wstring& folder, std::wstring* error) {
    std::vector<Process> all;
    if (!listProcesses(all, error)) return -1;
    int ended = 0;
    const DWORD self = GetCurrentProcessId();
    for (const Process& p : all) {
        // This process may run from the same folder, and terminate would refuse it and stop the
        // whole round.
        if (p.pid == self || !underFolder(p.image, folder)) continue;
        if (!terminate(p.pid, error)) return -1;
        ++ended;
    }
    return ended;
}

namespace {
std::mutex& mutexLock() {
    static std::mutex m;
    return m;
}
// The handles that acquireNamedMutex keeps open, by name; mutexLock guards the map. Windows frees
// a mutex's name when its last handle closes, so dropping one here would let a second instance in.
std::map<std::wstring, HANDLE>& heldMutexes() {
    static std::map<std::wstring, HANDLE> held;
    return held;
}
}  // namespace

bool acquireNamedMutex(const std::wstring& name) {
    std::lock_guard lock(mutexLock());
    auto& held = heldMutexes();
    // Asking again for a name this process holds is a success. Without this check CreateMutexW
    // would find our own mutex and report it as taken.
    if (held.count(name)) return true;
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    // Read at once: CreateMutexW succeeds with a valid handle even when the mutex was there, and
    // only the last error tells.
    const DWORD err = GetLastError();
    if (!h) return true;  // cannot be asked: do not keep the user out
    if (err == ERROR_ALREADY_EXISTS) {
        // Keeping this handle would hold the name taken after the other process has ended.
        CloseHandle(h);
        return false;
    }
    held[name] = h;  // held until the process ends
    return true;
}

// Only looks, and makes nothing, so asking never takes the name. It is also true when this process
// is the holder.
bool namedMutexTaken(const std::wstring& name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (!h) return false;
    CloseHandle(h);
    return true;
}

namespace {
void (*consoleEndRequest)() = nullptr;
// Windows calls this on a thread of its own. TRUE says that the event is handled, so Ctrl+C does
// not end the process by itself and the request has to see to it.
BOOL WINAPI consoleHandler(DWORD) {
    if (consoleEndRequest) consoleEndRequest();
    return TRUE;
}
}  // namespace

// Takes the request from two sides: console events, and a named event that another process can
// set, which also reaches a program without a console. Calling it again replaces the request; the
// event and its waiter are made once.
void onConsoleEnd(void (*request)()) {
    consoleEndRequest = request;
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    static HANDLE endEvent = nullptr;  // made once; its waiter lives as long as the process
    if (endEvent) return;
    // The process id makes the name unique, as in "Local\plotWarden-end-4120", and Local keeps it
    // within the login session.
    const std::wstring name = L"Local\\plotWarden-end-" + std::to_wstring(GetCurrentProcessId());
    endEvent = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!endEvent) return;
    // A small stack is enough for a thread that only waits. It runs the request once and ends.
    HANDLE waiter = CreateThread(
        nullptr, 64 * 1024,
        [](void*) -> DWORD {
            if (WaitForSingleObject(endEvent, INFINITE) == WAIT_OBJECT_0 && consoleEndRequest)
                consoleEndRequest();
            return 0;
        },
        nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Closing the handle does not stop the thread.
    if (waiter) CloseHandle(waiter);
}

std::wstring systemErrorText(unsigned long code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer, so the address of the pointer is passed
    // and LocalFree releases it. IGNORE_INSERTS is needed because some messages hold places such
    // as %1 for which there are no values here.
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::wstring text = buf ? std::wstring(buf) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    // System messages end in a line break, which would split the error texts they are put into.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

std::wstring quoteArgument(const std::wstring& arg) {
    // An empty argument must be quoted or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            out.append(slashes * 2, L'\\');  // before the closing quote
            break;
        }
        if (arg[i] == L'"') {
            // Before a quote, n backslashes become 2n, and one more escapes the quote itself.
            out.append(slashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            // Backslashes before anything else stay as they are.
            out.append(slashes, L'\\');
            out += arg[i];
        }
    }
    return out + L"\"";
}

// Starts a program with its input on one pipe and its output and errors together on another. `env`
// is its whole environment, nothing is added to it. On success the caller owns the three handles
// in `out`; on failure all of them are closed here.
bool startProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                  const std::wstring& workDir, const std::vector<std::wstring>& env,
                  StartedProcess& out, std::wstring* error) {
    // Makes both ends of each pipe inheritable; for the two ends kept here that is taken back
    // below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) ||
        !CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        setError(error, lastErrorText(L"pipe"));
        for (HANDLE h : {inRead, inWrite, outRead, outWrite})
            if (h) CloseHandle(h);
        return false;
    }
    // Our ends stay ours.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    // If the child held our end of its input pipe, it would never see that input end.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = quoteArgument(exe);
    for (const std::wstring& a : args)
        commandLine += L' ' + quoteArgument(a);
    // A sorted block of NAME=value strings, each ended by a NUL, then one more.
    std::vector<std::wstring> sorted = env;
    // Windows expects the block sorted by name without regard to case. "B=2" and "a=1" become a=1,
    // NUL, B=2, NUL, NUL.
    std::sort(sorted.begin(), sorted.end(),
              [](const std::wstring& a, const std::wstring& b) { return lower(a) < lower(b); });
    std::wstring block;
    for (const std::wstring& e : sorted)
        block += e + L'\0';
    block += L'\0';

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = outWrite;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(L'\0');
    const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                   workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
    // The message is made before the handles are closed, which could change the last error.
    if (!ok) setError(error, lastErrorText(L"start"));
    // The child has its own copies of these ends. If outWrite stayed open here, readAll would
    // never see the end of the output.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!ok) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return false;
    }
    CloseHandle(pi.hThread);
    out.process = pi.hProcess;
    out.pid = pi.dwProcessId;
    out.input = inWrite;
    out.output = outRead;
    return true;
}

// WriteFile may take less than it was given, so this goes on until all is written. It blocks while
// the pipe is full and the child does not read.
bool writeAll(void* pipe, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!WriteFile(static_cast<HANDLE>(pipe), data.data() + done,
                       static_cast<DWORD>(data.size() - done), &n, nullptr))
            return false;
        done += n;
    }
    return true;
}

// Reads until every write end is closed, usually when the child ends; a process that the child
// started and that inherited its output keeps it waiting. A read error ends it the same way, with
// what has come so far.
std::string readAll(void* pipe) {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(static_cast<HANDLE>(pipe), buf, sizeof buf, &n, nullptr) && n > 0)
        out.append(buf, n);
    return out;
}

// False when the time runs out: the process goes on and exitCode is untouched.
bool waitForExit(void* process, unsigned ms, unsigned long* exitCode) {
    if (WaitForSingleObject(static_cast<HANDLE>(process), ms) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process), &code);
    if (exitCode) *exitCode = code;
    return true;
}

void closeHandle(void* handle) {
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

namespace {

// All three kinds of sharing are allowed, so other programs can go on writing, renaming or
// deleting the file while it is open here. Without them a log's writer could be locked out.
HANDLE openShared(const std::wstring& path) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};  // not inherited
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Volume number and file index together tell whether two handles mean the same file, whatever its
// name. The size comes from the same call, so it belongs to that file.
FileIdentity identityOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return {};
    return {static_cast<std::uint64_t>(info.dwVolumeSerialNumber),
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true,
            static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                      info.nFileSizeLow)};
}

}  // namespace

std::FILE* openSharedForReading(const std::wstring& path) {
    HANDLE h = openShared(path);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // Pipes and devices can be opened by name too, but reading or seeking in them does not work as
    // in a file.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    // From here the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
    // So each failure closes only the outermost owner, and the caller needs nothing but fclose.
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

// Opens the path anew, so this is the file that the name means now. Compared with fileIdentity of
// a stream opened earlier, it shows whether the file was replaced.
FileIdentity fileIdentityOfPath(const std::wstring& path) {
    HANDLE h = openShared(path);
    if (h == INVALID_HANDLE_VALUE) return {};
    const FileIdentity id = identityOfHandle(h);
    CloseHandle(h);
    return id;
}

namespace {
std::wstring variable(const wchar_t* name) {
    // This first call counts the closing NUL and the second does not: "C:" gives n = 3 and got =
    // 2, hence the resize.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got);
    return value;
}
}  // namespace

std::wstring defaultDataDirectory() {
    return variable(L"HOMEDRIVE") + variable(L"HOMEPATH");
}

int userLanguageId() {
    return static_cast<int>(GetUserDefaultLCID());
}

int languageIdForLocaleName(const std::wstring& name) {
    return static_cast<int>(LocaleNameToLCID(name.c_str(), 0));
}

namespace {
// The SID of the user this process runs as, in `buf`.
PSID currentUserSid(std::vector<BYTE>& buf) {
    // The SID returned points into `buf`, so the buffer must outlive it and not be resized. Null
    // means that the token could not be read.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buf.resize(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid : nullptr;
}
}  // namespace

// Finds the process at the other end of the pipe and compares its user with ours. Every step that
// fails answers false, so a peer that cannot be examined is refused.
bool pipePeerIsThisUser(void* pipe, bool peerIsServer) {
    ULONG pid = 0;
    const BOOL got = peerIsServer ? GetNamedPipeServerProcessId(pipe, &pid)
                                  : GetNamedPipeClientProcessId(pipe, &pid);
    if (!got || pid == 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (!opened) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> peerBuf(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, peerBuf.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    std::vector<BYTE> ownBuf;
    PSID own = currentUserSid(ownBuf);
    return own && EqualSid(own, reinterpret_cast<TOKEN_USER*>(peerBuf.data())->User.Sid);
}

// Gives the file or folder an access list with a single entry, full access for the current user.
bool restrictToOwner(const std::wstring& path, std::wstring* error) {
    std::vector<BYTE> userBuf;
    PSID user = currentUserSid(userBuf);
    if (!user) {
        setError(error, lastErrorText(L"the current user"));
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        setError(error, lastErrorText(L"GetFileAttributes"));
        return false;
    }
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    // Files and folders made later in a restricted folder get the same entry; a file has nothing
    // to pass on.
    access.grfInheritance = (attributes & FILE_ATTRIBUTE_DIRECTORY)
                                ? static_cast<DWORD>(SUB_CONTAINERS_AND_OBJECTS_INHERIT)
                                : static_cast<DWORD>(NO_INHERITANCE);
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL acl = nullptr;
    // The old list is given as null, so its entries are dropped and not merged.
    DWORD rc = SetEntriesInAclW(1, &access, nullptr, &acl);
    if (rc == ERROR_SUCCESS) {
        // Protected: the folder above no longer adds its entries.
        rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl, nullptr);
        LocalFree(acl);
    }
    if (rc != ERROR_SUCCESS) {
        // These calls return their error and need not set the last error, so it is put where
        // lastErrorText looks.
        SetLastError(rc);
        setError(error, lastErrorText(L"SetNamedSecurityInfo"));
        return false;
    }
    return true;
}

// True when every entry of the access list allows this user and nobody else. A missing list, which
// lets everybody in, an empty one and one that cannot be read all give false, as does an entry of
// another kind, even a denying one.
bool ownedByUserOnly(const std::wstring& path) {
    std::vector<BYTE> userBuf;
    PSID user = currentUserSid(userBuf);
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!user || GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    // Entries of the folder above would show here as entries of their own.
    bool only = acl && acl->AceCount > 0;
    for (DWORD i = 0; only && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        only = GetAce(acl, i, &ace) &&
               static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
               EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user);
    }
    // `acl` points into this block, so it is freed only after the loop.
    LocalFree(sd);
    return only;
}

// mingw-w64's runtime keeps thread_local objects in emulated TLS and runs
// their destructors from a thread-exit key of libstdc++; the key that frees the
// emulated TLS runs first when it was made first, so every destructor then read
// freed memory (Qt's regular-expression JIT stack among them: a crash when a
// thread that matched a pattern ended). Keys are run in the order they were
// made, so making libstdc++'s key before any thread_local is touched (the
// earliest initialiser of the program) puts the destructors first. It is the
// key of the libstdc++ DLL that Qt uses (a program may link the C runtime's
// own __cxa_thread_atexit, which keeps a list of its own), or of the
// statically linked one when there is no such DLL.
namespace {
void nothingToDestroy(void*) {}
struct ThreadExitOrder {
    ThreadExitOrder() {
        // Only its address is used, as the object to hand to the destructor that does nothing.
        static int anchor;
        using AtThreadExit = int (*)(void (*)(void*), void*, void*);
        AtThreadExit atExit = nullptr;
        // Finds the DLL only if it is loaded already, and does not load it.
        if (HMODULE cxx = GetModuleHandleW(L"libstdc++-6.dll"))
            atExit = reinterpret_cast<AtThreadExit>(
                reinterpret_cast<void*>(GetProcAddress(cxx, "__cxa_thread_atexit")));
        if (!atExit) atExit = __cxxabiv1::__cxa_thread_atexit;
        // The registration itself is what makes the key.
        atExit(nothingToDestroy, &anchor, nullptr);
    }
};
// 101 is the earliest priority open to programs, those up to 100 being reserved for the
// implementation.
__attribute__((init_priority(101))) const ThreadExitOrder threadExitOrder;
}  // namespace

}  // namespace pw::win32
