// A receiver's stop that lands on the next frame. The abort signal names no frame: a receiving
// host that stops a reception after its sender wrote that frame whole reaches the sender while it
// sends its next frame, or after it. Whatever frame the signal ends on either side, every item the
// sender reports sent must arrive intact and once (but the reception the host stopped), nothing
// damaged or foreign may be delivered, and an item reported failed must never be delivered.
//
// Two ways in: two applications of the DLL with a proxy between them that slows the stream to
// 4 MB/s (so the sender's 210 comes while the receiver still reads), and a test peer that, as the
// wire format allows, gives a frame up without an abort signal of its own and goes on with its
// next one.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

const std::string kAbortSignal("\x10\x18\x10\x04", 4);

// Relays one connection to `target`; what the connecting side sends goes on at `rate` bytes per
// second, the other way at once. Either side's end ends both.
class SlowProxy {
public:
    SlowProxy(uint16_t target, uint32_t rate) : target_(target), rate_(rate)
    {
        listen_ = qortest::bindLoopback(0);
        if (listen_ != INVALID_SOCKET && ::listen(listen_, 1) == 0)
            port_ = qortest::localPort(listen_);
        if (port_ != 0)
            acceptor_ = std::thread([this] { run(); });
    }
    ~SlowProxy()
    {
        stop_ = true;
        closesocket(listen_);
        if (acceptor_.joinable())
            acceptor_.join();
        for (SOCKET s : {client_, server_})
            if (s != INVALID_SOCKET)
                closesocket(s);
        for (std::thread *t : {&up_, &down_})
            if (t->joinable())
                t->join();
    }
    uint16_t port() const { return port_; }

private:
    void run()
    {
        client_ = accept(listen_, nullptr, nullptr);
        if (client_ == INVALID_SOCKET)
            return;
        server_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(target_);
        if (connect(server_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            shutdown(client_, SD_BOTH);
            return;
        }
        up_ = std::thread([this] { relay(client_, server_, rate_); });
        down_ = std::thread([this] { relay(server_, client_, 0); });
    }
    void relay(SOCKET from, SOCKET to, uint32_t rate)
    {
        static constexpr int kPiece = 16 * 1024;
        std::string buffer(kPiece, '\0');
        const ULONGLONG start = GetTickCount64();
        uint64_t relayed = 0;
        while (!stop_) {
            const int n = recv(from, &buffer[0], rate != 0 ? kPiece : static_cast<int>(buffer.size()), 0);
            if (n <= 0)
                break;
            if (!qortest::sendAll(to, buffer.data(), static_cast<size_t>(n)))
                break;
            relayed += static_cast<uint64_t>(n);
            if (rate != 0) {
                const ULONGLONG due = start + relayed * 1000 / rate;
                const ULONGLONG now = GetTickCount64();
                if (due > now)
                    Sleep(static_cast<DWORD>(due - now));
            }
        }
        shutdown(to, SD_SEND);
    }

    const uint16_t target_;
    const uint32_t rate_;
    SOCKET listen_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    SOCKET server_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_, up_, down_;
};

// The receptions of one connection as its host sees them: for each, whether it was delivered
// (310) and the bytes of its file.
struct Reception {
    bool delivered = false;
    std::string bytes;
};

class ReceptionLog {
public:
    ReceptionLog(TransferApp &app, const std::wstring &dir, int connection)
        : app_(app), dir_(dir), connection_(connection)
    {
    }
    // Takes the notifications of the connection that came so far.
    void take()
    {
        app_.host().pump();
        const std::vector<Notification> all = app_.host().received();
        app_.host().clear();
        for (const Notification &n : all) {
            if (n.connection != connection_)
                continue;
            if (n.code == QOR_NOTIFY_RECEIVE_BEGIN) {
                random_ = static_cast<int>(n.lParam);
                open_ = true;
            } else if (n.code == QOR_NOTIFY_RECEIVE_DONE || n.code == QOR_NOTIFY_RECEIVE_FAILED) {
                EXPECT_TRUE(open_) << "an ending without its begin";
                open_ = false;
                Reception r;
                r.delivered = n.code == QOR_NOTIFY_RECEIVE_DONE;
                if (r.delivered) {
                    const std::wstring path = qortest::incomingName(dir_, app_.hwnd(), connection_, random_);
                    EXPECT_TRUE(qortest::readFile(path, r.bytes));
                    DeleteFileW(path.c_str());
                }
                ended_.push_back(r);
            }
        }
    }
    const std::vector<Reception> &ended() const { return ended_; }
    bool open() const { return open_; }
    void clear() { ended_.clear(); }

private:
    TransferApp &app_;
    const std::wstring dir_;
    const int connection_;
    int random_ = 0;
    bool open_ = false;
    std::vector<Reception> ended_;
};

// The endings of the sends of one connection, in order (210 or 220).
std::vector<uint16_t> sendEndings(TransferApp &app, int connection)
{
    std::vector<uint16_t> endings;
    for (const Notification &n : app.host().received())
        if (n.connection == connection && (n.code == QOR_NOTIFY_SEND_DONE || n.code == QOR_NOTIFY_SEND_FAILED))
            endings.push_back(n.code);
    return endings;
}

TEST(StopRace, AReceiverStopThatLandsOnTheNextFrameLosesAndDamagesNothing)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox, outbox;
    TransferApp receiver(TransferLibrary::get(), 5000, 2000);
    TransferApp sender(TransferLibrary::get(), 5000, 2000);
    ASSERT_EQ(receiver.registration(), 0);
    ASSERT_EQ(sender.registration(), 0);
    const uint16_t listenPort = qortest::findFreePort();
    ASSERT_EQ(receiver.listen(listenPort, inbox.path()), 0);
    SlowProxy proxy(listenPort, 4u << 20);
    ASSERT_NE(proxy.port(), 0);
    const int out = sender.connect(proxy.port(), QOR_TYPE_FRAMED);
    ASSERT_GE(out, 1);
    ASSERT_TRUE(sender.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, out));
    Notification accepted;
    ASSERT_TRUE(receiver.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    const int in = accepted.connection;
    sender.host().clear();
    ReceptionLog log(receiver, inbox.path(), in);

    constexpr int kRounds = 10;
    int stoppedDelivered = 0, stopsThatHit = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A is large, B follows when A's 210 comes and is cut by the abort signal of the stop of A
        // or goes out whole before it arrives, C shows that the stream is in step again.
        const std::string items[3] = {qortest::randomBytes(3u << 20, 100 + round, 7),
                                      qortest::randomBytes(600u << 10, 200 + round, 7),
                                      "marker " + std::to_string(round)};
        std::wstring files[3];
        for (int i = 0; i < 3; ++i) {
            files[i] = outbox.file(L"item" + std::to_wstring(round) + L"_" + std::to_wstring(i) + L".bin");
            ASSERT_TRUE(qortest::writeFile(files[i], items[i]));
        }
        ASSERT_EQ(sender.lib().sendW(static_cast<unsigned>(out), files[0].c_str(), 0, L"", 0), 0);
        ASSERT_TRUE(sender.host().pumpUntil([&] { return !sendEndings(sender, out).empty(); }, 60000));
        ASSERT_EQ(sendEndings(sender, out)[0], QOR_NOTIFY_SEND_DONE);
        ASSERT_EQ(sender.lib().sendW(static_cast<unsigned>(out), files[1].c_str(), 0, L"", 0), 0);
        receiver.lib().stopReceive(static_cast<unsigned>(in));
        // B's ending, then C once B has ended.
        ASSERT_TRUE(sender.host().pumpUntil([&] { return sendEndings(sender, out).size() >= 2; }, 60000));
        ASSERT_EQ(sender.lib().sendW(static_cast<unsigned>(out), files[2].c_str(), 0, L"", 0), 0);
        ASSERT_TRUE(sender.host().pumpUntil([&] { return sendEndings(sender, out).size() >= 3; }, 60000));
        const std::vector<uint16_t> endings = sendEndings(sender, out);
        ASSERT_EQ(endings.size(), 3u);
        EXPECT_EQ(endings[2], QOR_NOTIFY_SEND_DONE) << "the marker";
        // The receiver is in step once the marker is delivered.
        ASSERT_TRUE(receiver.host().pumpUntil(
            [&] {
                log.take();
                return !log.ended().empty() && log.ended().back().delivered && log.ended().back().bytes == items[2];
            },
            60000))
            << "the marker never arrived";
        sender.host().clear();

        // Every delivered file is one of the round's items, whole, at most once, and one its
        // sender reported sent; an item reported failed was not delivered.
        bool delivered[3] = {};
        int failedReceptions = 0;
        for (const Reception &r : log.ended()) {
            if (!r.delivered) {
                ++failedReceptions;
                continue;
            }
            int which = -1;
            for (int i = 0; i < 3; ++i)
                if (r.bytes == items[i])
                    which = i;
            ASSERT_GE(which, 0) << "a damaged or foreign file of " << r.bytes.size() << " bytes was delivered";
            EXPECT_FALSE(delivered[which]) << "item " << which << " delivered twice";
            delivered[which] = true;
            EXPECT_EQ(endings[which], QOR_NOTIFY_SEND_DONE) << "item " << which << " was reported failed";
        }
        // Lost: reported sent, not delivered. Only the reception the host stopped may be; it is
        // A, or B when A had arrived before the stop.
        int lost = 0;
        for (int i = 0; i < 3; ++i)
            if (endings[i] == QOR_NOTIFY_SEND_DONE && !delivered[i])
                ++lost;
        EXPECT_LE(lost, 1) << "more than the stopped reception was lost";
        EXPECT_TRUE(delivered[2]);
        if (lost == 1) {
            EXPECT_GE(failedReceptions, 1) << "an item lost without a failed reception";
        }
        stopsThatHit += failedReceptions > 0 ? 1 : 0;
        stoppedDelivered += delivered[0] && delivered[1] ? 1 : 0;
        log.clear();
    }
    // The proxy holds the stream back, so the stop lands on a running reception in most rounds.
    EXPECT_GE(stopsThatHit, kRounds / 2) << stoppedDelivered << " rounds had both items delivered";
}

// A peer whose send the library's stop ended gives its frame up without a signal of its own, as a
// peer may, and sends its next frames: the library must end the given-up reception there and
// receive what follows whole, not take it for that frame's rest.
TEST(StopRace, APeerThatGivesAFrameUpWithoutASignalLosesNothingAfterIt)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox;
    TransferApp app(TransferLibrary::get(), 5000, 2000);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(app.listen(port, inbox.path()), 0);
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port), 0);
    Notification accepted;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    const int n = accepted.connection;
    ReceptionLog log(app, inbox.path(), n);

    const std::string a = qortest::randomBytes(100000, 11, 9);
    const std::string b = qortest::randomBytes(50000, 12, 9);
    const std::string c = qortest::randomBytes(30000, 13, 9);
    const std::string d = qortest::randomBytes(700, 14, 9);
    // A begins; the host stops its reception; the peer learns of it by the signal.
    ASSERT_TRUE(peer.send(qortest::frameHeader(a.size(), 0) + qortest::escape(a.substr(0, 30000))));
    ASSERT_TRUE(app.host().pumpUntil([&] { return app.lib().receivedBytes(static_cast<unsigned>(n)) > 0; }, 20000));
    EXPECT_EQ(app.lib().stopReceive(static_cast<unsigned>(n)), 0);
    ASSERT_TRUE(peer.waitForBytes(kAbortSignal.size()));
    EXPECT_EQ(peer.received(), kAbortSignal);
    // The peer had begun B when the signal came, gives it up and goes on with C and D. (A's rest
    // had been sent before it learned of the stop.)
    const std::string escapedA = qortest::escape(a);
    ASSERT_TRUE(peer.send(escapedA.substr(qortest::escape(a.substr(0, 30000)).size()) +
                                    qortest::frameHeader(b.size(), 0) + qortest::escape(b.substr(0, 20000)) +
                                    qortest::frameHeader(c.size(), 0) + qortest::escape(c) +
                                    qortest::frameHeader(d.size(), 0) + qortest::escape(d)));
    ASSERT_TRUE(app.host().pumpUntil(
        [&] {
            log.take();
            return log.ended().size() >= 4 || (!log.ended().empty() && log.ended().back().bytes == d);
        },
        30000));
    ASSERT_EQ(log.ended().size(), 4u) << "A stopped, B given up, C and D";
    EXPECT_FALSE(log.ended()[0].delivered);
    EXPECT_FALSE(log.ended()[1].delivered);
    EXPECT_TRUE(log.ended()[2].delivered && log.ended()[2].bytes == c);
    EXPECT_TRUE(log.ended()[3].delivered && log.ended()[3].bytes == d);
    EXPECT_EQ(peer.received(), kAbortSignal) << "no signal answers the peer's given-up frame";
    app.lib().serverShutdown(app.hwnd(), port);
}

} // namespace
