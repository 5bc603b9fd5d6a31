// The service host of QORutil.dll under the real service control manager of the test prefix:
// a small host program (tests/win/service) is registered as a service, started, sent controls,
// and writes what its window receives to a log. The manager's view of the service is read back
// with QueryServiceStatus and with the status ControlService returns. The prefix's sc tool does
// not send pause, continue or interrogate, so the controls are sent with ControlService here;
// the service is registered with CreateService, as sc create does, so paths with blanks need no
// quoting rules of a tool. The exports that need no manager are called in this process; the
// dispatcher is never started here: under the test prefix's manager a process that was not
// started as a service waits for a control pipe and can take over the next service started.
#include <gtest/gtest.h>

#include <string>

#include "qorutil.h"
#include "win/support/child_process.h"
#include "win/support/dll.h"
#include "win/support/host_window.h"
#include "win/support/temp_dir.h"

using namespace qortest;

namespace {

struct Api {
    HMODULE dll = nullptr;
    PFN_fnSetServiceNameW setNameW = nullptr;
    PFN_fnSetServiceNameA setNameA = nullptr;
    PFN_fnSetServiceWindow setWindow = nullptr;
    PFN_fnReturnTransferHandler returnHandler = nullptr;
};

const Api &api()
{
    static Api a = [] {
        Api x;
        x.dll = LoadLibraryW(L"QORutil.dll");
        if (x.dll) {
            x.setNameW = QOR_BIND(x.dll, fnSetServiceNameW);
            x.setNameA = QOR_BIND(x.dll, fnSetServiceNameA);
            x.setWindow = QOR_BIND(x.dll, fnSetServiceWindow);
            x.returnHandler = QOR_BIND(x.dll, fnReturnTransferHandler);
        }
        return x;
    }();
    return a;
}

using qortest::programDirectory;

// Polls `done` until it holds or `timeoutMs` passed; the manager and the service process work
// at their own pace, so every wait has a generous deadline and ends as soon as the state is seen.
template <class Done>
bool waitUntil(Done done, DWORD timeoutMs = 30000)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (done())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(20);
    }
}

// One registration of the host program as a service, removed again at the end of the test.
class TestService {
public:
    explicit TestService(const wchar_t *mode)
    {
        static LONG counter = 0;
        wchar_t name[64];
        // Process ids come round again; the time keeps a name from a run before apart.
        _snwprintf(name, 63, L"QorUtilTestService%lu_%llu_%ld", GetCurrentProcessId(),
                   static_cast<unsigned long long>(GetTickCount64()), InterlockedIncrement(&counter));
        name[63] = L'\0';
        m_name = name;
        m_log = m_dir.file(L"host.log");
        m_finish = m_dir.file(L"finish");
        const std::wstring command = L"\"" + programDirectory() + L"\\qorutil_service_host.exe\" " + m_name + L" " +
                                     mode + L" \"" + m_log + L"\" \"" + m_finish + L"\"";
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (m_manager == nullptr)
            return;
        m_service = CreateServiceW(m_manager, m_name.c_str(), m_name.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ~TestService()
    {
        if (m_service != nullptr) {
            // Let a host that is still running end the way a host does, then unregister.
            if (state() != SERVICE_STOPPED) {
                SERVICE_STATUS status;
                ControlService(m_service, SERVICE_CONTROL_STOP, &status);
                finish();
                waitUntil([this] { return state() == SERVICE_STOPPED; }, 10000);
            }
            DeleteService(m_service);
            CloseServiceHandle(m_service);
        }
        if (m_manager != nullptr)
            CloseServiceHandle(m_manager);
    }
    TestService(const TestService &) = delete;
    TestService &operator=(const TestService &) = delete;

    bool created() const { return m_service != nullptr; }
    SC_HANDLE handle() const { return m_service; }
    bool start() { return StartServiceW(m_service, 0, nullptr) != FALSE; }

    DWORD state() const
    {
        SERVICE_STATUS status = {};
        if (!QueryServiceStatus(m_service, &status))
            return 0;
        return status.dwCurrentState;
    }
    bool waitForState(DWORD wanted)
    {
        return waitUntil([&] { return state() == wanted; });
    }

    // ControlService: TRUE/FALSE, and the status the manager returns with it.
    bool control(DWORD code, SERVICE_STATUS &status)
    {
        status = SERVICE_STATUS{};
        return ControlService(m_service, code, &status) != FALSE;
    }

    std::string log() const
    {
        std::string text;
        readFile(m_log, text);
        return text;
    }
    bool logHas(const std::string &line) const { return log().find(line + "\n") != std::string::npos; }
    bool waitForLog(const std::string &line)
    {
        return waitUntil([&] { return logHas(line); });
    }

    // Tells the host that the test has seen the stop-pending state: it reports stopped then.
    void finish() { writeFile(m_finish, "done"); }

private:
    TempDir m_dir;
    std::wstring m_name;
    std::wstring m_log;
    std::wstring m_finish;
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};

// Starts the service and waits until the library has reported it running.
void startRunning(TestService &service)
{
    ASSERT_TRUE(service.created()) << "CreateService failed: " << GetLastError();
    ASSERT_TRUE(service.start()) << "StartService failed: " << GetLastError();
    ASSERT_TRUE(service.waitForState(SERVICE_RUNNING)) << "state " << service.state() << ", log:\n" << service.log();
    ASSERT_TRUE(service.waitForLog("registered")) << service.log();
}

class ServiceHost : public testing::TestWithParam<const wchar_t *> {};

TEST_P(ServiceHost, StopReachesTheHostWindowAndLeavesStopPendingToTheHost)
{
    TestService service(GetParam());
    ASSERT_NO_FATAL_FAILURE(startRunning(service));

    // Before the manager called the service main function there was no handle; a name that
    // is too long was refused (and the service still ran under the one set before).
    EXPECT_TRUE(service.logHas("handle before 0"));
    EXPECT_TRUE(service.logHas("name 0"));
    EXPECT_TRUE(service.logHas("long name -1"));
    EXPECT_TRUE(service.logHas("window same 1"));
    if (std::wstring(GetParam()) == L"process") {
        EXPECT_TRUE(service.logHas("start dispatcher 0"));
    }

    // The record the service main function reported.
    SERVICE_STATUS status;
    ASSERT_TRUE(service.control(SERVICE_CONTROL_INTERROGATE, status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 50000u);

    // The manager answers a control only once the service's handler has returned (it waits for
    // the handler's result), so when ControlService comes back the library's handling of the stop
    // is over: its notification is posted and its report made, and the status that comes back is
    // the manager's record after it.
    ASSERT_TRUE(service.control(SERVICE_CONTROL_STOP, status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    ASSERT_TRUE(service.waitForLog("notify 1000 1")) << service.log();
    // The library never reports stopped: the service stays stop pending until the host says so
    // (the host here waits for the finish file). Nothing the library does for the stop is left to
    // wait for, so this checks the manager's record once the host has handled the notification;
    // that nothing reports stopped later is an absence no wait can prove.
    EXPECT_EQ(service.state(), static_cast<DWORD>(SERVICE_STOP_PENDING)) << "state " << service.state();

    service.finish();
    EXPECT_TRUE(service.waitForState(SERVICE_STOPPED)) << "state " << service.state();
    EXPECT_TRUE(service.waitForLog("stopped 1")) << service.log();
    if (std::wstring(GetParam()) == L"thread") {
        EXPECT_TRUE(service.waitForLog("dispatcher returned 1")) << service.log();
    }
    // One notification only.
    const std::string log = service.log();
    EXPECT_EQ(log.find("notify"), log.rfind("notify")) << log;
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, ServiceHost, testing::Values(L"process", L"thread"),
                         [](const testing::TestParamInfo<const wchar_t *> &info) {
                             return std::wstring(info.param) == L"process" ? std::string("LibraryThread")
                                                                          : std::string("HostThread");
                         });

TEST(ServiceControls, ControlsTheLibraryDoesNotAcceptAreRefusedByTheManager)
{
    TestService service(L"process");
    ASSERT_NO_FATAL_FAILURE(startRunning(service));
    SERVICE_STATUS status;

    // Pause and continue are not among the accepted controls: the manager does not pass them on.
    for (DWORD code : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_CONTINUE}}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(service.control(code, status));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    }
    // User-defined controls reach the handler and do nothing there.
    service.control(128, status);
    service.control(200, status);
    ASSERT_TRUE(service.control(SERVICE_CONTROL_INTERROGATE, status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(service.log().find("notify"), std::string::npos) << service.log();

    ASSERT_TRUE(service.control(SERVICE_CONTROL_STOP, status)) << GetLastError();
    EXPECT_TRUE(service.waitForLog("notify 1000 1")) << service.log();
    EXPECT_TRUE(service.waitForState(SERVICE_STOP_PENDING));
    service.finish();
    EXPECT_TRUE(service.waitForState(SERVICE_STOPPED));
}

// Where the host widens the accepted controls, pause reaches the library's handler: it keeps
// the paused state without reporting it, and the next interrogate reports the library's record,
// paused and with its own accepted controls again. Shutdown cannot be sent through the manager
// at all; it takes the stop path with lParam 5 (tests/native/service_control_test.cpp).
TEST(ServiceControls, PauseIsKeptSilentlyAndInterrogateReportsIt)
{
    TestService service(L"pausable");
    ASSERT_NO_FATAL_FAILURE(startRunning(service));
    ASSERT_TRUE(service.waitForLog("pausable 1")) << service.log();
    SERVICE_STATUS status;

    ASSERT_TRUE(service.control(SERVICE_CONTROL_PAUSE, status)) << GetLastError();
    EXPECT_EQ(service.state(), static_cast<DWORD>(SERVICE_RUNNING)) << "pause was reported";

    ASSERT_TRUE(service.control(SERVICE_CONTROL_INTERROGATE, status)) << GetLastError();
    EXPECT_TRUE(waitUntil([&] { return service.state() == SERVICE_PAUSED; })) << "state " << service.state();
    SERVICE_STATUS seen = {};
    ASSERT_TRUE(QueryServiceStatus(service.handle(), &seen));
    EXPECT_EQ(seen.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(seen.dwWaitHint, 50000u);
    EXPECT_EQ(service.log().find("notify"), std::string::npos) << service.log();

    // Stop from the paused state: notification, then stop pending.
    ASSERT_TRUE(service.control(SERVICE_CONTROL_STOP, status)) << GetLastError();
    EXPECT_TRUE(service.waitForLog("notify 1000 1")) << service.log();
    EXPECT_TRUE(service.waitForState(SERVICE_STOP_PENDING));
    service.finish();
    EXPECT_TRUE(service.waitForState(SERVICE_STOPPED));
}

// ---------------------------------------------------------------------------------------------
// The exports that need no service manager, in this process.

TEST(ServiceExports, NoHandleBeforeTheServiceMainFunctionRan)
{
    ASSERT_NE(api().dll, nullptr);
    EXPECT_EQ(api().returnHandler(), nullptr);
}

TEST(ServiceExports, SetServiceWindowGivesBackWhatItGot)
{
    HostWindow host;
    for (HWND window : {host.hwnd(), static_cast<HWND>(nullptr), reinterpret_cast<HWND>(0x12345678)})
        EXPECT_EQ(api().setWindow(window), window);
    api().setWindow(nullptr);
}

TEST(ServiceExports, ServiceNameLengths)
{
    const std::wstring fits(1023, L'n');
    const std::wstring tooLong(1024, L'n');
    EXPECT_EQ(api().setNameW(L""), 0);
    EXPECT_EQ(api().setNameW(fits.c_str()), 0);
    EXPECT_EQ(api().setNameW(tooLong.c_str()), -1);
    EXPECT_EQ(api().setNameW(nullptr), -1);

    const std::string fitsA(1023, 'n');
    const std::string tooLongA(1024, 'n');
    EXPECT_EQ(api().setNameA("Dienst \xe4\xf6\xfc"), 0); // code page 1252 letters
    EXPECT_EQ(api().setNameA(fitsA.c_str()), 0);
    EXPECT_EQ(api().setNameA(tooLongA.c_str()), -1);
    EXPECT_EQ(api().setNameA(nullptr), -1);
}

} // namespace
