#include "trans/core/lifecycle.h"

#include <winsock2.h>

#include <cstdlib>
#include <ctime>

#include "qortrans.h"
#include "trans/core/core_hooks.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"

namespace qortrans {

namespace {

constexpr wchar_t kControlWindowClass[] = L"TransferControlWindow";

HWND volatile controlWindow = nullptr;
volatile LONG readyFlag = 0;
uint16_t applicationCount = 0;
// The running control thread, kept so that the last unregistration can wait for its end: a new
// registration right after it must not race the old thread's unregistering of the window class.
HANDLE controlThread = nullptr;
DWORD controlThreadId = 0;

// Registrations and unregistrations of applications, one at a time: each checks the application
// table, claims or frees its entry and starts or ends the control thread as one step, so two
// hosts registering at once cannot both start a control thread. Taken by host threads only; the
// control thread never takes it (it only ever posts to host windows, so a host thread waiting
// here cannot hold up the control thread that an unregistration waits for).
CRITICAL_SECTION registrationLock;

// The waits of fnWaitWhileRegistered: an unregistration wakes them all under this lock, and each
// looks again whether its application is still there.
CRITICAL_SECTION registeredWaitLock;
CONDITION_VARIABLE unregistered = CONDITION_VARIABLE_INIT;

bool isRegistered(HWND owner)
{
    for (int i = 1; i < kApplicationEntries; ++i)
        if (owner != nullptr && applicationTable[i].hwndApp == owner)
            return true;
    return false;
}

class RegistrationLock {
public:
    RegistrationLock() { EnterCriticalSection(&registrationLock); }
    ~RegistrationLock() { LeaveCriticalSection(&registrationLock); }
    RegistrationLock(const RegistrationLock &) = delete;
    RegistrationLock &operator=(const RegistrationLock &) = delete;
};

// The control thread: window class, Winsock 1.1, the hidden window, and its message loop.
void fnTransferControlThread(void *)
{
    // The C runtime's random numbers are per thread, and incoming file names are drawn on this
    // thread: a control thread of its own seed, or a host that registers again would draw the
    // names of its earlier receptions again (41, 18467, ...).
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ GetTickCount() ^ (GetCurrentThreadId() << 16));
    WNDCLASSW wc = {};
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_NOCLOSE;
    wc.lpfnWndProc = fnCoreHooks().controlWindowProcedure != nullptr ? fnCoreHooks().controlWindowProcedure : &DefWindowProcW;
    wc.hInstance = libraryInstance;
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kControlWindowClass;
    RegisterClassW(&wc);

    int result = 0;
    WSADATA wsa;
    const bool winsockStarted = WSAStartup(MAKEWORD(1, 1), &wsa) == 0;
    if (!winsockStarted) {
        result = -1;
    } else {
        HWND window = CreateWindowExW(0, kControlWindowClass, kControlWindowClass, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                      400, 150, nullptr, nullptr, libraryInstance, nullptr);
        controlWindow = window;
        if (window == nullptr)
            result = -2;
    }
    InterlockedExchange(&readyFlag, 1);

    if (result == 0) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    UnregisterClassW(kControlWindowClass, libraryInstance);
    if (winsockStarted)
        WSACleanup();
}

// Waits for a control thread whose window is gone to finish, then forgets it. Never waits on
// the control thread itself, nor for a thread whose window still runs.
void endControlThread()
{
    if (controlThread == nullptr || controlWindow != nullptr)
        return;
    if (GetCurrentThreadId() != controlThreadId)
        WaitForSingleObject(controlThread, INFINITE);
    CloseHandle(controlThread);
    controlThread = nullptr;
    controlThreadId = 0;
}

} // namespace

HWND fnControlWindow() { return controlWindow; }

bool fnWaitWhileRegistered(HWND owner, DWORD ms)
{
    const ULONGLONG deadline = GetTickCount64() + ms;
    EnterCriticalSection(&registeredWaitLock);
    bool registered = isRegistered(owner);
    for (ULONGLONG now = GetTickCount64(); registered && now < deadline; now = GetTickCount64()) {
        SleepConditionVariableCS(&unregistered, &registeredWaitLock, static_cast<DWORD>(deadline - now));
        registered = isRegistered(owner);
    }
    LeaveCriticalSection(&registeredWaitLock);
    return registered;
}
uint16_t fnApplicationCount() { return applicationCount; }

void fnOnControlWindowDestroyed()
{
    fnFreeAllConnections();
    fnFreeAllListenEntries();
    {
        TableLock lock;
        controlWindow = nullptr;
        fnForgetRetiredSockets();
    }
    InterlockedExchange(&readyFlag, 0);
    PostQuitMessage(0);
}

void fnAttachCore(HINSTANCE instance)
{
    libraryInstance = instance;
    InitializeCriticalSection(&registrationLock);
    InitializeCriticalSection(&registeredWaitLock);
    fnInstallInvalidParameterHandler();
    fnCreateWorkerGates();
}

void fnDetachCore()
{
    fnCloseWorkerGates();
    DeleteCriticalSection(&registeredWaitLock);
    DeleteCriticalSection(&registrationLock);
}

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnInitTransferControl(HWND hwndApp, int nReceiveTimeout, int nSendTimeout,
                                               int nReconnectInterval, int nReconnectAttempts)
{
    RegistrationLock lock;
    // Window 0 always counts as registered: entry 0 holds it.
    for (int i = 0; i < kApplicationEntries; ++i) {
        if (applicationTable[i].hwndApp == hwndApp) {
            fnSetStatus(L"Fehler: Init bereits erfolgt!");
            return -1;
        }
    }
    int slot = 0;
    for (int i = 1; i < kApplicationEntries && slot == 0; ++i)
        if (applicationTable[i].hwndApp == nullptr)
            slot = i;
    if (slot == 0) {
        fnSetStatus(L"Fehler: Max. Anzahl Applikationen gestartet!");
        return -2;
    }

    ApplicationEntry &app = applicationTable[slot];
    app.hwndApp = hwndApp;
    app.nReceiveTimeout = nReceiveTimeout;
    // The half of the absolute receive time-out, truncated toward zero; 64-bit so that
    // INT_MIN has an absolute value.
    const long long half = (nReceiveTimeout < 0 ? -static_cast<long long>(nReceiveTimeout) : nReceiveTimeout) / 2;
    app.nSendTimeout = static_cast<long long>(nSendTimeout) < half ? nSendTimeout : static_cast<int32_t>(half);
    app.nReconnectInterval = nReconnectInterval;
    app.nReconnectAttempts = nReconnectAttempts;
    ++applicationCount;

    if (fnCoreHooks().applicationRegistered != nullptr)
        fnCoreHooks().applicationRegistered();

    if (controlWindow != nullptr)
        return 0;

    endControlThread();
    InterlockedExchange(&readyFlag, 0);
    HANDLE thread = fnStartLibraryThread(&fnTransferControlThread, nullptr);
    if (thread == nullptr)
        return -3;
    controlThread = thread;
    controlThreadId = GetThreadId(thread);
    // Wait until the thread has tried to create the window (or has ended without trying).
    while (InterlockedCompareExchange(&readyFlag, 0, 0) == 0) {
        if (WaitForSingleObject(thread, 10) == WAIT_OBJECT_0)
            break;
    }
    return controlWindow == nullptr ? -3 : 0;
}

extern "C" int __stdcall fnShutdownTransferControl(HWND hwndApp)
{
    RegistrationLock lock;
    fnFreeApplicationConnections(hwndApp);
    fnFreeApplicationListenEntries(hwndApp);
    // Window 0 is the key of every free entry: it unregisters nothing, so it cannot lower the
    // count of the applications that are registered.
    for (int i = 1; i < kApplicationEntries && hwndApp != nullptr; ++i) {
        if (applicationTable[i].hwndApp == hwndApp) {
            EnterCriticalSection(&registeredWaitLock);
            applicationTable[i] = ApplicationEntry{};
            WakeAllConditionVariable(&unregistered);
            LeaveCriticalSection(&registeredWaitLock);
            --applicationCount;
            break;
        }
    }
    if (static_cast<int16_t>(applicationCount) < 1) {
        applicationCount = 0;
        HWND window = controlWindow;
        if (window != nullptr)
            SendMessageW(window, WM_DESTROY, 0, 0);
        endControlThread();
    }
    return 0;
}
