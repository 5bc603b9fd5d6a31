// Received files are written by the reception's worker, not by the control thread that reads the
// socket: a large frame from a peer that sends as fast as it can arrives whole while the worker
// holds the reading back, and a file that cannot be created is reported with 910, gives the frame
// up towards the peer and leaves the file that stood in the way untouched.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <random>
#include <string>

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

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

class ReceiveWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(app_.registration(), 0);
        ConnectSettings settings;
        settings.port = peer_.port();
        settings.receiveDir = dir_.path();
        number_ = app_.connect(settings);
        ASSERT_GE(number_, 1);
        ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, number_));
        ASSERT_TRUE(peer_.waitForConnections(1));
    }
    void TearDown() override { app_.lib().close(static_cast<unsigned>(number_)); }

    std::wstring incoming(const Notification &begun) const
    {
        return qortest::incomingName(dir_.path(), app_.hwnd(), number_, static_cast<int>(begun.lParam));
    }

    qortest::WinsockUse winsock_;
    qortest::TempDir dir_;
    qortest::TcpPeer peer_;
    TransferApp app_{TransferLibrary::get(), 8000, 4000};
    int number_ = 0;
};

TEST_F(ReceiveWrites, ALargeFrameSentAtFullSpeedArrivesWhole)
{
    // Far more than the worker is handed at a time, so the reading is held back and resumed many
    // times; DLE bytes among the payload make the escaped frame longer than announced.
    const std::string payload = randomBytes(24u << 20, 7);
    ASSERT_TRUE(peer_.send(frameHeader(payload.size(), 0) + escape(payload)));
    Notification begun;
    ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &begun, 20000, number_));
    Notification done;
    ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_RECEIVE_DONE, &done, 60000, number_));
    EXPECT_EQ(static_cast<size_t>(done.lParam), payload.size());
    std::string received;
    ASSERT_TRUE(qortest::readFile(incoming(begun), received));
    EXPECT_TRUE(received == payload) << "the file differs from what was sent (" << received.size() << " bytes)";
}

TEST_F(ReceiveWrites, AFileThatCannotBeCreatedIsReportedAndGivesTheFrameUp)
{
    // The reception's name is drawn free at its start, and its file is made only once the payload
    // outgrows what the reception keeps in memory; something else takes the name in between.
    const std::string payload = randomBytes(100000, 11);
    const std::string frame = frameHeader(payload.size(), 0) + escape(payload);
    ASSERT_TRUE(peer_.send(frame.substr(0, 16 + 200)));
    Notification begun;
    ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &begun, 20000, number_));
    const std::wstring taken = incoming(begun);
    ASSERT_TRUE(qortest::writeFile(taken, "somebody else's file"));
    ASSERT_TRUE(peer_.send(frame.substr(16 + 200)));

    Notification failed;
    ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_FILE_WRITE_FAILED, &failed, 20000, number_));
    const std::string abortSignal("\x10\x18\x10\x04", 4);
    ASSERT_TRUE(peer_.waitForBytes(abortSignal.size()));
    EXPECT_EQ(peer_.received(), abortSignal) << "the peer was not told that the frame was given up";
    std::string standing;
    ASSERT_TRUE(qortest::readFile(taken, standing));
    EXPECT_EQ(standing, "somebody else's file");
    app_.host().pump();
    for (const Notification &n : app_.host().received())
        EXPECT_NE(n.code, QOR_NOTIFY_RECEIVE_DONE) << "a 310 for the frame that was given up";

    // The connection goes on: the peer's next frame is received.
    const std::string next = "the next frame\n";
    ASSERT_TRUE(peer_.send(frameHeader(next.size(), 0) + escape(next)));
    Notification nextBegun;
    ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &nextBegun, 20000, number_));
    ASSERT_TRUE(app_.waitFor(QOR_NOTIFY_RECEIVE_DONE, nullptr, 20000, number_));
    std::string received;
    ASSERT_TRUE(qortest::readFile(incoming(nextBegun), received));
    EXPECT_EQ(received, next);
}

} // namespace
