// The sender and receiver threads that a TCP connection keeps for its life: hosts that send again
// the moment they are told, frames that follow each other closely on one connection, answers that
// arrive while the answered send is still ending, and the threads' end with their connection and
// with the application. Runs against the transfer core linked into this program, so it can count
// the threads that are alive.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qortrans.h"
#include "trans/core/connection_worker.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

constexpr uint16_t kRequest = 1001;
constexpr uint16_t kReply = 1002;
constexpr uint16_t kKept = 1003;

// Two applications of one library, B listening and A connected to it with a framed connection;
// the instructions file turns "REQ <i>" into kRequest, "RPLY <i>" into kReply and "KEEP <i>" into
// kKept (whose file stays).
class ConnectionWorkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threads of the tests before end once those released their connections; a count
        // taken while one still ends would be one too high.
        qortest::pumpMessagesUntil([] { return qortrans::fnConnectionWorkersAlive() == 0; }, 20000);
        baseline_ = qortrans::fnConnectionWorkersAlive();
        // A registration reads the instructions table from the current directory.
        ASSERT_TRUE(qortest::writeFile(here_.file(L"QORtransInstructions.cfg"),
                                       "REQ%s 1001 0\nRPLY%s 1002 0\nKEEP%s 1003 1\n"));
        register_();
    }
    void TearDown() override
    {
        unregister();
    }
    void register_()
    {
        a_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 2000, 1000);
        b_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 2000, 1000);
        ASSERT_EQ(a_->registration(), 0);
        ASSERT_EQ(b_->registration(), 0);
        port_ = qortest::findFreePort();
        ASSERT_EQ(b_->listen(port_, inbox_.path()), 0);
    }
    void unregister()
    {
        if (b_ != nullptr)
            b_->lib().serverShutdown(b_->hwnd(), port_);
        b_.reset();
        a_.reset();
    }
    // Connects A to B; returns A's number and sets B's (m_).
    int connect()
    {
        const int n = a_->connect(port_);
        EXPECT_GE(n, 1);
        Notification accepted;
        EXPECT_TRUE(b_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
        EXPECT_TRUE(a_->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
        m_ = accepted.connection;
        return n;
    }
    static int send(TransferApp &app, int connection, const std::string &text)
    {
        const std::wstring wide(text.begin(), text.end());
        return app.lib().sendW(connection, L"", 0, wide.c_str(), static_cast<unsigned>(text.size()));
    }
    // One instruction from `from` to `to`, waited for on both sides.
    void exchange(TransferApp &from, int fromNumber, TransferApp &to, int toNumber, int value)
    {
        ASSERT_EQ(send(from, fromNumber, "REQ " + std::to_string(value)), 0);
        Notification got;
        ASSERT_TRUE(to.waitFor(kRequest, &got, 20000, toNumber));
        EXPECT_EQ(got.lParam, value);
        ASSERT_TRUE(from.waitForSendDone(fromNumber));
    }
    // The notifications of `app` for `connection` with one of `codes`, in the order they came.
    static std::vector<Notification> seen(TransferApp &app, int connection, std::initializer_list<uint16_t> codes)
    {
        std::vector<Notification> out;
        for (const Notification &n : app.host().received())
            for (uint16_t c : codes)
                if (n.connection == connection && n.code == c)
                    out.push_back(n);
        return out;
    }
    // Connects A to a test peer and starts sending it a file of `size` bytes of `fill`; returns
    // A's number, 0 when any step failed.
    int startFileToPeer(const qortest::TcpPeer &peer, const wchar_t *name, size_t size, char fill)
    {
        const int n = a_->connect(peer.port());
        if (n < 1 || !a_->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n))
            return 0;
        const std::wstring file = inbox_.file(name);
        if (!qortest::writeFile(file, std::string(size, fill)) || a_->lib().sendW(n, file.c_str(), 0, L"", 0) != 0)
            return 0;
        return n;
    }
    // Waits until the sender of `n` stands still short of `size` bytes: its count of sent bytes
    // has not moved for half a second. The peer reads nothing, so only full socket buffers stop
    // it; on a loaded machine the wait simply lasts longer.
    bool senderHeldBack(int n, uint32_t size)
    {
        uint32_t last = 0;
        ULONGLONG since = GetTickCount64();
        return qortest::pumpMessagesUntil(
            [&] {
                const uint32_t now = a_->lib().sentBytes(n);
                const ULONGLONG t = GetTickCount64();
                if (now != last) {
                    last = now;
                    since = t;
                    return false;
                }
                return now > 0 && now < size && t - since >= 500;
            },
            60000);
    }
    bool workersBackTo(long count)
    {
        return qortest::pumpMessagesUntil([&] { return qortrans::fnConnectionWorkersAlive() == count; }, 20000);
    }

    qortest::WinsockUse winsock_;
    qortest::InDirectory here_; // the test's current directory, with the instructions table
    qortest::TempDir inbox_;
    std::unique_ptr<TransferApp> a_, b_;
    uint16_t port_ = 0;
    int m_ = 0;
    long baseline_ = 0;
};

TEST_F(ConnectionWorkers, InstructionsSentTheMomentTheLastWasSentArriveInOrderEachOnce)
{
    // Each send follows the 210 of the one before at once, while the sender thread is still
    // finishing it, and its frame reaches B while B's receiver thread may still deliver the one
    // before: nothing may be lost, doubled or reordered, and every begin precedes its delivery.
    const int n = connect();
    constexpr int kCount = 150;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(send(*a_, n, "REQ " + std::to_string(i)), 0) << "instruction " << i;
        ASSERT_TRUE(a_->waitForSendDone(n)) << "instruction " << i;
    }
    ASSERT_TRUE(b_->host().pumpUntil([&] { return seen(*b_, m_, {kRequest}).size() >= kCount; }));
    b_->host().pump();
    const std::vector<Notification> got =
        seen(*b_, m_, {QOR_NOTIFY_RECEIVE_BEGIN, kRequest, QOR_NOTIFY_RECEIVE_DONE, QOR_NOTIFY_RECEIVE_FAILED});
    ASSERT_EQ(got.size(), 2u * kCount);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(got[2 * i].code, QOR_NOTIFY_RECEIVE_BEGIN) << "instruction " << i;
        EXPECT_EQ(got[2 * i + 1].code, kRequest) << "instruction " << i;
        EXPECT_EQ(got[2 * i + 1].lParam, i) << "instruction " << i;
    }
    EXPECT_TRUE(qortest::listFiles(inbox_.path(), L"incoming_*").empty()) << "a recognised instruction leaves no file";
}

TEST_F(ConnectionWorkers, EachSideAnswersTheMomentItIsTold)
{
    // B answers every request from its notification, A sends the next request from the answer's
    // notification. B's answer can arrive while A's sender still ends the request (the read
    // handler holds it in the socket until then), and A's next request while B's sender still
    // ends the answer.
    const int n = connect();
    constexpr int kRounds = 150;
    int replies = 0;
    size_t readA = 0, readB = 0;
    bool failed = false;
    ASSERT_EQ(send(*a_, n, "REQ 0"), 0);
    const bool done = qortest::pumpMessagesUntil(
        [&] {
            const std::vector<Notification> &atB = b_->host().received();
            for (; readB < atB.size(); ++readB)
                if (atB[readB].code == kRequest && send(*b_, m_, "RPLY " + std::to_string(atB[readB].lParam)) != 0)
                    failed = true;
            const std::vector<Notification> &atA = a_->host().received();
            for (; readA < atA.size(); ++readA) {
                if (atA[readA].code != kReply)
                    continue;
                if (atA[readA].lParam != replies)
                    failed = true;
                if (++replies < kRounds && send(*a_, n, "REQ " + std::to_string(replies)) != 0)
                    failed = true;
            }
            return failed || replies == kRounds;
        },
        60000);
    ASSERT_TRUE(done) << replies << " of " << kRounds << " answers came";
    EXPECT_FALSE(failed) << "a send was refused or an answer came out of turn, after " << replies;
    EXPECT_TRUE(seen(*a_, n, {QOR_NOTIFY_SEND_FAILED, QOR_NOTIFY_RECEIVE_FAILED, QOR_NOTIFY_RECEIVE_DONE}).empty());
    EXPECT_TRUE(seen(*b_, m_, {QOR_NOTIFY_SEND_FAILED, QOR_NOTIFY_RECEIVE_FAILED, QOR_NOTIFY_RECEIVE_DONE}).empty());
    // A short request's 200 follows its write; still it comes before the answer to it.
    const std::vector<Notification> order = seen(*a_, n, {QOR_NOTIFY_SEND_BEGIN, kReply});
    ASSERT_EQ(order.size(), 2u * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(order[2 * i].code, QOR_NOTIFY_SEND_BEGIN) << "round " << i;
        EXPECT_EQ(order[2 * i + 1].code, kReply) << "round " << i;
    }
}

TEST_F(ConnectionWorkers, AFrameThatArrivesDuringASendIsReceivedWhenTheSendEnds)
{
    // A peer that sends its frame as soon as A's file begins to arrive: A's read handler leaves
    // the frame in the socket while A sends, and must ask for it again when the send has ended.
    qortest::TcpPeer peer;
    ASSERT_TRUE(peer.ok());
    const int n = startFileToPeer(peer, L"big.bin", 8 << 20, 'f');
    ASSERT_GE(n, 1) << "connected and the send started";
    ASSERT_TRUE(peer.waitForBytes(1));
    ASSERT_TRUE(peer.send(qortest::frameHeader(6, 1) + "REQ 42"));
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, nullptr, 20000, n));
    Notification got;
    ASSERT_TRUE(a_->waitFor(kRequest, &got, 20000, n)) << "the peer's frame was left in the socket";
    EXPECT_EQ(got.lParam, 42);
    EXPECT_TRUE(peer.waitForBytes((8u << 20) + 16)) << "the file arrives whole beside the frame";
}

TEST_F(ConnectionWorkers, FilesOfInstructionsStayOnlyWhereTheyMust)
{
    // Without text conversion a reception's file is created only when it must exist. Each kind
    // of ending, with what the file must hold afterwards.
    const int n = connect();
    struct Case {
        std::string text;
        uint16_t code;
        bool fileStays;
    } cases[] = {
        {"REQ 5", kRequest, false},
        {"KEEP 6", kKept, true},
        {"UNKNOWN 7", QOR_NOTIFY_RECEIVE_DONE, true},
        {"UNKNOWN " + std::string(1100, '8'), QOR_NOTIFY_RECEIVE_DONE, true}, // past what is kept in memory
    };
    for (const Case &c : cases) {
        ASSERT_EQ(send(*a_, n, c.text), 0);
        Notification begin;
        ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &begin, 20000, m_));
        ASSERT_TRUE(b_->waitFor(c.code, nullptr, 20000, m_)) << c.text.substr(0, 20);
        ASSERT_TRUE(a_->waitForSendDone(n));
        const std::wstring file = qortest::incomingName(inbox_.path(), b_->hwnd(), m_, static_cast<int>(begin.lParam));
        std::string bytes;
        EXPECT_EQ(qortest::readFile(file, bytes), c.fileStays) << c.text.substr(0, 20);
        if (c.fileStays) {
            EXPECT_TRUE(bytes == c.text) << c.text.substr(0, 20) << ": " << bytes.size() << " bytes";
            DeleteFileW(file.c_str());
        }
    }
    EXPECT_TRUE(qortest::listFiles(inbox_.path(), L"incoming_*").empty());
}

TEST_F(ConnectionWorkers, TheThreadsEndWithTheirConnectionAndTheApplication)
{
    int n = connect();
    exchange(*a_, n, *b_, m_, 1);
    exchange(*b_, m_, *a_, n, 2);
    // A sender and a receiver thread on each side, parked now (or ended already, when the
    // exchange took longer than their idle period).
    EXPECT_LE(qortrans::fnConnectionWorkersAlive(), baseline_ + 4);

    // A closes while all four wait for work; B hears of it and releases its side.
    EXPECT_EQ(a_->lib().close(n), 0);
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, m_));
    EXPECT_TRUE(workersBackTo(baseline_)) << qortrans::fnConnectionWorkersAlive() - baseline_ << " left";

    // The numbers are claimed again; new threads serve the new connection.
    n = connect();
    exchange(*a_, n, *b_, m_, 3);
    exchange(*b_, m_, *a_, n, 4);
    EXPECT_LE(qortrans::fnConnectionWorkersAlive(), baseline_ + 4);

    // Unregistering releases the connections with everything on them.
    unregister();
    EXPECT_TRUE(workersBackTo(baseline_)) << qortrans::fnConnectionWorkersAlive() - baseline_ << " left";

    // And a host that registers again works as before.
    register_();
    n = connect();
    exchange(*a_, n, *b_, m_, 5);
    exchange(*b_, m_, *a_, n, 6);
}

TEST_F(ConnectionWorkers, IdleThreadsEndWhileTheirConnectionStaysAndComeBackForTheNextJob)
{
    // Many connections that have transferred once must not keep two threads each for their life.
    const int n = connect();
    exchange(*a_, n, *b_, m_, 1);
    exchange(*b_, m_, *a_, n, 2);
    EXPECT_TRUE(workersBackTo(baseline_)) << qortrans::fnConnectionWorkersAlive() - baseline_
                                          << " left on an idle connection";
    // The connection still works both ways, with new threads.
    exchange(*a_, n, *b_, m_, 3);
    exchange(*b_, m_, *a_, n, 4);
    EXPECT_TRUE(workersBackTo(baseline_));
}

TEST_F(ConnectionWorkers, ASenderWaitingToWriteTheAbortSignalEndsWithItsConnection)
{
    // A stop reaches a peer that reads nothing: the sender thread reports 220 and waits for room
    // to write the abort signal. The host then closes; the thread must not stay behind.
    qortest::TcpPeer::Options options;
    options.reading = false;
    qortest::TcpPeer peer(options);
    ASSERT_TRUE(peer.ok());
    const int n = startFileToPeer(peer, L"held.bin", 16 << 20, 'h');
    ASSERT_GE(n, 1) << "connected and the send started";
    ASSERT_TRUE(a_->waitForNext(n, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
    ASSERT_TRUE(senderHeldBack(n, 16u << 20)) << "the system's buffers fill; the sender waits on a piece ("
                                              << a_->lib().sentBytes(n) << " bytes sent)";
    EXPECT_EQ(a_->lib().stopSend(n), 0);
    ASSERT_TRUE(a_->waitForNext(n, QOR_NOTIFY_SEND_FAILED, qortest::kSendCodes));
    EXPECT_EQ(qortrans::fnConnectionWorkersAlive(), baseline_ + 1) << "the sender thread, still busy";
    EXPECT_EQ(a_->lib().close(n), 0);
    EXPECT_TRUE(workersBackTo(baseline_)) << qortrans::fnConnectionWorkersAlive() - baseline_ << " left";
    peer.setReading(true);
    EXPECT_TRUE(peer.waitForEnd()) << "the connection is closed";
}

} // namespace
