// The ordered waits of the tests' host window (win/support/host_window.h), which decide whether
// a chain of notifications came in the order a test requires. The notifications are posted to the
// window as the library posts them (message 0x0401, code and connection in wParam).
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "qortrans.h"
#include "win/support/host_window.h"

using qortest::HostWindow;
using qortest::kSendCodes;

namespace {

struct Posted {
    uint16_t code;
    uint16_t connection;
};

void post(HostWindow &host, const std::vector<Posted> &notes)
{
    for (const Posted &p : notes)
        ASSERT_TRUE(PostMessageW(host.hwnd(), 0x0401, MAKEWPARAM(p.code, p.connection), 7));
}

TEST(OrderedWait, TheNextWatchedNotificationOfTheConnectionDecides)
{
    struct Case {
        const char *name;
        std::vector<Posted> posted;
        bool done; // waitForSendDone(3) succeeds
    } cases[] = {
        {"begin then end", {{200, 3}, {210, 3}}, true},
        {"other connections and codes between", {{210, 4}, {200, 3}, {100, 3}, {310, 3}, {220, 5}, {210, 3}}, true},
        {"end before begin", {{210, 3}, {200, 3}}, false},
        {"a failed send", {{200, 3}, {220, 3}, {210, 3}}, false},
        {"a second begin before the end", {{200, 3}, {200, 3}, {210, 3}}, false},
        {"no end", {{200, 3}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostWindow host;
        post(host, c.posted);
        EXPECT_EQ(static_cast<bool>(host.waitForSendDone(3, nullptr, 300)), c.done);
    }
}

TEST(OrderedWait, ASecondEndingFailsTheNextSendAndTheFinalCheck)
{
    HostWindow host;
    post(host, {{200, 3}, {210, 3}, {210, 3}, {200, 3}, {210, 3}});
    qortest::Notification done = {};
    ASSERT_TRUE(host.waitForSendDone(3, &done, 2000));
    EXPECT_EQ(done.code, QOR_NOTIFY_SEND_DONE);
    EXPECT_EQ(done.lParam, 7);
    EXPECT_FALSE(host.expectNoMore(3, kSendCodes));
    EXPECT_FALSE(host.waitForSendDone(3, nullptr, 300)) << "the second 210 came where the next send's 200 was due";

    HostWindow clean;
    post(clean, {{200, 3}, {210, 3}, {300, 3}});
    ASSERT_TRUE(clean.waitForSendDone(3, nullptr, 2000));
    EXPECT_TRUE(clean.expectNoMore(3, kSendCodes));
}

} // namespace
