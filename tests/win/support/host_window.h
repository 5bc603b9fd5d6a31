// A host application for the tests: a real top-level window on the test's own thread whose
// window procedure records every notification (message 0x0401). Waiting pumps the thread's
// message loop, so notifications arrive exactly as they would in a host program.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace qortest {

struct Notification {
    uint16_t code;
    uint16_t connection;
    WPARAM wParam;
    LPARAM lParam;
};

class HostWindow {
public:
    HostWindow();
    ~HostWindow();
    HostWindow(const HostWindow &) = delete;
    HostWindow &operator=(const HostWindow &) = delete;

    HWND hwnd() const { return hwnd_; }

    // Pumps messages until a notification with `code` (and, if given, for `connection`) arrived
    // or `timeoutMs` passed. Returns it, removing it from the received list; false on time-out.
    bool waitFor(uint16_t code, Notification *out = nullptr, DWORD timeoutMs = 20000, int connection = -1);
    // Pumps messages until `done()` holds or the time-out passed.
    bool pumpUntil(const std::function<bool()> &done, DWORD timeoutMs = 20000);
    // Handles what is queued now, without waiting.
    void pump();

    const std::vector<Notification> &received() const { return received_; }
    void clear() { received_.clear(); }

private:
    static LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
    HWND hwnd_ = nullptr;
    std::vector<Notification> received_;
};

// Pumps the calling thread's message queue until `done()` holds or `timeoutMs` passed.
bool pumpMessagesUntil(const std::function<bool()> &done, DWORD timeoutMs);

} // namespace qortest
