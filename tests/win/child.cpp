// Started by the Win32 tests from folders of their own:
//   child sleep                 waits until ended
//   child report NAME           prints its working folder and %NAME%, then
//                               echoes its standard input to its output
//   child mutex NAME            exit 0 when it can hold the mutex NAME, else 3
#include "platform/win/win32_api.h"

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"mutex" && argc > 2) return pw::win32::acquireNamedMutex(argv[2]) ? 0 : 3;
    if (mode == L"report" && argc > 2) {
        wchar_t cwd[MAX_PATH * 4];
        GetCurrentDirectoryW(MAX_PATH * 4, cwd);
        wchar_t value[4096] = L"";
        GetEnvironmentVariableW(argv[2], value, 4096);
        std::string out;
        auto utf8 = [](const wchar_t* w) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
            std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
            WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
            return s;
        };
        out = "cwd=" + utf8(cwd) + "\nvalue=" + utf8(value) + "\n";
        char buf[4096];
        DWORD n = 0;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0)
            out.append(buf, n);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()),
                  &written, nullptr);
        return 0;
    }
    return 2;
}
