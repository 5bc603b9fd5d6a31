// Faults around transfers: peers that speak the frames one byte at a time, abort in the middle,
// close in the middle; a receive directory that cannot be written; COM-server status queries around
// a send; and no leaked handles after many connections. Runs against the linked transfer core.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "qortrans.h"
#include "win/support/device_server_peer.h"
#include "win/support/listening_app.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/wire_bytes.h"
#include "win/support/temp_dir.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

std::string randomBytes(size_t n, unsigned seed) { return qortest::randomBytes(n, seed, 4); }

std::vector<std::wstring> incomingFiles(const std::wstring &dir) { return qortest::listFiles(dir, L"incoming_*"); }

using qortest::escape;
using qortest::frameHeader;

// An application of the library listening on a port; a raw test peer talks to it.
class FramedPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        listening_.open(600, 300);
        m_ = listening_.connection;
    }
    void TearDown() override { listening_.close(); }

    qortest::ListeningApp listening_;
    qortest::TempDir &inbox_ = listening_.inbox;
    std::unique_ptr<TransferApp> &app_ = listening_.app;
    qortest::TcpPeer &peer_ = listening_.peer;
    uint16_t &port_ = listening_.port;
    int m_ = 0;
};

TEST_F(FramedPeer, AFrameSentOneByteAtATimeArrivesWhole)
{
    const std::string payload = randomBytes(300, 1);
    const std::string wire = frameHeader(payload.size(), 0) + escape(payload);
    for (char c : wire)
        ASSERT_TRUE(peer_.send(std::string(1, c)));
    Notification done;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &done, 20000, m_));
    EXPECT_EQ(done.lParam, 300);
    const auto files = incomingFiles(inbox_.path());
    ASSERT_EQ(files.size(), 1u);
    std::string bytes;
    ASSERT_TRUE(qortest::readFile(files[0], bytes));
    EXPECT_TRUE(bytes == payload);
}

TEST_F(FramedPeer, AnAbortSignalInTheMiddleOfAFrameEndsTheReception)
{
    ASSERT_TRUE(peer_.send(frameHeader(5000, 0) + std::string(1000, 'a') + "\x10\x18"));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m_));
    ASSERT_TRUE(peer_.send("\x10\x04")); // the rest of the signal, possibly in a read of its own
    Notification failed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, m_));
    // A read that completes the signal writes nothing, so the count depends on how the reads fell.
    EXPECT_LT(failed.lParam, 5000);
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receiveStatus(m_) == 0; }, 20000));
    EXPECT_TRUE(incomingFiles(inbox_.path()).empty());
    EXPECT_EQ(peer_.received(0), "") << "no abort signal goes back to a peer that aborted";
}

TEST_F(FramedPeer, APeerThatClosesInTheMiddleOfAFrameLeavesNoFile)
{
    ASSERT_TRUE(peer_.send(frameHeader(1000, 0) + std::string(500, 'b')));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m_));
    peer_.close(0);
    Notification failed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, m_));
    EXPECT_EQ(failed.lParam, 500);
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, m_));
    EXPECT_TRUE(incomingFiles(inbox_.path()).empty());
}

TEST_F(FramedPeer, AStalledFrameEndsOneReceiveTimeOutAfterItsLastByte)
{
    // Reads of a frame with a known length do not wake the worker one by one; the idle time still
    // counts from the last byte that arrived.
    ASSERT_TRUE(peer_.send(frameHeader(5000, 0) + std::string(1000, 'c')));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m_));
    // Taken before the last bytes leave the peer: the library cannot have read them earlier, so
    // however late this thread runs, the time-out cannot have started before this moment.
    ULONGLONG beforeLastBytes = 0;
    for (int burst = 0; burst < 3; ++burst) {
        ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receivedBytes(m_) == 1000u + 500u * burst; }, 20000));
        beforeLastBytes = GetTickCount64();
        ASSERT_TRUE(peer_.send(std::string(500, 'd')));
    }
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receivedBytes(m_) == 2500u; }, 20000));
    Notification failed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, m_));
    // The margin covers the granularity of the system tick only.
    EXPECT_GE(GetTickCount64() - beforeLastBytes, 570u) << "not before the receive time-out (600 ms) ran out";
    EXPECT_EQ(failed.lParam, 2500);
    EXPECT_TRUE(incomingFiles(inbox_.path()).empty());
}

TEST_F(FramedPeer, AStopRightAfterTheSendCallStopsTheSend)
{
    // The host stops the moment the send call returned, before the sender has begun: the stop
    // must not be lost (the send would run to its end and report 210 as if none had come).
    qortest::TempDir dir;
    const std::wstring path = dir.path() + L"\\stopped.bin";
    ASSERT_TRUE(qortest::writeFile(path, randomBytes(4000000, 11)));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        app_->host().clear();
        ASSERT_EQ(app_->lib().sendW(m_, path.c_str(), 0, L"", 0), 0);
        app_->lib().stopSend(m_);
        uint16_t ending = 0;
        ASSERT_TRUE(app_->host().pumpUntil([&] {
            for (const Notification &n : app_->host().received())
                if (n.connection == m_ && (n.code == QOR_NOTIFY_SEND_DONE || n.code == QOR_NOTIFY_SEND_FAILED))
                    ending = n.code;
            return ending != 0;
        }));
        EXPECT_EQ(ending, QOR_NOTIFY_SEND_FAILED);
        ASSERT_TRUE(app_->host().pumpUntil([&] { return app_->lib().sendStatus(m_) == 0; }));
    }
}

TEST_F(FramedPeer, TwoFramesInOnePacketAreTwoReceptions)
{
    const std::string one = randomBytes(100, 2), two = randomBytes(200, 3);
    ASSERT_TRUE(peer_.send(frameHeader(one.size(), 0) + escape(one) + frameHeader(two.size(), 0) + escape(two)));
    Notification first, second;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &first, 20000, m_));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &second, 20000, m_));
    EXPECT_EQ(first.lParam + second.lParam, 300);
    EXPECT_EQ(incomingFiles(inbox_.path()).size(), 2u);
}

TEST(ReceiveDirectory, AnUnwritableDirectoryIsReportedAndReadingResumes)
{
    qortest::WinsockUse winsock;
    qortest::TempDir base;
    TransferApp app(TransferLibrary::linked(), 400, 200);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(app.listen(port, base.file(L"does-not-exist")), 0);
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port), 0);
    Notification accepted;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    const int m = accepted.connection;

    ASSERT_TRUE(peer.send(frameHeader(3, 0) + "abc"));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_FILE_OPEN_FAILED, nullptr, 20000, m));
    ASSERT_TRUE(peer.waitForBytes(4));
    EXPECT_EQ(peer.received(0), "\x10\x18\x10\x04") << "the peer is told with the abort signal";
    ASSERT_TRUE(peer.send("late bytes of the same frame"));
    // Once the line has been quiet, a new frame is tried again: reading did not wedge.
    EXPECT_FALSE(app.waitFor(QOR_NOTIFY_FILE_OPEN_FAILED, nullptr, 1000, m)) << "the late bytes are dropped";
    ASSERT_TRUE(peer.send(frameHeader(3, 0) + "xyz"));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_FILE_OPEN_FAILED, nullptr, 20000, m));
    app.lib().serverShutdown(app.hwnd(), port);
}

TEST(PeerGoneWhileSending, TheSenderEndsAndTheEntryIsFree)
{
    qortest::WinsockUse winsock;
    qortest::TempDir outbox;
    qortest::TcpPeer peer;
    TransferApp app(TransferLibrary::linked(), 600, 300);
    ASSERT_EQ(app.registration(), 0);
    const int n = app.connect(peer.port(), QOR_TYPE_FRAMED);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));
    const std::wstring path = outbox.file(L"big.bin");
    ASSERT_TRUE(qortest::writeFile(path, randomBytes(30000000, 4)));
    ASSERT_EQ(app.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForBytes(5000));
    peer.abort(0);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, n));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_FAILED, nullptr, 20000, n));
    EXPECT_EQ(app.lib().connectStatus(n), 0u);
    // The connection number serves a new connection, untouched by the old sender.
    qortest::TcpPeer other;
    const int again = app.connect(other.port(), QOR_TYPE_FRAMED);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, again));
    EXPECT_EQ(app.lib().sendStatus(again), 0u);
    app.lib().close(again);
}

TEST(ComServerTransfer, TheSenderWaitsUntilTheDeviceHasDrained)
{
    qortest::WinsockUse winsock;
    qortest::TempDir outbox;
    qortest::DeviceServerPeer device;
    ASSERT_TRUE(device.ok());
    TransferApp app(TransferLibrary::linked(), 600, 100);
    ASSERT_EQ(app.registration(), 0);
    ConnectSettings s;
    s.port = device.dataPort();
    s.controlPort = device.controlPort();
    s.comServerMode = 1;
    s.type = QOR_TYPE_RAW;
    const int n = app.connect(s);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));

    // After the data: the plain query, then the drain test twice "not yet" before "done".
    qortest::ComServerBlock notDrained = qortest::DeviceServerPeer::defaultBlock();
    notDrained[7] = 1;
    const size_t before = device.controlRequests();
    device.queueAnswer(qortest::DeviceServerPeer::defaultBlock()); // the query at the start
    device.queueAnswer(qortest::DeviceServerPeer::defaultBlock()); // the plain query at the end
    device.queueAnswer(notDrained);
    device.queueAnswer(notDrained);
    const std::wstring path = outbox.file(L"serial.txt");
    ASSERT_TRUE(qortest::writeFile(path, "to the serial line"));
    ASSERT_EQ(app.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    Notification done;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_DONE, &done, 20000, n));
    EXPECT_EQ(done.lParam, 18);
    EXPECT_EQ(device.controlRequests() - before, 5u) << "start, end, and three drain tests";
    ASSERT_TRUE(device.waitForDataBytes(18, 0));
    EXPECT_EQ(device.dataReceived(0), "to the serial line");

    // An error bit at the end fails the send.
    qortest::ComServerBlock failing = qortest::DeviceServerPeer::defaultBlock();
    failing[1] = 0x08;
    device.queueAnswer(qortest::DeviceServerPeer::defaultBlock());
    device.queueAnswer(failing);
    ASSERT_EQ(app.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_FAILED, nullptr, 20000, n));
    app.lib().close(n);
}

TEST(Resources, ManyConnectionsLeaveNoHandlesBehind)
{
    qortest::WinsockUse winsock;
    qortest::TcpPeer peer;
    TransferApp app(TransferLibrary::linked(), 600, 100);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t refused = qortest::findFreePort();
    auto cycle = [&] {
        const int n = app.connect(peer.port(), QOR_TYPE_FRAMED);
        ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
        ASSERT_EQ(app.lib().close(n), 0);
        const int r = app.connect(refused, QOR_TYPE_FRAMED);
        ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECT_FAILED, nullptr, 20000, r));
    };
    for (int i = 0; i < 5; ++i)
        cycle(); // warm-up: lazily created objects of the system
    DWORD before = 0, after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &before);
    for (int i = 0; i < 40; ++i)
        cycle();
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] {
        GetProcessHandleCount(GetCurrentProcess(), &after);
        return after <= before + 8;
    }, 20000)) << before << " handles before, " << after << " after";
}

} // namespace
