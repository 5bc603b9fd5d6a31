// Closing a connection right after a send, through QORtrans.dll: "sent" means the peer can have
// every byte. The peers read slowly, so at the close much of the frame still waits in the socket
// buffers of both sides; it must reach the peer whole and end with an orderly close, never a reset.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

using qortest::escape;
using qortest::frameHeader;

// Accepts one connection and reads it in small pieces with pauses between them until told to
// read at full speed; records everything and how the reading ended.
class SlowReader {
public:
    explicit SlowReader(int pieceBytes, DWORD pauseMs) : piece_(pieceBytes), pause_(pauseMs)
    {
        listener_.startOnPort(0, [this](SOCKET s) {
            if (thread_.joinable()) {
                closesocket(s);
                return;
            }
            thread_ = std::thread([this, s] { run(s); });
        });
    }
    ~SlowReader()
    {
        listener_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return listener_.port(); }
    void readFast() { fast_ = true; }
    // Waits until reading ended; true if it ended by the other side's orderly close.
    bool waitForOrderlyEnd(DWORD timeoutMs)
    {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (!done_ && GetTickCount64() < deadline)
            Sleep(10);
        return done_ && orderly_;
    }
    std::string received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    int lastError() const { return error_; }

private:
    void run(SOCKET s)
    {
        std::string buffer(65536, '\0');
        for (;;) {
            const int want = fast_ ? static_cast<int>(buffer.size()) : piece_;
            const int got = recv(s, &buffer[0], want, 0);
            if (got <= 0) {
                orderly_ = got == 0;
                error_ = got < 0 ? WSAGetLastError() : 0;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.append(buffer.data(), static_cast<size_t>(got));
            }
            if (!fast_)
                Sleep(pause_);
        }
        closesocket(s);
        done_ = true;
    }

    qortest::WinsockUse winsock_;
    qortest::SocketListener listener_;
    const int piece_;
    const DWORD pause_;
    std::atomic<bool> fast_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> orderly_{false};
    std::atomic<int> error_{0};
    std::mutex mutex_;
    std::string bytes_;
    std::thread thread_;
};

TEST(CloseAfterSend, ASlowReaderGetsTheWholeFrameAndAnOrderlyEnd)
{
    // The peer reads about 1.6 MB/s, far slower than the library sends: when 210 comes, a good
    // part of the frame still waits in the socket buffers. The short send time-out makes the close
    // give up waiting for the peer long before it has read everything.
    SlowReader peer(16384, 10);
    ASSERT_NE(peer.port(), 0);
    qortest::TempDir outbox;
    TransferApp app(TransferLibrary::get(), 3000, 200);
    ASSERT_EQ(app.registration(), 0);
    ConnectSettings settings;
    settings.port = peer.port();
    settings.sendTimeout = 200;
    const int n = app.connect(settings);
    ASSERT_GE(n, 1);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));

    const std::string payload = qortest::randomBytes(2000000, 13, 5);
    const std::wstring path = outbox.file(L"out.bin");
    ASSERT_TRUE(qortest::writeFile(path, payload));
    ASSERT_EQ(app.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    Notification sent;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_DONE, &sent, 60000, n));
    EXPECT_EQ(static_cast<size_t>(sent.lParam), payload.size());
    const size_t atClose = peer.received().size();
    EXPECT_EQ(app.lib().close(n), 0);
    peer.readFast();

    const std::string wire = frameHeader(payload.size(), 0) + escape(payload);
    ASSERT_TRUE(peer.waitForOrderlyEnd(30000)) << "error " << peer.lastError() << " after " << peer.received().size()
                                               << " of " << wire.size() << " bytes";
    EXPECT_TRUE(peer.received() == wire) << peer.received().size() << " of " << wire.size() << " bytes";
    // The case this test is about: bytes were still on their way when the host closed.
    EXPECT_LT(atClose, wire.size());
}

} // namespace
