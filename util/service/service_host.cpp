// The service host operations of the library instance: the stored name and window, the
// dispatcher thread, the service main function and the control handler.
#include <cwchar>

#include "qorutil.h"
#include "util/library.h"
#include "util/service/service_control.h"

namespace qorutil {
namespace {

constexpr UINT kServiceNotifyMessage = WM_USER + 1;
constexpr WPARAM kServiceStopNotification = 1000;
constexpr size_t kServiceNameRoom = 1024;

static_assert(kServiceStopPending == SERVICE_STOP_PENDING && kServiceRunning == SERVICE_RUNNING &&
              kServicePaused == SERVICE_PAUSED);
static_assert(kControlStop == SERVICE_CONTROL_STOP && kControlPause == SERVICE_CONTROL_PAUSE &&
              kControlContinue == SERVICE_CONTROL_CONTINUE && kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kServiceType == (SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS) &&
              kControlsAccepted == (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

class Locked {
public:
    explicit Locked(SRWLOCK &lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&m_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    SRWLOCK &m_lock;
};

void WINAPI serviceControlHandler(DWORD control) { library().ServiceControl(control); }

// The dispatcher thread holds its own reference to the library, so a host that unloads it while
// the service still runs does not pull the code from under the thread.
DWORD WINAPI dispatcherThread(LPVOID module)
{
    library().RunServiceDispatcher();
    if (module != nullptr)
        FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    return 0;
}

} // namespace

int UtilLibrary::SetServiceNameW(const WCHAR *name)
{
    if (name == nullptr)
        return -1;
    const size_t length = wcsnlen(name, kServiceNameRoom);
    if (length >= kServiceNameRoom)
        return -1;
    Locked lock(m_serviceLock);
    wmemcpy(m_serviceName, name, length);
    m_serviceName[length] = L'\0';
    return 0;
}

int UtilLibrary::SetServiceNameA(const char *name)
{
    if (name == nullptr)
        return -1;
    WCHAR wide[kServiceNameRoom];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, static_cast<int>(kServiceNameRoom)) == 0)
        return -1;
    return SetServiceNameW(wide);
}

HWND UtilLibrary::SetServiceWindow(HWND window)
{
    Locked lock(m_serviceLock);
    m_serviceWindow = window;
    return window;
}

int UtilLibrary::StartServiceDispatcher()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&dispatcherThread),
                       &module);
    HANDLE thread = CreateThread(nullptr, 0, &dispatcherThread, module, 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
    else if (module != nullptr)
        FreeLibrary(module);
    return 0;
}

BOOL UtilLibrary::RunServiceDispatcher()
{
    // The dispatcher keeps pointing at the table's name while it runs: a copy of its own, so a
    // later fnSetServiceNameW does not change it under the dispatcher.
    WCHAR name[kServiceNameRoom];
    {
        Locked lock(m_serviceLock);
        wmemcpy(name, m_serviceName, kServiceNameRoom);
    }
    SERVICE_TABLE_ENTRYW table[2] = {{name, &fnQORTransferServiceMainW}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table);
}

// The lock is never held across a call into the service manager or the window manager: the
// manager may be waiting for the dispatcher thread while that thread waits in the handler.
void UtilLibrary::ServiceMain()
{
    WCHAR name[kServiceNameRoom];
    {
        Locked lock(m_serviceLock);
        m_serviceStatus.dwServiceType = kServiceType;
        m_serviceStatus.dwCurrentState = SERVICE_RUNNING;
        m_serviceStatus.dwControlsAccepted = kControlsAccepted;
        m_serviceStatus.dwWin32ExitCode = 0;
        m_serviceStatus.dwServiceSpecificExitCode = 0;
        m_serviceStatus.dwCheckPoint = 0;
        m_serviceStatus.dwWaitHint = kServiceWaitHint;
        wmemcpy(name, m_serviceName, kServiceNameRoom);
    }
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(name, &serviceControlHandler);
    SERVICE_STATUS status;
    unsigned reports;
    {
        Locked lock(m_serviceLock);
        m_serviceStatusHandle = handle;
        status = m_serviceStatus;
        reports = m_serviceReports;
    }
    if (handle == nullptr)
        return;
    SetServiceStatus(handle, &status);
    // A handler that reported while this report was on its way may have been overtaken by it:
    // the manager gets the handler's record once more, so the latest state is the one it keeps.
    for (;;) {
        {
            Locked lock(m_serviceLock);
            if (m_serviceReports == reports)
                return;
            status = m_serviceStatus;
            reports = m_serviceReports;
        }
        SetServiceStatus(handle, &status);
    }
}

void UtilLibrary::ServiceControl(DWORD control)
{
    ServiceControlAction action;
    HWND window;
    SERVICE_STATUS_HANDLE handle;
    SERVICE_STATUS status;
    {
        Locked lock(m_serviceLock);
        uint32_t state = m_serviceStatus.dwCurrentState;
        action = fnServiceControlAction(control, m_serviceStatusHandle != nullptr, state);
        m_serviceStatus.dwCurrentState = state;
        if (action.report)
            ++m_serviceReports;
        window = m_serviceWindow;
        handle = m_serviceStatusHandle;
        status = m_serviceStatus;
    }
    // Without a window the notification has nobody to go to; posting to a null window would
    // put it into this thread's own queue instead.
    if (action.notifyHost && window != nullptr)
        PostMessageW(window, kServiceNotifyMessage, kServiceStopNotification, static_cast<LPARAM>(control));
    if (action.report)
        SetServiceStatus(handle, &status);
}

SERVICE_STATUS_HANDLE UtilLibrary::ServiceStatusHandle()
{
    Locked lock(m_serviceLock);
    return m_serviceStatusHandle;
}

} // namespace qorutil
