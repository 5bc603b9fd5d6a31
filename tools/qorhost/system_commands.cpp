// The service host and the system functions of QORutil.dll: service, product-id, client-name,
// run and grant-logon.
#include <windows.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "qorutil.h"
#include "result_texts.h"
#include "util_library.h"

namespace qorhost {

namespace {


// Lies in the range that Windows leaves to applications. lParam carries the error code, 0 after
// success. The number must differ from QOR_WM_SERVICE_NOTIFY, since the same loop tells the two
// apart.
constexpr UINT kDispatcherEnded = WM_APP + 1; // wParam: the dispatcher's result

// Leaves everything to Windows. The loop in serviceCommand() picks out its two messages before
// they are dispatched, which works for posted messages only: a sent one would come straight here
// and have no effect.
LRESULT CALLBACK serviceWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// What the new thread needs. The object lives on the stack of serviceCommand(), which waits for
// the thread before it returns.
struct DispatcherStart {
    PFN_fnStartServiceCtrlDispatcherThreadW run;
    HWND window;
};

DWORD WINAPI dispatcherThread(void *parameter)
{
    const DispatcherStart start = *static_cast<DispatcherStart *>(parameter);
    const BOOL ok = start.run();
    // Read directly after the call, because a later API call on this thread could replace the
    // error.
    const DWORD error = ok ? 0 : GetLastError();
    // Posting wakes the message loop without waiting for it. The window still exists at this
    // point, since serviceCommand() destroys it only after this thread has ended.
    PostMessageW(start.window, kDispatcherEnded, static_cast<WPARAM>(ok), static_cast<LPARAM>(error));
    return 0;
}

// Runs as the service NAME until the service control manager stops it. The library reports
// "running"; qorhost reports "stopped" once the stop notification has arrived, as a host must.
int serviceCommand(const Arguments &args)
{
    const std::wstring name = args.get(L"--name");
    if (name.empty())
        return usageError("service needs --name (the name the service was created with)");
    UtilLibrary lib;
    auto setName = QOR_BIND_UTIL(lib, fnSetServiceNameW);
    auto setWindow = QOR_BIND_UTIL(lib, fnSetServiceWindow);
    auto dispatcher = QOR_BIND_UTIL(lib, fnStartServiceCtrlDispatcherThreadW);
    auto handler = QOR_BIND_UTIL(lib, fnReturnTransferHandler);
    // All four functions are looked up before a window or thread exists, so this return has
    // nothing to clean up.
    if (setName == nullptr || setWindow == nullptr || dispatcher == nullptr || handler == nullptr)
        return kNoLibrary;
    if (setName(name.c_str()) != 0)
        return usageError("--name is too long (at most 1023 characters)");

    WNDCLASSW wc = {};
    wc.lpfnWndProc = serviceWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QorHostServiceWindow";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"qorhost service", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (window == nullptr)
        return fail(kFailed, "cannot create the service window (error %lu)", GetLastError());
    // The name and the window are both handed over before the dispatcher thread starts, so the
    // library has them when the service begins to run.
    setWindow(window);
    // The dispatcher runs on a thread of qorhost's own so that its result can be reported.
    DispatcherStart start = {dispatcher, window};
    HANDLE thread = CreateThread(nullptr, 0, dispatcherThread, &start, 0, nullptr);
    if (thread == nullptr) {
        DestroyWindow(window);
        return fail(kFailed, "cannot start the dispatcher thread (error %lu)", GetLastError());
    }
    int result = kDone;
    MSG msg;
    // Takes the messages of the whole thread. GetMessageW returns 0 for WM_QUIT and -1 for an
    // error, and "> 0" ends the loop in both cases.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == QOR_WM_SERVICE_NOTIFY && msg.wParam == QOR_NOTIFY_SERVICE_STOP) {
            // Stop or shutdown: report the end; the dispatcher then returns.
            SERVICE_STATUS status = {};
            status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            status.dwCurrentState = SERVICE_STOPPED;
            // Fetched when the stop arrives and not before the start; without a handle there is
            // nothing to report the state to.
            SERVICE_STATUS_HANDLE handle = handler();
            if (handle != nullptr)
                SetServiceStatus(handle, &status);
            // Goes on waiting after the report. The loop normally ends with the thread's own
            // message, so a dispatcher failure can still become the exit code.
            continue;
        }
        if (msg.message == kDispatcherEnded) {
            if (msg.wParam == 0)
                result = fail(kFailed, "the service dispatcher failed (error %ld)%s", static_cast<long>(msg.lParam),
                              msg.lParam == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                                  ? ": qorhost was not started by the service control manager (sc start NAME)"
                                  : "");
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The thread posts its result as its last step, so after that message this wait is short. It
    // must stay ahead of DestroyWindow(), because the thread uses the window.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    DestroyWindow(window);
    return result;
}

int productIdCommand(const Arguments &)
{
    UtilLibrary lib;
    auto productId = QOR_BIND_UTIL(lib, fnGetProductIdW);
    if (productId == nullptr)
        return kNoLibrary;
    WCHAR buffer[1024] = {};
    const int rc = productId(buffer);
    // The result is a Windows error code. 2 is ERROR_FILE_NOT_FOUND, which gets a hint of its own.
    if (rc != 0)
        return fail(kFailed, "cannot read the product id: Windows error %d%s", rc,
                    rc == 2 ? " (the registry has no ProductId)" : "");
    std::printf("%s\n", narrow(buffer).c_str());
    return kDone;
}

int clientNameCommand(const Arguments &)
{
    UtilLibrary lib;
    auto clientName = QOR_BIND_UTIL(lib, fnGetWTSClientNameW);
    if (clientName == nullptr)
        return kNoLibrary;
    WCHAR buffer[1024] = {};
    const int length = clientName(buffer);
    // This export returns a length, not an error code as fnGetProductIdW does, so 0 means that
    // there is no name and a positive number is success.
    if (length <= 0)
        return fail(kNotFound, "no Remote Desktop client name (not a remote session, or the query failed)");
    std::printf("%s\n", narrow(buffer).c_str());
    return kDone;
}

int runCommand(const Arguments &args)
{
    if (!args.has(L"--command"))
        return usageError("run needs --command");
    UtilLibrary lib;
    auto run = QOR_BIND_UTIL(lib, fnSystemRun);
    if (run == nullptr)
        return kNoLibrary;
    // The interpreter writes to the same stdout. Text still buffered here would otherwise appear
    // after the output of the command.
    std::fflush(stdout);
    const int rc = run(args.get(L"--command").c_str());
    // Only -1 is treated as an error of the call. A command that ends with 1 prints "exit code 1"
    // and qorhost still returns kDone, so scripts must read the printed line.
    if (rc == -1)
        return fail(kFailed, "cannot start the command interpreter (COMSPEC, cmd.exe) (fnSystemRun -1)");
    // The interpreter's exit code is the result; qorhost's own exit code stays one of its own.
    std::printf("exit code %d\n", rc);
    return kDone;
}

int grantLogonCommand(const Arguments &args)
{
    const std::wstring account = args.get(L"--account");
    if (account.empty())
        return usageError("grant-logon needs --account");
    UtilLibrary lib;
    auto grant = QOR_BIND_UTIL(lib, fnSetAccessRightW);
    if (grant == nullptr)
        return kNoLibrary;
    const int rc = grant(account.c_str());
    // 1332 is ERROR_NONE_MAPPED and 5 is ERROR_ACCESS_DENIED, the two cases for which the user
    // gets advice; other numbers are printed bare.
    if (rc != 0)
        return fail(kFailed, "cannot grant %s the service logon right: Windows error %d%s", narrow(account).c_str(), rc,
                    rc == 1332   ? " (no such account)"
                    : rc == 5    ? " (access denied: run as an administrator)"
                                 : "");
    if (!args.quiet)
        std::printf("%s may log on as a service\n", narrow(account).c_str());
    return kDone;
}

} // namespace

const std::vector<Command> &systemCommands()
{
    // Built once, on the first call. Each entry gives the name, the usage, the description, the
    // options and the function to run. The exit code in the client-name text has to agree with
    // kNotFound.
    static const std::vector<Command> commands = {
        {L"service", "--name N",
         "run as the Windows service N until it is stopped (create it with sc create N binPath= \"...qorhost.exe "
         "service --name N\")",
         {{L"--name", OptionKind::Text, "the service name the service was created with"}},
         &serviceCommand},
        {L"product-id", "", "print the Windows product id", {}, &productIdCommand},
        {L"client-name", "", "print the Remote Desktop client name (exit 6: none)", {}, &clientNameCommand},
        {L"run", "--command C", "run C through the command interpreter and print its exit code",
         {{L"--command", OptionKind::Text, "the command line, as for cmd /c"}},
         &runCommand},
        {L"grant-logon", "--account A", "grant account A the right to log on as a service (SeServiceLogonRight)",
         {{L"--account", OptionKind::Text, "the account name, for example .\\user or DOMAIN\\user"}},
         &grantLogonCommand},
    };
    return commands;
}

} // namespace qorhost
