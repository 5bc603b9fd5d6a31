// Races between a host, its peers and the control thread, through QORtrans.dll: socket events
// that outlive their socket, stops that meet the end of a transfer, and hosts that start
// listeners at the same moment. Each case acts as a host or a peer would; where the order of
// events matters, the test holds the control thread (ControlThreadHold: a message of the test's
// own that the control window, subclassed in this process, handles by waiting), so the order is
// certain rather than likely.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "win/support/dll.h"
#include "win/support/qortrans_host.h"
#include "win/support/serial_pair.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

TransferLibrary &dll()
{
    TransferLibrary &lib = TransferLibrary::get();
    EXPECT_TRUE(lib.complete());
    return lib;
}

ConnectionEntry entryOf(TransferApp &app, int number)
{
    ConnectionEntry e;
    app.lib().connectionStatus(&e, static_cast<unsigned>(number));
    return e;
}

bool notified(TransferApp &app, uint16_t code, int connection)
{
    for (const Notification &n : app.host().received())
        if (n.code == code && n.connection == connection)
            return true;
    return false;
}

bool socketOpen(SOCKET s)
{
    int type = 0;
    int length = sizeof type;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &length) == 0;
}

BOOL CALLBACK findControlWindow(HWND window, LPARAM found)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (process != GetCurrentProcessId() || std::wstring(name) != L"TransferControlWindow")
        return TRUE;
    *reinterpret_cast<HWND *>(found) = window;
    return FALSE;
}

// The library's control window in this process (other test programs have theirs on the same
// desktop).
HWND controlWindow()
{
    HWND found = nullptr;
    EnumWindows(&findControlWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Holds the library's control thread: its window is subclassed, and a message of the test's own
// keeps the thread waiting until release() (or the end of the hold). Everything the control
// window is sent meanwhile queues behind it.
class ControlThreadHold {
public:
    ControlThreadHold()
    {
        window_ = controlWindow();
        if (window_ == nullptr)
            return;
        entered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        released_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        instance_ = this;
        original_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlThreadHold::procedure)));
        held_ = original_ != nullptr && PostMessageW(window_, kHoldMessage, 0, 0) &&
                WaitForSingleObject(entered_, 20000) == WAIT_OBJECT_0;
    }
    ~ControlThreadHold()
    {
        release();
        if (original_ != nullptr)
            SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
        instance_ = nullptr;
        if (entered_ != nullptr)
            CloseHandle(entered_);
        if (released_ != nullptr)
            CloseHandle(released_);
    }
    ControlThreadHold(const ControlThreadHold &) = delete;
    ControlThreadHold &operator=(const ControlThreadHold &) = delete;

    // The control thread waits in the test's message now.
    bool held() const { return held_; }
    void release()
    {
        if (released_ != nullptr)
            SetEvent(released_);
    }

private:
    static constexpr UINT kHoldMessage = WM_APP + 0x3F0; // none of the library's own
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        ControlThreadHold *self = instance_;
        if (message == kHoldMessage && self != nullptr) {
            SetEvent(self->entered_);
            WaitForSingleObject(self->released_, 60000);
            return 0;
        }
        return CallWindowProcW(self != nullptr ? self->original_ : DefWindowProcW, window, message, wParam, lParam);
    }

    static ControlThreadHold *instance_;
    HWND window_ = nullptr;
    WNDPROC original_ = nullptr;
    HANDLE entered_ = nullptr;
    HANDLE released_ = nullptr;
    bool held_ = false;
};
ControlThreadHold *ControlThreadHold::instance_ = nullptr;

// A connection that the control thread reports after everything queued before it: once its
// connect notification is in, every event queued earlier has been handled.
void drainControlQueue(TransferApp &app, qortest::TcpPeer &peer)
{
    const int marker = app.connect(peer.port(), QOR_TYPE_RAW);
    ASSERT_GE(marker, 1);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, marker));
}

class ConnectionRaces : public ::testing::Test {
protected:
    qortest::WinsockUse winsock_;
    qortest::TempDir dir_;
};

// ---- socket events that outlive their socket ------------------------------------------------

// Who holds the closed socket's value when its queued close event is handled.
enum class NextHolder { kHostSocket, kLaterConnection };

class StaleCloseEvent : public ConnectionRaces, public ::testing::WithParamInterface<NextHolder> {};

TEST_P(StaleCloseEvent, ReachesNeitherTheHostsSocketNorALaterConnection)
{
    TransferApp app(dll(), 3000, 1000);
    ASSERT_EQ(app.registration(), 0);
    qortest::TcpPeer peer, other;
    const int closing = app.connect(peer.port(), QOR_TYPE_RAW);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, closing));
    ASSERT_TRUE(peer.waitForConnections(1));
    const SOCKET value = static_cast<SOCKET>(entryOf(app, closing).sData);

    // The control thread is held; nothing it is sent meanwhile is handled until it is let go.
    auto hold = std::make_unique<ControlThreadHold>();
    ASSERT_TRUE(hold->held());

    // The peer closes; its close event queues. The host closes as well: the wait for the
    // control thread runs out (1 s) and the socket is closed with the event still queued.
    peer.close(0);
    ASSERT_EQ(app.lib().close(closing), 0);

    // The value is handed out again (the system gives the lowest free one).
    std::vector<SOCKET> hostSockets;
    SOCKET mine = INVALID_SOCKET;
    int later = 0;
    if (GetParam() == NextHolder::kHostSocket) {
        for (int i = 0; i < 64 && mine == INVALID_SOCKET; ++i) {
            const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_NE(s, INVALID_SOCKET);
            if (s == value)
                mine = s;
            else
                hostSockets.push_back(s);
        }
        ASSERT_NE(mine, INVALID_SOCKET) << "the system did not hand out the value again";
    } else {
        for (int i = 0; i < 16 && later == 0; ++i) {
            const int n = app.connect(other.port(), QOR_TYPE_RAW);
            ASSERT_GE(n, 1);
            if (static_cast<SOCKET>(entryOf(app, n).sData) == value)
                later = n;
        }
        ASSERT_NE(later, 0) << "no later connection was given the value";
    }

    hold.reset();
    drainControlQueue(app, other);

    if (GetParam() == NextHolder::kHostSocket) {
        EXPECT_TRUE(socketOpen(mine)) << "the library closed the host's socket: " << WSAGetLastError();
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(other.port());
        EXPECT_EQ(connect(mine, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << WSAGetLastError();
        closesocket(mine);
    } else {
        app.host().pump();
        EXPECT_FALSE(notified(app, QOR_NOTIFY_CLOSED_BY_PEER, later)) << "the later connection was closed";
        const ConnectionEntry e = entryOf(app, later);
        EXPECT_EQ(e.nID, later);
        EXPECT_EQ(e.nConnectStatus, QOR_CONNECT_CONNECTED);
        EXPECT_EQ(static_cast<SOCKET>(e.sData), value);
    }
    for (SOCKET s : hostSockets)
        closesocket(s);
}

INSTANTIATE_TEST_SUITE_P(NextHolders, StaleCloseEvent,
                         ::testing::Values(NextHolder::kHostSocket, NextHolder::kLaterConnection),
                         [](const ::testing::TestParamInfo<NextHolder> &info) {
                             return info.param == NextHolder::kHostSocket ? "HostSocket" : "LaterConnection";
                         });

// Events that the control window is sent for a socket whose state they do not match: one for a
// socket the library does not hold, and a second connect report (a connect that succeeds at once
// is reported by the library itself, and the system may report it too).
TEST_F(ConnectionRaces, EventsThatDoNotMatchTheirSocketChangeNothing)
{
    TransferApp app(dll());
    ASSERT_EQ(app.registration(), 0);
    qortest::TcpPeer peer;
    const int connected = app.connect(peer.port(), QOR_TYPE_RAW);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, connected));
    const SOCKET hostSocket = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(hostSocket, INVALID_SOCKET);
    HWND control = controlWindow();
    ASSERT_NE(control, nullptr);

    const UINT kSocketMessage = WM_APP + 1;
    ASSERT_TRUE(PostMessageW(control, kSocketMessage, static_cast<WPARAM>(hostSocket), WSAMAKESELECTREPLY(FD_CLOSE, 0)));
    ASSERT_TRUE(PostMessageW(control, kSocketMessage, static_cast<WPARAM>(entryOf(app, connected).sData),
                             WSAMAKESELECTREPLY(FD_CONNECT, WSAECONNREFUSED)));
    drainControlQueue(app, peer);

    EXPECT_TRUE(socketOpen(hostSocket)) << "the library closed a socket it does not hold";
    closesocket(hostSocket);
    app.host().pump();
    EXPECT_FALSE(notified(app, QOR_NOTIFY_CONNECT_FAILED, connected));
    EXPECT_EQ(entryOf(app, connected).nConnectStatus, QOR_CONNECT_CONNECTED);
}

// ---- stops against the end of a send --------------------------------------------------------

// A host thread that stops the send side of a connection again and again, as a host's "cancel"
// button held down would, while the test sends on it.
class Stopper {
public:
    Stopper(PFN_fnStopSendData stop, int connection)
        : thread_([this, stop, connection] {
              while (!done_)
                  stop(static_cast<unsigned>(connection));
          })
    {
    }
    ~Stopper()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Sends `rounds` files while the stopper runs; after each ending (done or stopped) the send side
// must be idle again, and the connection keeps sending and closing.
void sendAgainstStops(TransferApp &app, int connection, const std::wstring &file, int rounds)
{
    {
        Stopper stopper(app.lib().stopSend, connection);
        for (int round = 0; round < rounds; ++round) {
            ASSERT_EQ(app.lib().sendW(connection, file.c_str(), 0, L"", 0), 0) << "round " << round;
            ASSERT_TRUE(app.host().pumpUntil(
                [&] {
                    return notified(app, QOR_NOTIFY_SEND_DONE, connection) ||
                           notified(app, QOR_NOTIFY_SEND_FAILED, connection);
                },
                20000))
                << "round " << round;
            app.host().clear();
            EXPECT_TRUE(app.host().pumpUntil([&] { return app.lib().sendStatus(connection) == 0; }, 5000))
                << "round " << round << ": send status stays " << app.lib().sendStatus(connection)
                << " with no send running";
            if (::testing::Test::HasFailure())
                return;
        }
    }
    ASSERT_EQ(app.lib().sendW(connection, file.c_str(), 0, L"", 0), 0);
    EXPECT_TRUE(app.waitFor(QOR_NOTIFY_SEND_DONE, nullptr, 20000, connection));
    ASSERT_TRUE(app.host().pumpUntil([&] { return app.lib().sendStatus(connection) == 0; }, 5000));
}

TEST_F(ConnectionRaces, StopsMeetingTheEndOfTcpSendsNeverWedgeTheConnection)
{
    TransferApp app(dll());
    ASSERT_EQ(app.registration(), 0);
    qortest::TcpPeer peer;
    const int n = app.connect(peer.port(), QOR_TYPE_RAW);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    const std::wstring file = dir_.file(L"small.bin");
    ASSERT_TRUE(qortest::writeFile(file, std::string(2000, 'x')));

    sendAgainstStops(app, n, file, 1000);
    EXPECT_EQ(app.lib().close(n), 0);
}

// Reads whatever arrives at a serial port and drops it, until destroyed.
class FarEndReader {
public:
    explicit FarEndReader(const std::wstring &port)
        : port_(CreateFileW(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))
    {
        if (!open())
            return;
        COMMTIMEOUTS quick = {MAXDWORD, MAXDWORD, 100, 0, 0}; // a read returns within 100 ms
        SetCommTimeouts(port_, &quick);
        thread_ = std::thread([this] {
            char buffer[512];
            DWORD got = 0;
            while (reading_)
                ReadFile(port_, buffer, sizeof buffer, &got, nullptr);
        });
    }
    ~FarEndReader()
    {
        reading_ = false;
        if (thread_.joinable())
            thread_.join();
        if (open())
            CloseHandle(port_);
    }
    bool open() const { return port_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE port_;
    std::atomic<bool> reading_{true};
    std::thread thread_;
};

TEST_F(ConnectionRaces, StopsMeetingTheEndOfSerialSendsNeverWedgeThePort)
{
    qortest::SerialPair pair(51, 52);
    ASSERT_TRUE(pair.ready()) << pair.error();
    TransferLibrary &lib = dll();
    const auto open = QOR_BIND(lib.module, fnOpenSerialPortW);
    const auto closePort = QOR_BIND(lib.module, fnCloseSerialPort);
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closePort, nullptr);

    // The far end is read away by a plain reader, so the line never backs up.
    FarEndReader farEnd(pair.second());
    ASSERT_TRUE(farEnd.open());
    {
        TransferApp app(lib);
        ASSERT_EQ(app.registration(), 0);
        qortest::SerialOpenSettings s;
        s.port = pair.first();
        s.baudRate = 115200;
        s.receiveTimeout = 600;
        s.sendTimeout = 2000;
        const int n = qortest::openSerialPort(open, app.hwnd(), s);
        ASSERT_GE(n, 1);
        const std::wstring file = dir_.file(L"small.bin");
        ASSERT_TRUE(qortest::writeFile(file, std::string(200, 'x')));

        sendAgainstStops(app, n, file, 25);
        EXPECT_EQ(closePort(static_cast<unsigned>(n)), 0);
        EXPECT_EQ(entryOf(app, n).nID, 0);
    }
}

// ---- listeners started at once ----------------------------------------------------------------

TEST_F(ConnectionRaces, ListenersStartedAtOnceEachGetAnEntryOfTheirOwn)
{
    TransferApp app(dll());
    ASSERT_EQ(app.registration(), 0);
    constexpr int kListeners = 12; // of the 15 entries a host can use
    for (int round = 0; round < 20; ++round) {
        std::vector<uint16_t> ports;
        while (ports.size() < kListeners) {
            const uint16_t p = qortest::findFreePort();
            ASSERT_NE(p, 0);
            if (std::find(ports.begin(), ports.end(), p) == ports.end())
                ports.push_back(p);
        }
        std::atomic<int> waiting{kListeners};
        std::vector<int> results(kListeners, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < kListeners; ++i)
            threads.emplace_back([&, i] {
                --waiting;
                while (waiting > 0) {
                }
                results[i] = app.lib().listenW(app.hwnd(), ports[i], dir_.path().c_str());
            });
        for (std::thread &t : threads)
            t.join();
        for (int i = 0; i < kListeners; ++i) {
            EXPECT_EQ(results[i], 0) << "round " << round << ", port " << ports[i];
            EXPECT_EQ(app.lib().listenStatus(app.hwnd(), ports[i]), 1) << "round " << round << ", port " << ports[i];
        }
        // Each shutdown finds its own entry and closes its own socket: the port is free again.
        for (int i = 0; i < kListeners; ++i) {
            EXPECT_EQ(app.lib().serverShutdown(app.hwnd(), ports[i]), 0) << "round " << round << ", port " << ports[i];
            const SOCKET probe = qortest::bindLoopback(ports[i]);
            EXPECT_NE(probe, INVALID_SOCKET) << "round " << round << ": port " << ports[i] << " still bound";
            closesocket(probe);
        }
        if (HasFailure())
            return;
    }
}

} // namespace
