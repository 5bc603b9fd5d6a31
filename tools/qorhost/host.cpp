/*
 * Loads QORtrans.dll, binds its exports and turns its window messages into a queue of
 * notifications that a command can wait on. start has to succeed first, as it fills the function
 * pointers and creates the window. Messages reach windowProc through the dispatch loop in
 * runUntil, which then takes the notifications off queue_, labels and prints them and hands them
 * to the caller's handler. queue_ has no lock: a window procedure runs on the thread that created
 * its window, so start and runUntil must be called on the same thread.
 */
#include "host.h"

#include <cstdio>

#include "notification_names.h"
#include "result_texts.h"

namespace qorhost {

namespace {

// A missing export gives null, and the casts keep it null. start and the callers of the optional
// exports rely on that when they test the pointers.
template <class Function>
Function bind(HMODULE module, const char *name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

constexpr wchar_t kWindowClass[] = L"QorHostWindow";

} // namespace

Host::Host() = default;

// Undoes start in reverse, and each test covers a start that stopped half-way. The library is shut
// down while its window still exists, and unloaded last because `shutdown` points into it.
Host::~Host()
{
    delete entry_;
    if (registered_ && shutdown != nullptr)
        shutdown(window_);
    if (window_ != nullptr)
        DestroyWindow(window_);
    if (module_ != nullptr)
        FreeLibrary(module_);
}

// Results -100 to -102 are this method's own steps; any other non-zero result comes from the
// library's registration. Whatever was acquired before a failure stays in the members for the
// destructor to release.
int Host::start(int receiveTimeout, int sendTimeout, int reconnectInterval, int reconnectAttempts)
{
    module_ = LoadLibraryW(L"QORtrans.dll");
    if (module_ == nullptr) {
        fail(0, "cannot load QORtrans.dll (error %lu): it belongs beside qorhost.exe", GetLastError());
        return -100;
    }
    init = bind<PFN_fnInitTransferControl>(module_, "fnInitTransferControl");
    shutdown = bind<PFN_fnShutdownTransferControl>(module_, "fnShutdownTransferControl");
    connect = bind<PFN_fnConnectToSocketServerW>(module_, "fnConnectToSocketServerW");
    listen = bind<PFN_fnServerStartListenW>(module_, "fnServerStartListenW");
    serverShutdown = bind<PFN_fnServerShutdown>(module_, "fnServerShutdown");
    close = bind<PFN_fnCloseSocketServerConnect>(module_, "fnCloseSocketServerConnect");
    send = bind<PFN_fnSendDataW>(module_, "fnSendDataW");
    receivedBytes = bind<PFN_fnGetQORConnRcvdBytes>(module_, "fnGetQORConnRcvdBytes");
    sentBytes = bind<PFN_fnGetQORConnSentBytes>(module_, "fnGetQORConnSentBytes");
    bytesToSend = bind<PFN_fnGetQORConnBytesToSend>(module_, "fnGetQORConnBytesToSend");
    connectStatus = bind<PFN_fnGetQORConnConnectStatus>(module_, "fnGetQORConnConnectStatus");
    sendStatus = bind<PFN_fnGetQORConnSendStatus>(module_, "fnGetQORConnSendStatus");
    receiveStatus = bind<PFN_fnGetQORConnRcvStatus>(module_, "fnGetQORConnRcvStatus");
    connectionStatus = bind<PFN_fnGetQORConnectionStatus>(module_, "fnGetQORConnectionStatus");
    stopSend = bind<PFN_fnStopSendData>(module_, "fnStopSendData");
    stopReceive = bind<PFN_fnStopReceiveData>(module_, "fnStopReceiveData");
    openSerial = bind<PFN_fnOpenSerialPortW>(module_, "fnOpenSerialPortW");
    closeSerial = bind<PFN_fnCloseSerialPort>(module_, "fnCloseSerialPort");
    serialReceive = bind<PFN_fnSerialRcvFileW>(module_, "fnSerialRcvFileW");
    copyFile = bind<PFN_fnCopyFileW>(module_, "fnCopyFileW");
    connectShares = bind<PFN_fnConnectUNCW>(module_, "fnConnectUNCW");
    convertFile = bind<PFN_fnConvertFile>(module_, "fnConvertFile");
    // The serial and file service exports are left out on purpose of this test, so a DLL without
    // them still starts. Their users must check for null themselves.
    if (!init || !shutdown || !connect || !listen || !serverShutdown || !close || !send || !receivedBytes ||
        !sentBytes || !bytesToSend || !connectStatus || !sendStatus || !receiveStatus || !connectionStatus ||
        !stopSend || !stopReceive) {
        fail(0, "QORtrans.dll lacks exports this program needs");
        return -101;
    }

    WNDCLASSW wc = {};
    wc.lpfnWndProc = &Host::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    // The result is not checked: for a second Host in the process the class already exists, and a
    // real failure shows up when the window is created.
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, kWindowClass, L"qorhost", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, 200, 100,
                              nullptr, nullptr, wc.hInstance, nullptr);
    if (window_ == nullptr) {
        fail(0, "cannot create the host window (error %lu)", GetLastError());
        return -102;
    }
    // Set before the library learns of the window. A notification that arrived earlier would find
    // no Host in windowProc and be dropped.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const int rc = init(window_, receiveTimeout, sendTimeout, reconnectInterval, reconnectAttempts);
    if (rc != 0) {
        fail(0, "cannot register with QORtrans.dll: %s (fnInitTransferControl %d)", initResultText(rc).c_str(), rc);
        return rc;
    }
    // Set only after a successful registration, so the destructor does not shut down what was
    // never registered.
    registered_ = true;
    return 0;
}

LRESULT CALLBACK Host::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == QOR_WM_TRANSFER_NOTIFY) {
        auto *self = reinterpret_cast<Host *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // The low word of wParam is the code and the high word the connection, so 0x00030007 is
        // code 7 on connection 3. The message is only queued here; handlers run later from
        // runUntil, outside the dispatch.
        if (self != nullptr)
            self->queue_.push_back(Notification{LOWORD(wParam), HIWORD(wParam), lParam, {}});
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Host::print(const Notification &n) const
{
    if (beforePrint_)
        beforePrint_();
    const char *name = !n.label.empty() ? n.label.c_str() : notificationName(n.code);
    const std::string meaning = notificationValueText(n.code, n.value);
    std::printf("notification %u (%s) on connection %u, value %ld%s%s\n", n.code, name != nullptr ? name : "instruction",
                n.connection, static_cast<long>(n.value), meaning.empty() ? "" : ": ", meaning.c_str());
    // Connection 0 stands for no particular connection, so there is no status to ask for. The
    // values are read at printing time and may be newer than the notification.
    if (statusPrinting_ && n.connection != 0)
        std::printf("  status of connection %u: connect %u, send %u, receive %u; sent %u of %u bytes, received %u bytes\n",
                    n.connection, connectStatus(n.connection) & 0xFFFF, sendStatus(n.connection) & 0xFFFF,
                    receiveStatus(n.connection) & 0xFFFF, sentBytes(n.connection), bytesToSend(n.connection),
                    receivedBytes(n.connection));
    std::fflush(stdout);
}

uint32_t Host::bytesToReceive(uint16_t connection)
{
    // The buffer is made on first use, filled anew by each call and freed by the destructor.
    if (entry_ == nullptr)
        entry_ = new ConnectionEntry();
    connectionStatus(entry_, connection);
    return entry_->nBytesToReceive;
}

// Handles what is already waiting before it looks at the clock, so a time-out of 0 still makes one
// pass. Notifications behind the one that ends the wait stay in queue_ for the next call.
bool Host::runUntil(const std::function<bool(const Notification &)> &handle, DWORD timeoutMs,
                    const std::function<void()> &idle)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        while (!queue_.empty()) {
            // Copied and removed before the hooks run, so the labeller can change its own copy and
            // a handler that returns true does not meet the same notification again.
            Notification n = queue_.front();
            queue_.pop_front();
            if (labeller_)
                labeller_(n);
            if (printing_)
                print(n);
            if (handle(n))
                return true;
        }
        if (idle)
            idle();
        const ULONGLONG now = GetTickCount64();
        // This test has to come before the subtraction below, which is unsigned and would wrap to
        // a huge number past the deadline. With 5000 ms left the wait is 100 ms, with 30 ms left
        // it is 30; a new message ends it sooner.
        if (now >= deadline)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now < 100 ? deadline - now : 100),
                                  QS_ALLINPUT);
    }
}

int Host::connectTo(const std::wstring &host, unsigned port, unsigned type, const std::wstring &receiveDir)
{
    return connect(window_, host.c_str(), port, 0, 0, receiveDir.c_str(), type, 0, L"", L"", L"", L"", L"", 0, L"",
                   0, 0, L"", L"", L"", 9600, 8, 0, 0, 0, 0, 0, 0, 0, 0, L"", L"", 0, L"", L"", 0, L"", L"", 0, L"",
                   L"", 0, L"", L"", 0);
}

// Takes the same argument positions as connectTo. The 1 after the type turns the conversion on
// where connectTo passes 0, and the filter mode and characters come after two empty texts. A shift
// by one position between equal types would still compile.
int Host::connectConverting(const std::wstring &host, unsigned port, const Conversion &c)
{
    return connect(window_, host.c_str(), port, 0, 0, L"", QOR_TYPE_FRAMED, 1, c.lineEnd.c_str(), c.startMarker.c_str(),
                   c.endMarker.c_str(), L"", L"", c.filterMode, c.filterChars.c_str(), 0, 0, L"", L"", L"", 9600, 8, 0,
                   0, 0, 0, 0, 0, 0, 0, L"", L"", 0, L"", L"", 0, L"", L"", 0, L"", L"", 0, L"", L"", 0);
}

} // namespace qorhost
