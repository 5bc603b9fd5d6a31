#include "win/support/host_window.h"

#include <algorithm>
#include <sstream>

#include "qortrans.h"

namespace qortest {

const std::vector<uint16_t> kSendCodes = {QOR_NOTIFY_SEND_BEGIN, QOR_NOTIFY_SEND_DONE, QOR_NOTIFY_SEND_FAILED};
const std::vector<uint16_t> kReceiveCodes = {QOR_NOTIFY_RECEIVE_BEGIN, QOR_NOTIFY_RECEIVE_DONE,
                                             QOR_NOTIFY_RECEIVE_FAILED};

namespace {
constexpr wchar_t kClassName[] = L"QorTestHostWindow";
constexpr UINT kNotifyMessage = 0x0401;

bool watches(const std::vector<uint16_t> &watched, uint16_t code)
{
    return std::find(watched.begin(), watched.end(), code) != watched.end();
}

// The received notifications for one connection, oldest first, for a failure message.
std::string listFor(const std::vector<Notification> &received, int connection)
{
    std::ostringstream text;
    text << "received for connection " << connection << ":";
    bool any = false;
    for (const Notification &n : received)
        if (n.connection == connection) {
            text << " " << n.code << " (lParam " << static_cast<long>(n.lParam) << ")";
            any = true;
        }
    if (!any)
        text << " nothing";
    return text.str();
}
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

namespace qortest {

::testing::AssertionResult HostWindow::waitForNext(int connection, uint16_t code, const std::vector<uint16_t> &watched,
                                                   Notification *out, DWORD timeoutMs)
{
    auto next = [&]() {
        return std::find_if(received_.begin(), received_.end(), [&](const Notification &n) {
            return n.connection == connection && watches(watched, n.code);
        });
    };
    pumpMessagesUntil([&] { return next() != received_.end(); }, timeoutMs);
    const auto it = next();
    if (it == received_.end())
        return ::testing::AssertionFailure() << "no notification " << code << " for connection " << connection
                                             << " within " << timeoutMs << " ms; " << listFor(received_, connection);
    const Notification got = *it;
    if (got.code != code) {
        // Left in the list, so that the message shows it in its place.
        return ::testing::AssertionFailure() << "notification " << got.code << " (lParam "
                                             << static_cast<long>(got.lParam) << ") for connection " << connection
                                             << " came where " << code << " was due; "
                                             << listFor(received_, connection);
    }
    received_.erase(it);
    if (out != nullptr)
        *out = got;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostWindow::waitForSequence(int connection, const std::vector<uint16_t> &codes,
                                                       const std::vector<uint16_t> &watched,
                                                       std::vector<Notification> *out, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (size_t i = 0; i < codes.size(); ++i) {
        const ULONGLONG now = GetTickCount64();
        Notification got;
        ::testing::AssertionResult step =
            waitForNext(connection, codes[i], watched, &got, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
        if (!step)
            return step << " (step " << i + 1 << " of " << codes.size() << ")";
        if (out != nullptr)
            out->push_back(got);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostWindow::waitForSendDone(int connection, Notification *done, DWORD timeoutMs)
{
    std::vector<Notification> got;
    ::testing::AssertionResult result =
        waitForSequence(connection, {QOR_NOTIFY_SEND_BEGIN, QOR_NOTIFY_SEND_DONE}, kSendCodes, &got, timeoutMs);
    if (result && done != nullptr)
        *done = got.back();
    return result;
}

::testing::AssertionResult HostWindow::waitForReceiveDone(int connection, Notification *done, DWORD timeoutMs)
{
    std::vector<Notification> got;
    ::testing::AssertionResult result = waitForSequence(
        connection, {QOR_NOTIFY_RECEIVE_BEGIN, QOR_NOTIFY_RECEIVE_DONE}, kReceiveCodes, &got, timeoutMs);
    if (result && done != nullptr)
        *done = got.back();
    return result;
}

::testing::AssertionResult HostWindow::expectNoMore(int connection, const std::vector<uint16_t> &watched)
{
    pump();
    for (const Notification &n : received_)
        if (n.connection == connection && watches(watched, n.code))
            return ::testing::AssertionFailure() << "notification " << n.code << " for connection " << connection
                                                 << " after the last one expected; " << listFor(received_, connection);
    return ::testing::AssertionSuccess();
}

} // namespace qortest
