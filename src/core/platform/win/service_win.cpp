// Windows services through the service control manager.
#include "platform/service.h"
#include "platform/win/win32_api.h"

#include <windows.h>

#include <QDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pw::platform {

void requestTermination();  // platform_win.cpp: as Ctrl+C would

namespace {

std::wstring wide(const QString& s) {
    return s.toStdWString();
}

QString systemError(DWORD code) {
    return QString::fromStdWString(win32::systemErrorText(code));
}

// Reads the thread's last error, so it must be called right after the call that failed, before
// another Win32 call can change the value.
Error lastError(const QString& what) {
    return Error(what + QStringLiteral(": ") + systemError(GetLastError()));
}

// Closes a service manager handle when it goes.
struct Handle {
    SC_HANDLE h = nullptr;
    // Takes ownership of the handle. It may be null, which the bool conversion shows and the
    // destructor skips.
    explicit Handle(SC_HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
    // A copy would close the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return h != nullptr; }
};

QString quoted(const QString& arg) {
    return QString::fromStdWString(win32::quoteArgument(arg.toStdWString()));
}

// These words are shown in waitFor's messages and returned in ServiceState::state. Pausing and
// continuing have no word of their own and come out as "changing".
QString stateName(DWORD state) {
    switch (state) {
        case SERVICE_RUNNING:
            return QStringLiteral("running");
        case SERVICE_STOPPED:
            return QStringLiteral("stopped");
        case SERVICE_START_PENDING:
            return QStringLiteral("starting");
        case SERVICE_STOP_PENDING:
            return QStringLiteral("stopping");
        case SERVICE_PAUSED:
            return QStringLiteral("paused");
        default:
            return QStringLiteral("changing");
    }
}

Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof(status), &needed))
        return {status, lastError(QStringLiteral("QueryServiceStatusEx"))};
    return {status, {}};
}

// Waits until the service is in `want` (or `seconds` pass).
Error waitFor(SC_HANDLE service, DWORD want, int seconds, const QString& name) {
    // The steady clock keeps the wait the right length when the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto [status, err] = queryStatus(service);
        if (err) return err;
        if (status.dwCurrentState == want) return {};
        // A service that is starting passes through the pending state, so "stopped" here means
        // that it ended already and waiting longer is useless. The service's own exit code is
        // preferred: a program that ended with 3 shows as 3, not as the general Win32 code 1066
        // that goes with it.
        if (want == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED)
            return Error(QStringLiteral("%1: it stopped at once (exit status %2); see its log")
                             .arg(name)
                             .arg(status.dwServiceSpecificExitCode
                                      ? status.dwServiceSpecificExitCode
                                      : status.dwWin32ExitCode));
        // The deadline is looked at after the query, so the state is checked at least once even
        // with 0 seconds.
        if (std::chrono::steady_clock::now() >= until)
            return Error(QStringLiteral("%1: still %2 after %3 s")
                             .arg(name, stateName(status.dwCurrentState))
                             .arg(seconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Opens a service for the managing functions below. The access asked for must cover everything the
// caller does with the handle, and the caller closes it. It stays valid after the manager's handle
// is closed.
Result<SC_HANDLE> openService(const QString& name, DWORD access) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return {nullptr, lastError(QStringLiteral("the service manager"))};
    SC_HANDLE service = OpenServiceW(manager, wide(name).c_str(), access);
    // Kept before CloseServiceHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseServiceHandle(manager);
    if (!service)
        return {nullptr, code == ERROR_SERVICE_DOES_NOT_EXIST
                             ? Error(QStringLiteral("%1: no such service is installed").arg(name))
                             : Error(name + QStringLiteral(": ") + systemError(code))};
    return {service, {}};
}

// ---------------------------------------------------------------- running as one

struct Running {
    // The dispatcher's table points into this string, so it must not change once the dispatcher
    // thread has started.
    std::wstring name;
    SERVICE_STATUS_HANDLE handle = nullptr;
    // Kept between reports because the checkpoint counts on from the one before.
    SERVICE_STATUS status{};
    // Guards the four flags below; `changed` is notified after each change to them.
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;   // ServiceMain runs
    bool failed = false;      // the dispatcher returned without it
    bool ended = false;       // endService was called
    bool dispatched = false;  // the dispatcher has returned
    std::thread dispatcher;
};
Running* running = nullptr;  // set once by beginService

// Tells the manager the service's state. It needs `running` and a registered handle, so it cannot
// be called before serviceMain has registered the control handler.
void report(DWORD state, DWORD exitCode = 0, DWORD waitHint = 0) {
    Running& r = *running;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // Stop and shut-down are accepted only while running, so once a stop is under way the manager
    // does not send a second one.
    r.status.dwCurrentState = state;
    r.status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // A non-zero exit code goes into the service-specific field, with the Win32 code saying to
    // look there: status 2 becomes 1066 and 2. Zero gives NO_ERROR, an ordinary stop.
    r.status.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    r.status.dwServiceSpecificExitCode = exitCode;
    r.status.dwWaitHint = waitHint;
    // The manager takes a rising checkpoint as progress in a pending state; in the other states it
    // has to be 0.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++r.status.dwCheckPoint;
    else
        r.status.dwCheckPoint = 0;
    SetServiceStatus(r.handle, &r.status);
}

// Called on the dispatcher's thread, so it only reports and passes the request on. The 60000 is
// how many milliseconds the manager is told to allow before the next report.
DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // The farm ends as on SIGTERM; the harvesters keep running.
            report(SERVICE_STOP_PENDING, 0, 60000);
            requestTermination();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            // The manager has the last reported state already.
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Runs on a thread that the dispatcher makes. While this function has not returned, the service
// counts as alive, so it sleeps until endService wakes it.
void WINAPI serviceMain(DWORD, wchar_t**) {
    Running& r = *running;
    r.handle = RegisterServiceCtrlHandlerExW(r.name.c_str(), control, nullptr);
    std::unique_lock lock(r.mutex);
    // Without a handle no state can be reported, so beginService is woken with `failed` and
    // answers false.
    if (!r.handle) {
        r.failed = true;
        r.changed.notify_all();
        return;
    }
    // Running is reported before `connected` is set, and under the lock: endService does nothing
    // until it sees `connected`, so its "stopped" can never be overtaken by this report.
    report(SERVICE_RUNNING);
    r.connected = true;
    r.changed.notify_all();
    // The program runs on its own main thread; this one waits for its end.
    r.changed.wait(lock, [&] { return r.ended; });
}

}  // namespace

// Finds out whether the manager started this process by trying to connect.
// StartServiceCtrlDispatcherW blocks for the service's whole life when it succeeds, so it gets a
// thread of its own, and this one waits for whichever comes first: serviceMain running or the
// dispatcher failing.
Result<bool> beginService(const QString& name) {
    if (running) return {false, Error(QStringLiteral("already a service"))};
    running = new Running;  // lives as long as the process
    running->name = wide(name);
    running->dispatcher = std::thread([] {
        static wchar_t empty[] = L"";
        SERVICE_TABLE_ENTRYW table[] = {
            {running->name.empty() ? empty : running->name.data(), serviceMain},
            {nullptr, nullptr}};
        const BOOL ok = StartServiceCtrlDispatcherW(table);
        std::lock_guard lock(running->mutex);
        // Started from a console, the dispatcher call fails soon. A return without `connected`
        // counts as failure too, or beginService would wait for ever.
        if (!ok || !running->connected) running->failed = true;
        running->dispatched = true;
        running->changed.notify_all();
    });
    std::unique_lock lock(running->mutex);
    running->changed.wait(lock, [] { return running->connected || running->failed; });
    if (running->connected) return {true, {}};
    // The dispatcher thread takes the same mutex for its last steps, so joining it with the lock
    // held would never end.
    lock.unlock();
    running->dispatcher.join();
    // Only after the join, since the thread uses `running` to its end. With the pointer null
    // again, endService does nothing.
    delete running;
    running = nullptr;
    return {false, {}};
}

// Does nothing in a process that is not a service, and nothing the second time.
void endService(int status) {
    if (!running) return;
    std::unique_lock lock(running->mutex);
    if (running->ended || !running->connected) return;
    // The end is reported before serviceMain is let go, so the manager has the exit status by the
    // time the service's thread returns.
    report(SERVICE_STOPPED, DWORD(status));
    running->ended = true;
    running->changed.notify_all();
    // The dispatcher returns once the manager has seen the end; the process
    // ends then (or after a few seconds whatever the manager does).
    running->changed.wait_for(lock, std::chrono::seconds(5), [] { return running->dispatched; });
    lock.unlock();
    // Detached, not joined, as the five seconds may have passed with the dispatcher still inside
    // the manager's call. `running` is left in place because that thread may still use it.
    if (running->dispatcher.joinable()) running->dispatcher.detach();
}

// ---------------------------------------------------------------- managing

Error installService(const ServiceEntry& entry) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager)
        return lastError(
            QStringLiteral("the service manager (installing a service needs an "
                           "administrator's rights)"));
    // The manager keeps one command line, not a list. Without quotes, a program under "C:\Program
    // Files" could be taken for "C:\Program" with arguments.
    QString command = quoted(QDir::toNativeSeparators(entry.program));
    for (const QString& a : entry.arguments)
        command += QLatin1Char(' ') + quoted(a);
    // Named variables, because the call below takes pointers into them. With no account both
    // pointers are null, which means LocalSystem.
    const std::wstring account = wide(entry.account), password = wide(entry.password);
    Handle service(CreateServiceW(
        manager.h, wide(entry.name).c_str(), wide(entry.displayName).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wide(command).c_str(),
        nullptr, nullptr, nullptr, entry.account.isEmpty() ? nullptr : account.c_str(),
        entry.account.isEmpty() ? nullptr : password.c_str()));
    if (!service) {
        // The common case gets a message that says what to do; the last error is still that of
        // CreateServiceW here.
        if (GetLastError() == ERROR_SERVICE_EXISTS)
            return Error(QStringLiteral("%1: a service of that name is installed already (remove "
                                        "it first)")
                             .arg(entry.name));
        return lastError(entry.name);
    }
    // The structure wants a pointer to writable text, so this is a copy and not const.
    std::wstring description = wide(entry.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &text);
    // A failure (a crash, a non-zero end) is restarted; a requested stop is not.
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // After a day without a failure the count starts again, and the next restart comes after 10 s.
    // Past the third failure the last action is repeated.
    failure.dwResetPeriod = 24 * 3600;
    failure.cActions = DWORD(std::size(actions));
    failure.lpsaActions = actions;
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    // By default only a process that dies without reporting "stopped" is restarted. With this
    // flag, a reported stop with a non-zero exit code counts too, which is how endService passes
    // on a failure.
    SERVICE_FAILURE_ACTIONS_FLAG nonCrash{TRUE};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &nonCrash);
    return {};
}

Error removeService(const QString& name) {
    auto [service, err] = openService(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (err) return err;
    Handle h(service);
    if (auto [status, e] = queryStatus(service); !e && status.dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS s{};
        // The result is not looked at, since waitFor decides: a service that is stopping already
        // refuses the request and still gets there. When it does not stop within 90 seconds,
        // nothing is removed.
        ControlService(service, SERVICE_CONTROL_STOP, &s);
        if (Error w = waitFor(service, SERVICE_STOPPED, 90, name)) return w;
    }
    if (!DeleteService(service)) return lastError(name);
    return {};
}

Error startService(const QString& name, int seconds) {
    auto [service, err] = openService(name, SERVICE_START | SERVICE_QUERY_STATUS);
    if (err) return err;
    Handle h(service);
    // StartServiceW returns while the service is still starting, hence the wait below. One that
    // runs already is a success.
    if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return lastError(name);
    return waitFor(service, SERVICE_RUNNING, seconds, name);
}

Error stopService(const QString& name, int seconds) {
    auto [service, err] = openService(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (err) return err;
    Handle h(service);
    SERVICE_STATUS s{};
    // A service that is not running is what the caller wants, so that error is passed over and
    // waitFor confirms the state at once.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &s) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return lastError(name);
    return waitFor(service, SERVICE_STOPPED, seconds, name);
}

Result<ServiceState> serviceState(const QString& name) {
    ServiceState out;
    auto [service, err] = openService(name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (err) {
        // Not being installed is an answer, not an error: `installed` stays false. It is
        // recognised by the text that openService writes, so the two must be changed together.
        if (err.text().endsWith(QLatin1String("no such service is installed"))) return {out, {}};
        return {out, err};
    }
    Handle h(service);
    out.installed = true;
    auto [status, e] = queryStatus(service);
    if (e) return {out, e};
    out.state = stateName(status.dwCurrentState);
    // 0 when the service has no process.
    out.pid = status.dwProcessId;
    DWORD needed = 0;
    // The first call is meant to fail: it only gives the size needed, as the structure is followed
    // by the strings it points to.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    // When the configuration cannot be read, the state and process id are still returned, with the
    // other fields at their defaults. The strings lie in `buffer` and are copied out before it
    // goes.
    if (QueryServiceConfigW(service, config, needed, &needed)) {
        out.automatic = config->dwStartType == SERVICE_AUTO_START;
        out.command = QString::fromWCharArray(config->lpBinaryPathName);
        out.account = config->lpServiceStartName
                          ? QString::fromWCharArray(config->lpServiceStartName)
                          : QString();
    }
    return {out, {}};
}

}  // namespace pw::platform
