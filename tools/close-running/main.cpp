// pw-close-running: the installer's and uninstaller's helper. It finds the
// plotWarden programs that run from one folder, asks them to end as a user
// would (the window by its close message, the console programs by their end
// event, taken as Ctrl+C), and waits for them, so that no file is replaced or
// removed under a running program. The fork clients' harvesters (under blockchain\) are not
// touched: they farm on, and the program finds them again at its next start.
//
//   pw-close-running [--ask] [--wait SECONDS] [--list] FOLDER
//
// Exit status: 0 nothing runs (any more); 2 usage; 3 the user chose not to
// close them; 4 they were asked to end and still run.
// A program of its own, without the program's libraries: it runs from the
// installer's temporary folder before any file is in place.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t* const kPrograms[] = {L"plotWarden.exe", L"plotwarden-headless.exe",
                                    L"pw-ca-service.exe", L"UpdatePlotWarden.exe"};

struct Running {
    DWORD pid = 0;
    std::wstring name;
};

bool chinese() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE;
}

std::wstring lower(std::wstring s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(towlower(c));
    return s;
}

// The folder as the system names it: full, backslashes, no trailing one.
std::wstring fullFolder(const std::wstring& folder) {
    wchar_t out[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(folder.c_str(), DWORD(std::size(out)), out, nullptr);
    std::wstring s = n > 0 && n < std::size(out) ? std::wstring(out, n) : folder;
    for (wchar_t& c : s)
        if (c == L'/') c = L'\\';
    while (s.size() > 3 && s.back() == L'\\')
        s.pop_back();
    return s;
}

std::wstring imageOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = DWORD(std::size(path));
    std::wstring out;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) out.assign(path, size);
    CloseHandle(process);
    return out;
}

// plotWarden's programs whose file lies in `folder` itself.
std::vector<Running> findRunning(const std::wstring& folder) {
    std::vector<Running> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    const std::wstring prefix = lower(folder) + L"\\";
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        for (const wchar_t* name : kPrograms) {
            if (lower(entry.szExeFile) != lower(name)) continue;
            const std::wstring image = lower(fullFolder(imageOf(entry.th32ProcessID)));
            if (image == prefix + lower(name)) found.push_back({entry.th32ProcessID, name});
        }
    }
    CloseHandle(snapshot);
    return found;
}

BOOL CALLBACK closeWindowsOf(HWND window, LPARAM pid) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == DWORD(pid) && GetWindow(window, GW_OWNER) == nullptr)
        PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

// The window as its close button does; a console program by its end event,
// which it takes as Ctrl+C (it ends its farm as on a stop request), or else
// by Ctrl+C in its console. True once the request reached a console
// program: it is asked once only (a second stop request would cut its farm's
// shutdown short).
bool askToEnd(const Running& r) {
    if (r.name == L"plotWarden.exe" || r.name == L"UpdatePlotWarden.exe") {
        // Asked again while it runs: a window just starting may not have
        // its main window yet, and a second close message does no harm.
        EnumWindows(closeWindowsOf, LPARAM(r.pid));
        return false;
    }
    const std::wstring name = L"Local\\plotWarden-end-" + std::to_wstring(r.pid);
    if (HANDLE end = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
        SetEvent(end);
        CloseHandle(end);
        return true;
    }
    FreeConsole();
    bool sent = false;
    if (AttachConsole(r.pid)) {
        SetConsoleCtrlHandler(nullptr, TRUE);  // this helper is not ended by it
        sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        FreeConsole();
        Sleep(50);
        SetConsoleCtrlHandler(nullptr, FALSE);
    }
    return sent;
}

bool stillRuns(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
}

// Asks each to end, and asks again every two seconds those that the request
// has not reached yet (one just starting has no window or end event yet);
// true when every one has ended within `seconds`.
bool endAll(const std::vector<Running>& list, DWORD seconds) {
    const ULONGLONG until = GetTickCount64() + ULONGLONG(seconds) * 1000;
    std::vector<bool> asked(list.size(), false);
    ULONGLONG nextAsk = 0;
    for (;;) {
        bool any = false;
        const bool ask = GetTickCount64() >= nextAsk;
        for (size_t i = 0; i < list.size(); ++i)
            if (stillRuns(list[i].pid)) {
                any = true;
                if (ask && !asked[i]) asked[i] = askToEnd(list[i]);
            }
        if (!any) return true;
        if (ask) nextAsk = GetTickCount64() + 2000;
        if (GetTickCount64() >= until) return false;
        Sleep(200);
    }
}

std::wstring names(const std::vector<Running>& list) {
    std::wstring out;
    for (const Running& r : list)
        out += L"\n  " + r.name + L" (" + std::to_wstring(r.pid) + L")";
    return out;
}

void say(bool ask, const std::wstring& text) {
    if (ask)
        MessageBoxW(nullptr, text.c_str(), L"plotWarden", MB_OK | MB_ICONWARNING);
    else
        fwprintf(stderr, L"pw-close-running: %ls\n", text.c_str());
}

int usage() {
    fwprintf(stderr,
             L"usage: pw-close-running [--ask] [--wait SECONDS] [--list] FOLDER\n"
             L"  Ends the plotWarden programs running from FOLDER (window, headless program,\n"
             L"  certificate service, updater) as a user would, and waits for them.\n"
             L"  --ask      ask first, in a message box (the installer run interactively)\n"
             L"  --wait S   how long they may take to end (default 30)\n"
             L"  --list     only print what runs there\n"
             L"exit status: 0 nothing runs there (any more), 2 usage, 3 not closed (the\n"
             L"user said no), 4 still running after the wait\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool ask = false, listOnly = false;
    DWORD seconds = 30;
    std::wstring folder;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--ask") {
            ask = true;
        } else if (a == L"--list") {
            listOnly = true;
        } else if (a == L"--wait" && i + 1 < argc) {
            wchar_t* end = nullptr;
            const unsigned long v = wcstoul(argv[++i], &end, 10);
            if (!end || *end || v > 3600) return usage();
            seconds = DWORD(v);
        } else if (a == L"--help" || a == L"-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] != L'-' && folder.empty()) {
            folder = a;
        } else {
            return usage();
        }
    }
    if (folder.empty()) return usage();
    folder = fullFolder(folder);
    const std::vector<Running> running = findRunning(folder);
    if (listOnly) {
        for (const Running& r : running)
            wprintf(L"%lu %ls\n", static_cast<unsigned long>(r.pid), r.name.c_str());
        return 0;
    }
    if (running.empty()) return 0;
    if (ask) {
        const std::wstring question =
            chinese() ? L"plotWarden 正在运行：" + names(running) +
                            L"\n\n关闭它们后继续吗？收割机会继续耕种。"
                      : L"plotWarden is running from this folder:" + names(running) +
                            L"\n\nClose it and go on? The harvesters keep farming.";
        if (MessageBoxW(nullptr, question.c_str(), L"plotWarden",
                        MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON1) != IDOK)
            return 3;
    }
    if (endAll(running, seconds) && findRunning(folder).empty()) return 0;
    const std::vector<Running> left = findRunning(folder);
    say(ask, (chinese() ? L"这些程序在 " + std::to_wstring(seconds) + L" 秒内没有结束：" +
                              names(left) + L"\n请先关闭它们，再运行一次。"
                        : L"these did not end within " + std::to_wstring(seconds) + L" s:" +
                              names(left) + L"\nClose them, then run this again.") +
                 L"");
    return 4;
}
