// Transfers while another process of the session uses the same connection numbers. The named
// events of a connection ("QORtransferFDReadEvent5" and so on) are shared by every process of the
// session, and every process numbers its connections from 1: a neighbour sets them for its own
// transfers and resets them once its own waits have seen them. This program plays the harshest
// such neighbour, a thread that opens the named events of every number and resets them without
// pause, while fifty framed connections of its own (through QORtrans.dll) send files and close.
// A wake-up set while its waiter is not yet waiting (a receive worker that is still starting, a
// close that has not reached its wait) is then lost. Receive and send time-outs are a minute
// long: a reception or a close that depended on those events would wait out its time-out, far
// beyond the limits below.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;

namespace {

constexpr int kConnections = 50;
constexpr int kLongTimeoutMs = 60000;
// Far below the time-outs, far above what fifty small transfers take on a loaded machine.
constexpr DWORD kLimitMs = 40000;

// Resets every connection's named events until stopped, as the waits of a neighbour would.
class NoisyNeighbour {
public:
    NoisyNeighbour()
    {
        for (const wchar_t *prefix : {L"QORtransferFDReadEvent", L"QORtransferFDCloseEvent", L"QORtransferFDWriteEvent",
                                      L"QORtransferFDConnectEvent"})
            for (int n = 1; n <= kConnections + 5; ++n) {
                const std::wstring name = prefix + std::to_wstring(n);
                // Created here if the library has not yet: the library then opens the same event.
                HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
                if (h != nullptr)
                    events_.push_back(h);
            }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (HANDLE h : events_)
                    ResetEvent(h);
                ++rounds_;
            }
        });
    }
    ~NoisyNeighbour()
    {
        stop_ = true;
        thread_.join();
        for (HANDLE h : events_)
            CloseHandle(h);
    }
    long rounds() const { return rounds_; }

private:
    std::vector<HANDLE> events_;
    std::thread thread_;
    volatile bool stop_ = false;
    volatile long rounds_ = 0;
};

TEST(TransferNeighbours, ReceptionsAndClosesDoNotDependOnTheSharedNamedEvents)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox, outbox;
    TransferApp sender(qortest::TransferLibrary::get(), kLongTimeoutMs, kLongTimeoutMs);
    TransferApp receiver(qortest::TransferLibrary::get(), kLongTimeoutMs, kLongTimeoutMs);
    ASSERT_EQ(sender.registration(), 0);
    ASSERT_EQ(receiver.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(receiver.listen(port, inbox.path()), 0);

    NoisyNeighbour neighbour;
    std::vector<int> numbers;
    for (int i = 0; i < kConnections; ++i) {
        ConnectSettings s;
        s.port = port;
        const int n = sender.connect(s);
        ASSERT_GE(n, 1);
        ASSERT_TRUE(sender.waitFor(QOR_NOTIFY_CONNECTED, nullptr, kLimitMs, n)) << "connection " << i;
        numbers.push_back(n);
    }
    ASSERT_TRUE(receiver.host().pumpUntil([&] {
        size_t accepted = 0;
        for (const Notification &r : receiver.host().received())
            accepted += r.code == QOR_NOTIFY_ACCEPTED;
        return accepted == static_cast<size_t>(kConnections);
    }, kLimitMs));

    const ULONGLONG start = GetTickCount64();
    for (int i = 0; i < kConnections; ++i) {
        const std::wstring path = outbox.file(L"file" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(qortest::writeFile(path, qortest::randomBytes(10000 + static_cast<size_t>(i) * 100, static_cast<unsigned>(i), 7)));
        ASSERT_EQ(sender.lib().sendW(numbers[i], path.c_str(), 0, L"", 0), 0);
    }
    int received = 0, failed = 0;
    ASSERT_TRUE(receiver.host().pumpUntil([&] {
        received = failed = 0;
        for (const Notification &r : receiver.host().received()) {
            received += r.code == QOR_NOTIFY_RECEIVE_DONE;
            failed += r.code == QOR_NOTIFY_RECEIVE_FAILED;
        }
        return received + failed == kConnections;
    }, kLimitMs)) << received << " receptions ended within the limit (receive time-out " << kLongTimeoutMs << " ms)";
    EXPECT_EQ(failed, 0);

    // Each close waits for the peer's close; that wake-up must reach it too. The receptions' 310
    // can come before the senders' own 210, and a close while sending gives -2: each close waits
    // for its own connection's end of send first.
    for (int n : numbers) {
        ASSERT_TRUE(sender.waitForSendDone(n, nullptr, kLimitMs)) << "connection " << n;
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(sender.lib().close(static_cast<unsigned>(n)), 0);
        ASSERT_LT(GetTickCount64() - before, static_cast<ULONGLONG>(kLongTimeoutMs / 4)) << "close of " << n;
    }
    EXPECT_LT(GetTickCount64() - start, static_cast<ULONGLONG>(kLimitMs));
    EXPECT_GT(neighbour.rounds(), 0);
    EXPECT_EQ(qortest::listFiles(inbox.path(), L"incoming_*").size(), static_cast<size_t>(kConnections));
    receiver.lib().serverShutdown(receiver.hwnd(), port);
}

} // namespace
