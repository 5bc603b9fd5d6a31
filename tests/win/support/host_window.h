// A host application for the tests: a real top-level window on the test's own thread whose
// window procedure records every notification (message 0x0401). Waiting pumps the thread's
// message loop, so notifications arrive exactly as they would in a host program.
#pragma once

#include <gtest/gtest.h>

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

// The notifications of one send and of one reception on a connection: the begin and both endings.
extern const std::vector<uint16_t> kSendCodes;    // 200, 210, 220
extern const std::vector<uint16_t> kReceiveCodes; // 300, 310, 320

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
    // Ordered waits. waitFor finds a notification wherever it is in the received list, so two of
    // its calls in a row do not check which came first; these do. Among the notifications for
    // `connection` whose codes are in `watched`, the next one (the oldest not yet taken) must have
    // `code`: waitForNext pumps until that next one is there, takes it and fails if its code is
    // another. So waitForNext(n, 200, kSendCodes) then waitForNext(n, 210, kSendCodes) fails when
    // 210 came first, when the send failed (220), and, at the next send's 200, when the previous
    // send ended twice. Watched notifications for the connection left by earlier waits count: take
    // them first.
    ::testing::AssertionResult waitForNext(int connection, uint16_t code, const std::vector<uint16_t> &watched,
                                           Notification *out = nullptr, DWORD timeoutMs = 20000);
    // waitForNext for each of `codes` in turn; the taken notifications go to `out` if given.
    ::testing::AssertionResult waitForSequence(int connection, const std::vector<uint16_t> &codes,
                                               const std::vector<uint16_t> &watched,
                                               std::vector<Notification> *out = nullptr, DWORD timeoutMs = 20000);
    // One send on `connection` that ends well: 200, then 210 (put into `done`), in that order.
    ::testing::AssertionResult waitForSendDone(int connection, Notification *done = nullptr, DWORD timeoutMs = 20000);
    // One reception on `connection` that ends well: 300, then 310 (put into `done`).
    ::testing::AssertionResult waitForReceiveDone(int connection, Notification *done = nullptr,
                                                  DWORD timeoutMs = 20000);
    // Handles what is queued now and fails if a notification for `connection` with a code in
    // `watched` is still in the received list: after a send's 210 and the close of its connection,
    // no second ending may have come.
    ::testing::AssertionResult expectNoMore(int connection, const std::vector<uint16_t> &watched);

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
