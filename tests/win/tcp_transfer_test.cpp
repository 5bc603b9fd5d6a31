// Files and instructions between two applications over TCP: framed transfers, instructions,
// staging, raw sends, stop and abort in both directions. Runs against the transfer core linked
// into this program, so the status texts can be checked too.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

using qortest::countTempFiles;

// The flag only chooses the helper's third argument, 3 or 0. Content rich in DLE exercises the
// doubling of that byte in framed transfers, and the fixed seeds passed by the tests keep the
// content the same from run to run.
std::string randomBytes(size_t n, unsigned seed, bool manyDle = false)
{
    return qortest::randomBytes(n, seed, manyDle ? 3 : 0);
}

std::vector<std::wstring> incomingFiles(const std::wstring &dir) { return qortest::listFiles(dir, L"incoming_*"); }

std::wstring status() { return qortest::linkedStatusText(); }

using qortest::incomingName;

// Two applications of one library, B listening and A connected to it with a framed connection.
class TcpTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        a_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 2000, 1000);
        b_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 2000, 1000);
        ASSERT_EQ(a_->registration(), 0);
        ASSERT_EQ(b_->registration(), 0);
        port_ = qortest::findFreePort();
        ASSERT_EQ(b_->listen(port_, inbox_.path()), 0);
    }
    void TearDown() override
    {
        b_->lib().serverShutdown(b_->hwnd(), port_);
        b_.reset();
        a_.reset();
    }
    // Connects A to B; returns A's number and sets B's.
    int connect(const ConnectSettings &base = ConnectSettings{})
    {
        ConnectSettings s = base;
        s.port = port_;
        const int n = a_->connect(s);
        EXPECT_GE(n, 1);
        Notification accepted;
        EXPECT_TRUE(b_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
        EXPECT_TRUE(a_->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
        m_ = accepted.connection;
        return n;
    }
    // Sends `content` from A as a file and waits until B has it; returns B's file.
    std::string sendFile(int n, const std::string &content, Notification *done = nullptr)
    {
        const std::wstring path = outbox_.file(L"out.bin");
        EXPECT_TRUE(qortest::writeFile(path, content));
        EXPECT_EQ(a_->lib().sendW(n, path.c_str(), 0, L"", 0), 0);
        Notification begin, sent, received;
        EXPECT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin));
        EXPECT_TRUE(a_->waitForSendDone(n, &sent));
        EXPECT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes, &received));
        EXPECT_EQ(static_cast<size_t>(sent.lParam), content.size());
        EXPECT_EQ(static_cast<size_t>(received.lParam), content.size());
        if (done != nullptr)
            *done = begin;
        std::string arrived;
        EXPECT_TRUE(qortest::readFile(incomingName(inbox_.path(), b_->hwnd(), m_, static_cast<int>(begin.lParam)), arrived));
        return arrived;
    }

    // Members are destroyed in reverse order, so Winsock, declared first, outlasts the directories
    // and the applications.
    qortest::WinsockUse winsock_;
    qortest::TempDir inbox_, outbox_;
    std::unique_ptr<TransferApp> a_, b_;
    uint16_t port_ = 0;
    // B's number for the connection, set by connect(). Calls and waits on B take m_, those on A
    // take the number connect() returns.
    int m_ = 0;
};

TEST_F(TcpTransfer, FilesOfEveryShapeArriveByteForByte)
{
    const int n = connect();
    // The sizes cover the empty file, a single byte and both sides of 1024, and the 1024 case
    // consists of DLE alone. All of them go over one connection, so state left behind by one
    // transfer would spoil the next. The 70000 bytes must stay last, because the status text
    // checked below names that size.
    const std::string cases[] = {
        "", "x", std::string(1024, '\x10'), randomBytes(1023, 1, true), randomBytes(1025, 2, true),
        randomBytes(300000, 3, true), randomBytes(70000, 4),
    };
    for (const std::string &content : cases) {
        // Comparing inside EXPECT_TRUE keeps a mismatch of 300000 binary bytes out of the log; the
        // size is enough to tell which case failed.
        EXPECT_TRUE(sendFile(n, content) == content) << "size " << content.size();
        EXPECT_EQ(a_->lib().sentBytes(n), 0u) << "the send state is reset after the send";
    }
    // Both sides write the status text; the last of the two messages stands.
    const std::wstring last = status();
    EXPECT_TRUE(last == L"Datei mit 70000 Bytes von Nr. " + std::to_wstring(m_) + L" empfangen!" ||
                last == L"70000 Bytes an Nr. " + std::to_wstring(m_ == 0 ? 0 : 1) + L" gesendet!" ||
                last.find(L"70000 Bytes an Nr. ") == 0)
        << std::string(last.begin(), last.end());
    EXPECT_EQ(countTempFiles(L"sendfile_*"), 0u);
}

TEST_F(TcpTransfer, TheSenderCountsPayloadBytesOnly)
{
    const int n = connect();
    Notification begin;
    // If the doubled escapes were counted, these 1024 bytes would be reported as 2048 and the size
    // checks in sendFile would fail.
    const std::string content(1024, '\x10');
    sendFile(n, content, &begin);
    // The sent count of 210 checked in sendFile is 1024: no header, no escape doubles.
    EXPECT_EQ(b_->lib().receivedBytes(m_), 0u);
}

TEST_F(TcpTransfer, FramesSentBackToBackBecomeSeparateFiles)
{
    const int n = connect();
    const std::wstring first = outbox_.file(L"1.bin"), second = outbox_.file(L"2.bin");
    const std::string one = randomBytes(5000, 7, true), two = randomBytes(3000, 8, true);
    ASSERT_TRUE(qortest::writeFile(first, one));
    ASSERT_TRUE(qortest::writeFile(second, two));
    ASSERT_EQ(a_->lib().sendW(n, first.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a_->waitForSendDone(n));
    // The second frame leaves as soon as the first is sent, while B may still be delivering.
    ASSERT_EQ(a_->lib().sendW(n, second.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a_->waitForSendDone(n));
    Notification r1, r2;
    ASSERT_TRUE(b_->waitForReceiveDone(m_, &r1));
    ASSERT_TRUE(b_->waitForReceiveDone(m_, &r2));
    EXPECT_EQ(r1.lParam, 5000);
    EXPECT_EQ(r2.lParam, 3000);
    std::vector<std::string> got;
    for (const std::wstring &f : incomingFiles(inbox_.path())) {
        std::string bytes;
        ASSERT_TRUE(qortest::readFile(f, bytes));
        got.push_back(bytes);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE((got[0] == one && got[1] == two) || (got[0] == two && got[1] == one));
}

TEST_F(TcpTransfer, InstructionsAreRecognisedByTheConfiguredPatterns)
{
    // The instructions file is read at registration, from the current directory.
    wchar_t old[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old);
    qortest::TempDir config;
    ASSERT_TRUE(qortest::writeFile(config.file(L"QORtransInstructions.cfg"), "ORDER%s 1001 0\nKEEP%s 1002 1\n"));
    SetCurrentDirectoryW(config.path().c_str());
    TransferApp reader(TransferLibrary::linked());
    SetCurrentDirectoryW(old);
    ASSERT_EQ(reader.registration(), 0);

    const int n = connect();
    struct Case {
        const wchar_t *text;
        uint16_t code;
        LPARAM value;
        bool fileStays;
    } cases[] = {
        {L"ORDER 4711", 1001, 4711, false},
        {L"KEEP 12", 1002, 12, true},
        {L"ORDER abc", QOR_NOTIFY_RECEIVE_DONE, 9, true},
    };
    for (const Case &c : cases) {
        const unsigned length = static_cast<unsigned>(wcslen(c.text));
        ASSERT_EQ(a_->lib().sendW(n, L"", 0, c.text, length), 0);
        Notification begin, got;
        // A recognised instruction ends its reception with its own code in place of 310.
        const std::vector<uint16_t> endings = {QOR_NOTIFY_RECEIVE_BEGIN, QOR_NOTIFY_RECEIVE_DONE,
                                               QOR_NOTIFY_RECEIVE_FAILED, 1001, 1002};
        ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, endings, &begin));
        ASSERT_TRUE(b_->waitForNext(m_, c.code, endings, &got)) << std::string(c.text, c.text + length);
        EXPECT_EQ(got.lParam, c.value);
        ASSERT_TRUE(a_->waitForSendDone(n));
        const std::wstring file = incomingName(inbox_.path(), b_->hwnd(), m_, static_cast<int>(begin.lParam));
        ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return b_->lib().receiveStatus(m_) == 0; }, 20000));
        EXPECT_EQ(qortest::fileExists(file), c.fileStays);
    }
    EXPECT_EQ(countTempFiles(L"instructions_*"), 0u);
}

TEST_F(TcpTransfer, InstructionLengthsAreCheckedAndPaddedWithZeros)
{
    const int n = connect();
    // 32767 characters and their terminator fill the 32768 bytes an instruction may have.
    std::wstring big(32767, L'i');
    EXPECT_EQ(a_->lib().sendW(n, L"", 0, big.c_str(), 32769), -1);
    EXPECT_EQ(a_->lib().sendW(n, L"", 0, (big + L"i").c_str(), 32768), -1) << "no room for the terminator";
    EXPECT_EQ(a_->lib().sendW(n, L"", 0, big.c_str(), 32768), 0);
    Notification full;
    ASSERT_TRUE(b_->waitForReceiveDone(m_, &full));
    EXPECT_EQ(full.lParam, 32768);
    ASSERT_TRUE(a_->waitForSendDone(n));

    // A length beyond the text sends zeros for the rest.
    Notification begin;
    ASSERT_EQ(a_->lib().sendW(n, L"", 0, L"AB", 5), 0);
    ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin));
    ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes));
    // A's own end of send, before the fixture unregisters A.
    ASSERT_TRUE(a_->waitForSendDone(n));
    std::string bytes;
    ASSERT_TRUE(qortest::readFile(incomingName(inbox_.path(), b_->hwnd(), m_, static_cast<int>(begin.lParam)), bytes));
    EXPECT_TRUE(bytes == std::string("AB\0\0\0", 5)) << bytes.size() << " bytes";
}

TEST_F(TcpTransfer, SendingIsRefusedWhileTheConnectionIsBusyOrNotThere)
{
    const int n = connect();
    // Number 200 has no connection. The status text is read straight after the call because the
    // next message replaces it.
    EXPECT_EQ(a_->lib().sendW(200, L"x", 0, L"", 0), -1);
    EXPECT_EQ(status(), L"Fehler: Nr. 200 nicht bereit zum Senden!");
    // A number as large as 4396 and a null instruction pointer are refused with -1 like any other
    // bad request, even though the null comes with length 0.
    EXPECT_EQ(a_->lib().sendW(0x1000 + 300, L"x", 0, L"", 0), -1);
    EXPECT_EQ(a_->lib().sendW(n, L"x", 0, nullptr, 0), -1);

    // A missing file is accepted; the sender reports it.
    EXPECT_EQ(a_->lib().sendW(n, outbox_.file(L"absent.bin").c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_FILE_OPEN_FAILED, nullptr, 20000, n));
}

TEST_F(TcpTransfer, ConcurrentSendsCannotBothStart)
{
    const int n = connect();
    const std::wstring path = outbox_.file(L"big.bin");
    ASSERT_TRUE(qortest::writeFile(path, randomBytes(2000000, 11)));
    EXPECT_EQ(a_->lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    EXPECT_EQ(a_->lib().sendW(n, path.c_str(), 0, L"", 0), -1) << "the first send holds the connection";
    ASSERT_TRUE(a_->waitForSendDone(n, nullptr, 60000));
    ASSERT_TRUE(b_->waitForReceiveDone(m_, nullptr, 60000));
    EXPECT_TRUE(a_->host().expectNoMore(n, qortest::kSendCodes)) << "the refused send ends nothing";
}

TEST_F(TcpTransfer, StagingConvertsLinesAndAddsHeaderAndTrailer)
{
    ConnectSettings s;
    s.textConversion = 1;
    s.lineEnd = L"<13><10>";
    s.fileHeader = L"BEGIN<10>";
    s.fileTrailer = L"END";
    const int n = connect(s);
    const std::wstring path = outbox_.file(L"text.txt");
    ASSERT_TRUE(qortest::writeFile(path, "one\ntwo\r\nthree\n"));
    ASSERT_EQ(a_->lib().sendW(n, path.c_str(), 3, L"", 0), 0) << "first line 3";
    Notification begin;
    ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin));
    ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes));
    ASSERT_TRUE(a_->waitForSendDone(n));
    std::string bytes;
    ASSERT_TRUE(qortest::readFile(incomingName(inbox_.path(), b_->hwnd(), m_, static_cast<int>(begin.lParam)), bytes));
    EXPECT_EQ(bytes, "three\r\nEND") << "two lines and the header left out, the trailer appended";
    std::string original;
    ASSERT_TRUE(qortest::readFile(path, original));
    EXPECT_EQ(original, "one\ntwo\r\nthree\n") << "the host's file is not touched";
    EXPECT_EQ(countTempFiles(L"sendfile_*"), 0u);
}

TEST_F(TcpTransfer, StoppingASendEndsBothSides)
{
    const int n = connect();
    const std::wstring path = outbox_.file(L"big.bin");
    ASSERT_TRUE(qortest::writeFile(path, randomBytes(40000000, 12)));
    ASSERT_EQ(a_->lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a_->waitForNext(n, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
    ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes));
    EXPECT_EQ(a_->lib().stopSend(n), 0);
    Notification sendFailed, receiveFailed;
    ASSERT_TRUE(a_->waitForNext(n, QOR_NOTIFY_SEND_FAILED, qortest::kSendCodes, &sendFailed));
    ASSERT_TRUE(b_->waitForNext(m_, QOR_NOTIFY_RECEIVE_FAILED, qortest::kReceiveCodes, &receiveFailed));
    EXPECT_LT(static_cast<size_t>(sendFailed.lParam), 40000000u);
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return b_->lib().receiveStatus(m_) == 0; }, 20000));
    EXPECT_TRUE(incomingFiles(inbox_.path()).empty()) << "the incomplete file is deleted";
    EXPECT_EQ(a_->lib().stopSend(n), 0) << "nothing to stop any more";

    // The connection is usable again afterwards.
    EXPECT_EQ(sendFile(n, "after the stop"), "after the stop");
}

TEST_F(TcpTransfer, StoppingAReceptionEndsTheSenderToo)
{
    const int n = connect();
    const std::wstring path = outbox_.file(L"big.bin");
    ASSERT_TRUE(qortest::writeFile(path, randomBytes(40000000, 13)));
    ASSERT_EQ(a_->lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m_));
    EXPECT_EQ(b_->lib().stopReceive(m_), 0);
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, nullptr, 20000, m_));
    // The result is kept in a variable instead of being asserted at once, so that the codes A did
    // receive can be collected for the failure message.
    const bool ended = a_->waitFor(QOR_NOTIFY_SEND_FAILED, nullptr, 20000, n);
    std::string seen;
    for (const Notification &note : a_->host().received())
        seen += std::to_string(note.code) + " ";
    ASSERT_TRUE(ended) << "A received: " << seen;
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return b_->lib().receiveStatus(m_) == 0; }, 20000));
    EXPECT_TRUE(incomingFiles(inbox_.path()).empty());
    // What was still on its way when B gave up does not start a reception of its own.
    const bool restarted = b_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 1500, m_);
    // Both lists are written as code/connection/lParam. If a stray reception does begin, they show
    // which side produced it and in what order.
    std::string seenB;
    for (const Notification &note : b_->host().received())
        seenB += std::to_string(note.code) + "/" + std::to_string(note.connection) + "/" + std::to_string(note.lParam) + " ";
    std::string seenA;
    for (const Notification &note : a_->host().received())
        seenA += std::to_string(note.code) + "/" + std::to_string(note.connection) + "/" + std::to_string(note.lParam) + " ";
    EXPECT_FALSE(restarted) << "B: " << seenB << " A: " << seenA;
    // The inbox is checked a second time after the 1500 ms wait, to catch a file made from late
    // bytes after the first check.
    EXPECT_TRUE(incomingFiles(inbox_.path()).empty());
}

TEST_F(TcpTransfer, APeerThatSendsAFileAndClosesAtOnceLosesNothing)
{
    const int n = connect();
    const std::string content = randomBytes(200000, 14, true);
    const std::wstring path = outbox_.file(L"out.bin");
    ASSERT_TRUE(qortest::writeFile(path, content));
    ASSERT_EQ(a_->lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, nullptr, 20000, n));
    // SEND_DONE says that A has finished sending, not that B has read everything. The close can
    // therefore overtake B's processing, and B must still deliver what it has not yet handled.
    ASSERT_EQ(a_->lib().close(n), 0);
    Notification begin, done, closed;
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &begin, 20000, m_));
    // The close is awaited before the completed reception, but the two may arrive in either order.
    // The test requires only that both come and that the file is whole.
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, &closed, 20000, m_));
    const bool delivered = b_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &done, 20000, m_);
    std::string seen;
    for (const Notification &note : b_->host().received())
        seen += std::to_string(note.code) + "/" + std::to_string(note.connection) + " ";
    ASSERT_TRUE(delivered) << "B received: " << seen;
    std::string arrived;
    ASSERT_TRUE(qortest::readFile(incomingName(inbox_.path(), b_->hwnd(), m_, static_cast<int>(begin.lParam)), arrived));
    EXPECT_TRUE(arrived == content) << arrived.size() << " of " << content.size() << " bytes";
}

// ---- raw connections ---------------------------------------------------------------------------

class RawTransfer : public ::testing::Test {
protected:
    // The peer and the application are locals of each test, so they are gone before the fixture
    // releases Winsock and removes the directories.
    qortest::WinsockUse winsock_;
    qortest::TempDir inbox_, outbox_;
};

TEST_F(RawTransfer, SendsBareBytesWithByteDelayAndTriggerPauses)
{
    qortest::TcpPeer peer;
    TransferApp a(TransferLibrary::linked(), 500, 250);
    ConnectSettings s;
    s.port = peer.port();
    s.type = QOR_TYPE_RAW;
    s.textConversion = 1;
    s.lineEnd = L"<10>";
    s.trigger[0] = L"STOP";
    s.insert[0] = L"!";
    s.pause[0] = 300;
    const int n = a.connect(s);
    ASSERT_TRUE(a.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));

    const std::wstring path = outbox_.file(L"raw.txt");
    ASSERT_TRUE(qortest::writeFile(path, "go STOP go STOP end\n"));
    ASSERT_EQ(a.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    Notification done;
    ASSERT_TRUE(a.waitForSendDone(n, &done));
    const std::string expected = "go STOP! go STOP! end\n";
    EXPECT_EQ(done.lParam, static_cast<LPARAM>(expected.size()));
    ASSERT_TRUE(peer.waitForBytes(expected.size()));
    EXPECT_EQ(peer.received(0), expected) << "no frame header, no escaping";
}

TEST_F(RawTransfer, ARawReceptionEndsWhenTheLineIsQuiet)
{
    qortest::TcpPeer peer;
    TransferApp a(TransferLibrary::linked(), 400, 200);
    ConnectSettings s;
    s.port = peer.port();
    s.type = QOR_TYPE_RAW;
    // A connects here instead of listening, so the directory for incoming files comes from the
    // connection settings and not from a listen call.
    s.receiveDir = inbox_.path();
    const int n = a.connect(s);
    ASSERT_TRUE(a.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));
    // Raw data carries no mark for its end, so only silence closes a reception. The three parts
    // follow each other without a gap and must arrive as one file of 3 * 1000 = 3000 bytes.
    const std::string part = randomBytes(1000, 15);
    for (int burst = 0; burst < 3; ++burst)
        ASSERT_TRUE(peer.send(part));
    Notification done;
    ASSERT_TRUE(a.waitFor(QOR_NOTIFY_RECEIVE_DONE, &done, 20000, n));
    EXPECT_EQ(done.lParam, 3000);
    // The wait above has already taken the one expected RECEIVE_DONE. After the remaining messages
    // are pumped, another one in the list would mean a second delivery.
    a.host().pump();
    for (const Notification &note : a.host().received())
        EXPECT_NE(note.code, QOR_NOTIFY_RECEIVE_DONE) << "delivered once";
}

TEST_F(RawTransfer, WaitingForXonUntilStopped)
{
    qortest::TcpPeer peer;
    TransferApp a(TransferLibrary::linked(), 400, 200);
    ConnectSettings s;
    s.port = peer.port();
    s.type = QOR_TYPE_RAW;
    s.waitForXon = 1;
    s.xon = L"<17>";
    const int n = a.connect(s);
    ASSERT_TRUE(a.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));
    const std::wstring path = outbox_.file(L"x.txt");
    ASSERT_TRUE(qortest::writeFile(path, "payload"));

    // With XON the send goes out; other bytes before it are dropped.
    ASSERT_EQ(a.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a.waitForNext(n, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
    ASSERT_TRUE(peer.send("zz\x11"));
    ASSERT_TRUE(a.waitForNext(n, QOR_NOTIFY_SEND_DONE, qortest::kSendCodes));
    ASSERT_TRUE(peer.waitForBytes(7));
    EXPECT_EQ(peer.received(0), "payload");

    // Without XON it waits until it is stopped.
    ASSERT_EQ(a.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(a.waitForNext(n, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
    EXPECT_EQ(a.lib().sendStatus(n), static_cast<unsigned>(QOR_SEND_SENDING));
    a.lib().stopSend(n);
    ASSERT_TRUE(a.waitForNext(n, QOR_NOTIFY_SEND_FAILED, qortest::kSendCodes));
    EXPECT_EQ(peer.received(0), "payload") << "nothing more went out, and no abort signal on a raw line";
}

} // namespace
