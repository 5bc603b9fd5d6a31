// A host program that runs as a service through QORutil.dll, for the service tests: it names
// the service, gives the library its window and starts the dispatcher, then writes what it
// sees to a log file the test reads. On the stop notification it waits until the test has
// looked at the stop-pending state (the finish file appears) and only then reports stopped, as
// a host does when its work has ended.
//
//   qorutil_service_host.exe <service name> <process|thread> <log file> <finish file>
//
// process:  fnStartServiceCtrlDispatcher (the library's own dispatcher thread);
// thread:   fnStartServiceCtrlDispatcherThreadW on a thread of the host's;
// pausable: as process, but once running the host reports, with the library's handle, that the
//           service also accepts pause and continue, so that the manager passes them on to the
//           library's handler (the library itself accepts only stop and shutdown).
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "qorutil.h"

namespace {

struct Host {
    std::wstring logPath;
    std::wstring finishPath;
    PFN_fnReturnTransferHandler returnHandler = nullptr;
    PFN_fnStartServiceCtrlDispatcherThreadW dispatcherThread = nullptr;
    bool pausable = false;
    bool registered = false;
    bool notified = false;
} g_host;

// The service's thread and the window's write lines at the same moments (the stop); an append of
// one handle can land on the same offset as another's under Wine, so one line at a time.
CRITICAL_SECTION logLock;
struct LogLockSetUp {
    LogLockSetUp() { InitializeCriticalSection(&logLock); }
} logLockSetUp;

void log(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf(line, sizeof line - 2, format, args);
    va_end(args);
    if (n < 0)
        return;
    line[n] = '\n';
    // Opened for each line, so the test reads every line as soon as it is written.
    EnterCriticalSection(&logLock);
    HANDLE file = CreateFileW(g_host.logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, static_cast<DWORD>(n + 1), &written, nullptr);
        CloseHandle(file);
    }
    LeaveCriticalSection(&logLock);
}

template <class F>
F bind(HMODULE dll, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

constexpr UINT_PTR kPollTimer = 1;
// A host that the manager never hands its service (or never stops) ends on its own, so a failed
// test leaves no process behind that would wait for the next service's control pipe.
constexpr UINT_PTR kGiveUpTimer = 2;
constexpr UINT kGiveUpMs = 90000;

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case QOR_WM_SERVICE_NOTIFY:
        log("notify %u %ld", static_cast<unsigned>(wParam), static_cast<long>(lParam));
        g_host.notified = true;
        return 0;
    case WM_TIMER: {
        if (wParam == kGiveUpTimer) {
            log("gave up");
            PostQuitMessage(1);
            return 0;
        }
        if (!g_host.registered && g_host.returnHandler() != nullptr) {
            g_host.registered = true;
            log("registered");
            if (g_host.pausable) {
                SERVICE_STATUS status = {};
                status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
                status.dwCurrentState = SERVICE_RUNNING;
                status.dwControlsAccepted =
                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE;
                log("pausable %d", SetServiceStatus(g_host.returnHandler(), &status) ? 1 : 0);
            }
        }
        if (g_host.notified && GetFileAttributesW(g_host.finishPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
            KillTimer(hwnd, kPollTimer);
            SERVICE_STATUS status = {};
            status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            status.dwCurrentState = SERVICE_STOPPED;
            log("stopped %d", SetServiceStatus(g_host.returnHandler(), &status) ? 1 : 0);
            PostQuitMessage(0);
        }
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

DWORD WINAPI hostDispatcherThread(LPVOID)
{
    const BOOL ok = g_host.dispatcherThread();
    const DWORD error = ok ? 0 : GetLastError();
    log("dispatcher returned %d", ok ? 1 : 0);
    if (!ok)
        log("dispatcher error %lu", error);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 5)
        return 2;
    const std::wstring name = argv[1];
    const bool ownThread = std::wcscmp(argv[2], L"thread") == 0;
    g_host.pausable = std::wcscmp(argv[2], L"pausable") == 0;
    g_host.logPath = argv[3];
    g_host.finishPath = argv[4];

    HMODULE dll = LoadLibraryW(L"QORutil.dll");
    if (dll == nullptr) {
        log("no library %lu", GetLastError());
        return 3;
    }
    auto setName = bind<PFN_fnSetServiceNameW>(dll, "fnSetServiceNameW");
    auto setWindow = bind<PFN_fnSetServiceWindow>(dll, "fnSetServiceWindow");
    auto startDispatcher = bind<PFN_fnStartServiceCtrlDispatcher>(dll, "fnStartServiceCtrlDispatcher");
    g_host.dispatcherThread = bind<PFN_fnStartServiceCtrlDispatcherThreadW>(dll, "fnStartServiceCtrlDispatcherThreadW");
    g_host.returnHandler = bind<PFN_fnReturnTransferHandler>(dll, "fnReturnTransferHandler");

    WNDCLASSW wc = {};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QorServiceHostWindow";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"service host", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    log("window %d error %lu", window != nullptr ? 1 : 0, window != nullptr ? 0ul : GetLastError());

    log("handle before %d", g_host.returnHandler() == nullptr ? 0 : 1);
    log("name %d", setName(name.c_str()));
    // A name that is too long is refused and must leave the stored one in place.
    const std::wstring tooLong(1024, L'x');
    log("long name %d", setName(tooLong.c_str()));
    log("window same %d", setWindow(window) == window ? 1 : 0);

    SetTimer(window, kPollTimer, 50, nullptr);
    SetTimer(window, kGiveUpTimer, kGiveUpMs, nullptr);
    HANDLE thread = nullptr;
    if (ownThread)
        thread = CreateThread(nullptr, 0, hostDispatcherThread, nullptr, 0, nullptr);
    else
        log("start dispatcher %d", startDispatcher());

    MSG msg;
    int exitCode = 0;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (msg.message == WM_QUIT)
        exitCode = static_cast<int>(msg.wParam);
    if (thread != nullptr && exitCode == 0) {
        // The dispatcher returns once the service has reported stopped.
        WaitForSingleObject(thread, 30000);
        CloseHandle(thread);
    }
    log("exit");
    // Ends the dispatcher thread too, wherever it is.
    ExitProcess(static_cast<UINT>(exitCode));
}
