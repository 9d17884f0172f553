/*
 * Prints a report to standard error when a fault goes unhandled on Windows, and compiles to an
 * empty function elsewhere. The installed filter writes the exception record first, then walks the
 * stack by unwinding a copy of the fault's context, passing each program counter to a helper that
 * turns it into module and offset. It then lets the system's normal handling continue.
 */
#include "support/crash_report.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace pw::test {

namespace {

// An address outside every module keeps the name "?" and a null base, so the offset shown is the
// address itself. In a module loaded at 0x140000000, 0x140001234 prints as +0x1234.
void printFrame(int n, DWORD64 pc) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(pc), &module) &&
        module)
        GetModuleFileNameW(module, name, MAX_PATH);
    const wchar_t* base = std::wcsrchr(name, L'\\');
    std::fprintf(stderr, "  #%-2d %016llx %ls+0x%llx\n", n, static_cast<unsigned long long>(pc),
                 base ? base + 1 : name,
                 static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(module)));
}

LONG WINAPI report(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    std::fprintf(stderr, "crash: exception %08lx at %p, thread %lu\n", r->ExceptionCode,
                 r->ExceptionAddress, GetCurrentThreadId());
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2)
        std::fprintf(stderr, "crash: %s of %016llx\n",
                     r->ExceptionInformation[0] ? "write" : "read",
                     static_cast<unsigned long long>(r->ExceptionInformation[1]));
    // The faulting thread's frames, unwound from the fault's own context.
    CONTEXT context = *info->ContextRecord;
    // Each round replaces the context with the caller's. A zero Rip marks the end of the stack,
    // and the cap of 48 frames keeps endless recursion from flooding the log.
    for (int n = 0; n < 48 && context.Rip; ++n) {
        printFrame(n, context.Rip);
        DWORD64 imageBase = 0;
        RUNTIME_FUNCTION* fn = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (!fn) {
            // A leaf function: the return address is at the stack pointer.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            // Dropping the 8-byte return address leaves Rsp as the caller had it, which the next
            // unwind step relies on.
            context.Rsp += 8;
            continue;
        }
        void* handlerData = nullptr;
        DWORD64 establisher = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, fn, &context, &handlerData,
                         &establisher, nullptr);
    }
    std::fflush(stderr);
    return EXCEPTION_CONTINUE_SEARCH;  // and the program ends as it would have
}

}  // namespace

void reportCrashes() {
    SetUnhandledExceptionFilter(report);
}

}  // namespace pw::test

#else

namespace pw::test {
void reportCrashes() {}
}  // namespace pw::test

#endif
