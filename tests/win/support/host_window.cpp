/*
 * Runs a window on the test's thread and records its notifications in received_ for later waits to
 * search. Posted messages reach windowProc only while pumpMessagesUntil dispatches them, so
 * pumping must happen on the thread that created the window. That thread both fills and searches
 * the list, which therefore has no lock.
 */
#include "win/support/host_window.h"

namespace qortest {

namespace {
constexpr wchar_t kClassName[] = L"QorTestHostWindow";
constexpr UINT kNotifyMessage = 0x0401;
} // namespace

bool pumpMessagesUntil(const std::function<bool()> &done, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG msg;
        // The queue is emptied before done() is asked, so even a time-out of 0 handles what is
        // waiting and tests once.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done())
            return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // Waits 50 ms at most, so a condition changed by another thread without a message is still
        // noticed; with 20 ms left it waits 20.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now < 50 ? deadline - now : 50),
                                  QS_ALLINPUT);
    }
}

HostWindow::HostWindow()
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &HostWindow::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc); // a second registration fails harmlessly
    hwnd_ = CreateWindowExW(0, kClassName, L"test host", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, 200, 100,
                            nullptr, nullptr, wc.hInstance, this);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

HostWindow::~HostWindow()
{
    if (hwnd_ != nullptr)
        DestroyWindow(hwnd_);
}

LRESULT CALLBACK HostWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kNotifyMessage) {
        auto *self = reinterpret_cast<HostWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Null for messages that come before the constructor stores the pointer. A wParam of
        // 0x0002012C gives code 300 and connection 2.
        if (self != nullptr)
            self->received_.push_back(Notification{LOWORD(wParam), HIWORD(wParam), wParam, lParam});
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void HostWindow::pump()
{
    pumpMessagesUntil([] { return true; }, 0);
}

bool HostWindow::pumpUntil(const std::function<bool()> &done, DWORD timeoutMs)
{
    return pumpMessagesUntil(done, timeoutMs);
}

bool HostWindow::waitFor(uint16_t code, Notification *out, DWORD timeoutMs, int connection)
{
    bool found = false;
    // Takes the oldest match and leaves the others in order for later waits. A negative connection
    // matches any.
    auto take = [&]() {
        for (auto it = received_.begin(); it != received_.end(); ++it) {
            if (it->code == code && (connection < 0 || it->connection == connection)) {
                if (out != nullptr)
                    *out = *it;
                received_.erase(it);
                found = true;
                return true;
            }
        }
        return false;
    };
    pumpMessagesUntil(take, timeoutMs);
    return found;
}

} // namespace qortest
