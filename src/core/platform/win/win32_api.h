#pragma once
// The Windows facilities the platform layer needs, written against the
// standard library and the Win32 API only (no Qt), so that they can be
// compiled and tested on their own (tests/win, under wine in CI).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pw::win32 {

struct Process {
    std::uint32_t pid = 0;
    std::wstring image;  // full path of the executable
};

// Every process whose full image path can be read (a snapshot and
// QueryFullProcessImageNameW). False with `error` when no snapshot is had.
bool listProcesses(std::vector<Process>& out, std::wstring* error);

// True when `path` lies below `folder` (a folder path, with or without its
// trailing separator), compared case-insensitively as Windows names are.
bool underFolder(const std::wstring& path, const std::wstring& folder);

// The resident memory (working set) and the processor time so far of a
// process; false when it cannot be opened.
bool processUsage(std::uint32_t pid, std::int64_t* residentBytes, double* cpuSeconds);

// The volume `path` lies on: its mount point ("D:\\"), its label (empty
// when it has none), and the bytes free for this user and in all.
struct Volume {
    std::wstring mount;
    std::wstring label;
    std::int64_t freeBytes = -1;
    std::int64_t totalBytes = -1;
};
bool volumeOf(const std::wstring& path, Volume* out);

// One entry of a folder listing, as the system gives it (no further question).
struct FolderItem {
    std::wstring name;
    bool folder = false;
    bool reparse = false;  // a link, junction or other reparse point
    std::int64_t size = 0;
    std::int64_t modified = 0;  // Unix seconds
};
// The entries of `folder` but "." and "..". False with `error` when it cannot be listed.
bool listFolder(const std::wstring& folder, std::vector<FolderItem>& out, std::wstring* error);

// Ends one process and waits (up to `waitMs`) until it has ended; a process
// that is gone already counts as ended. The caller itself is refused.
bool terminate(std::uint32_t pid, std::wstring* error, unsigned waitMs = 5000);

// Ends every process whose image lies below `folder`, never the caller.
// The number ended, or -1 with `error`.
int terminateUnder(const std::wstring& folder, std::wstring* error);

// Renames `from` over `to`, replacing `to` whole when it exists (and is not
// in use), written through to the disk.
bool replaceFile(const std::wstring& from, const std::wstring& to, std::wstring* error);

// Gives `path` (a file or folder) an access list of this user alone, not
// inherited from above; a folder's entry is inherited by what is made in it.
bool restrictToOwner(const std::wstring& path, std::wstring* error);
// True when `path`'s access list lets this user in and no one else.
bool ownedByUserOnly(const std::wstring& path);

// True when the process at the other end of the connected named pipe
// `pipe` (its server when `peerIsServer`, else its client) runs as this
// process's user.
bool pipePeerIsThisUser(void* pipe, bool peerIsServer);

// The session's named mutex `name`, held by this process until it ends.
// False when another process holds it. Each name is its own mutex.
bool acquireNamedMutex(const std::wstring& name);
// True when some process (this one included) holds `name`.
bool namedMutexTaken(const std::wstring& name);

// Calls `request` when the console asks the process to end (Ctrl+C,
// Ctrl+Break, the console closing, log-off, shut-down), or when the event
// "Local\\plotWarden-end-<pid>" is set: the installer's way to end a
// program that has no console of its own (pw-close-running).
void onConsoleEnd(void (*request)());

// A process started with its own working folder, exactly the environment
// given ("NAME=value"), standard input and output as pipes, and no console
// window. Handles are HANDLEs; close them with closeHandle.
struct StartedProcess {
    void* process = nullptr;
    std::uint32_t pid = 0;
    void* input = nullptr;   // write end of its standard input
    void* output = nullptr;  // read end of its standard output (and error)
};
bool startProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                  const std::wstring& workDir, const std::vector<std::wstring>& env,
                  StartedProcess& out, std::wstring* error);
// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoteArgument(const std::wstring& arg);

// The system's words for an error code ("Access is denied."), or
// "error N" when it has none.
std::wstring systemErrorText(unsigned long code);
bool writeAll(void* pipe, const std::string& data);
// Reads until the other end closes.
std::string readAll(void* pipe);
// Waits up to `ms`; true with the exit code when it ended.
bool waitForExit(void* process, unsigned ms, unsigned long* exitCode);
void closeHandle(void* handle);

// Opens a disk file for reading so that its writer may still rename or
// delete it; the handle is not inherited by child processes. Null when it
// cannot be opened or is not a disk file (a pipe, a device).
std::FILE* openSharedForReading(const std::wstring& path);

// The volume serial number and file index of a file: the same for two names
// of one file, different for a rotated log and its successor.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool valid = false;
    std::int64_t size = -1;  // told with the identity, not part of it
    bool operator==(const FileIdentity& o) const {
        return volume == o.volume && index == o.index && valid == o.valid;
    }
};
FileIdentity fileIdentity(std::FILE* file);
FileIdentity fileIdentityOfPath(const std::wstring& path);

// %HOMEDRIVE%%HOMEPATH% (a variable that is not set adds nothing).
std::wstring defaultDataDirectory();
// The user's language id (LCID), and the id of a locale name ("zh-CN"); 0
// for a name Windows does not know.
int userLanguageId();
int languageIdForLocaleName(const std::wstring& name);

}  // namespace pw::win32
