// A peer gives up a frame within its last bytes and sends its next frame at once, all in one
// send: the receiver, which reads no further than the announced length, meets the abort signal in
// its shortest reads. The aborted reception must end with 320 and the next frame arrive whole,
// through the linked transfer core and real sockets. The other way round too: the host stops a
// reception, and the peer, which had written more of the frame, sends the rest and its next frame
// at once: the next frame must not be dropped with the rest of the stopped one.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>

#include "qortrans.h"
#include "win/support/listening_app.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

const std::string kAbort("\x10\x18\x10\x04", 4);

class AbortNearTheEnd : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        listening_.open(3000, 1500);
        m_ = listening_.connection;
    }
    void TearDown() override { listening_.close(); }

    // The next reception on the connection arrives whole with `payload`.
    void expectReceived(const std::string &payload)
    {
        Notification begin, done;
        ASSERT_TRUE(app_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin));
        ASSERT_TRUE(app_->waitForNext(m_, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes, &done));
        EXPECT_EQ(done.lParam, static_cast<LPARAM>(payload.size()));
        std::string bytes;
        ASSERT_TRUE(qortest::readFile(
            qortest::incomingName(inbox_.path(), app_->hwnd(), m_, static_cast<int>(begin.lParam)), bytes));
        EXPECT_EQ(bytes, payload);
    }

    qortest::ListeningApp listening_;
    qortest::TempDir &inbox_ = listening_.inbox;
    std::unique_ptr<TransferApp> &app_ = listening_.app;
    qortest::TcpPeer &peer_ = listening_.peer;
    uint16_t &port_ = listening_.port;
    int m_ = 0;
};

} // namespace

TEST_P(AbortNearTheEnd, EndsTheFrameAndTheNextOneArrivesWhole)
{
    const size_t missing = GetParam(); // payload bytes of the first frame that never come
    const std::string next = "the frame after the abort signal";
    ASSERT_TRUE(peer_.send(qortest::frameHeader(10, 0) + std::string(10 - missing, 'a') + kAbort +
                           qortest::frameHeader(next.size(), 0) + qortest::escape(next)));
    // The stopped frame ends before the next one begins.
    ASSERT_TRUE(app_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes));
    ASSERT_TRUE(app_->waitForNext(m_, QOR_NOTIFY_RECEIVE_FAILED, qortest::kReceiveCodes));
    expectReceived(next);
}

INSTANTIATE_TEST_SUITE_P(MissingBytes, AbortNearTheEnd, ::testing::Values(size_t{1}, size_t{2}, size_t{3}, size_t{5}));

TEST_F(AbortNearTheEnd, AFrameSentRightAfterTheRestOfAStoppedOneArrivesWhole)
{
    // The stopped frame has DLE pairs throughout, one split between the peer's two writes.
    std::string payload;
    for (int i = 0; i < 3000; ++i)
        payload += std::string("stop\x10", 5);
    const std::string stopped = qortest::frameHeader(payload.size(), 0) + qortest::escape(payload);
    const size_t firstPart = 5001; // inside a pair: ...DLE | DLE...
    ASSERT_TRUE(peer_.send(stopped.substr(0, firstPart)));
    ASSERT_TRUE(app_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes));
    app_->lib().stopReceive(m_);
    ASSERT_TRUE(app_->waitForNext(m_, QOR_NOTIFY_RECEIVE_FAILED, qortest::kReceiveCodes));
    ASSERT_TRUE(peer_.waitForBytes(kAbort.size()));
    EXPECT_EQ(peer_.received(), kAbort);

    // A peer that had written the whole frame before it learned of the stop reported it sent and
    // went on with the next one.
    const std::string next = "the frame after the stopped one \x10 ends here";
    ASSERT_TRUE(peer_.send(stopped.substr(firstPart) + qortest::frameHeader(next.size(), 0) + qortest::escape(next)));
    expectReceived(next);
}
