// Files and instructions over a serial line: a pty pair mapped as COM23 and COM24, driven by two
// connections of the library (one application on each end) or by one connection and the test
// itself as the peer. Runs against the transfer core linked into this program, so the status
// texts can be checked too.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qortrans.h"
#include "trans/core/tables.h"
#include "win/support/qortrans_host.h"
#include "win/support/serial_pair.h"
#include "win/support/temp_dir.h"

using qortest::Notification;
using qortest::RawPort;
using qortest::SerialOpenSettings;
using qortest::SerialPair;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

std::wstring status() { return qortest::linkedStatusText(); }

// The fixed seed gives the same bytes on every run. Each byte is the low 8 bits of a random
// number, so zero bytes and control characters can occur in the content too.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

std::wstring number(int n) { return std::to_wstring(n); }

class SerialTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pair_ = new SerialPair(23, 24); }
    static void TearDownTestSuite()
    {
        delete pair_;
        pair_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(pair_->ready()) << pair_->error();
        // The instructions are read when an application registers, from the current directory.
        wchar_t old[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, old);
        // The line ties a text that starts with ORDER to notification 1001;
        // InstructionIsRecognised relies on it. The file has to exist before the two applications
        // are created.
        ASSERT_TRUE(qortest::writeFile(config_.file(L"QORtransInstructions.cfg"), "ORDER%s 1001 0\n"));
        SetCurrentDirectoryW(config_.path().c_str());
        a_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 3000, 2000);
        b_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 3000, 2000);
        // The directory is put back before the registrations are checked, since a failed ASSERT
        // leaves SetUp at once and would leave the process in the temporary directory.
        SetCurrentDirectoryW(old);
        ASSERT_EQ(a_->registration(), 0);
        ASSERT_EQ(b_->registration(), 0);
    }
    void TearDown() override
    {
        // The ports are closed while their applications still exist. A number that a test has
        // already closed may be in the list, because closing it again just returns 0.
        for (int n : opened_)
            fnCloseSerialPort(n);
        b_.reset();
        a_.reset();
    }

    SerialOpenSettings base(const std::wstring &port) const
    {
        SerialOpenSettings s;
        s.port = port;
        s.receiveTimeout = 600;
        s.sendTimeout = 2000;
        return s;
    }
    int open(TransferApp &app, const SerialOpenSettings &s)
    {
        const int n = qortest::openSerialPort(&fnOpenSerialPortW, app.hwnd(), s);
        EXPECT_GE(n, 1);
        if (n > 0)
            opened_.push_back(n);
        return n;
    }
    int openA(SerialOpenSettings s) { return open(*a_, s); }
    int openB(SerialOpenSettings s) { return open(*b_, s); }
    ConnectionEntry entry(int n)
    {
        ConnectionEntry e;
        fnGetQORConnectionStatus(&e, n);
        return e;
    }
    DCB portState(int n)
    {
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        GetCommState(qortrans::fnRecordHandle(entry(n).hSerial), &dcb);
        return dcb;
    }
    // Bytes that wait in the input queue of connection n's port.
    DWORD inputQueued(int n)
    {
        COMSTAT stat = {};
        DWORD errors = 0;
        if (!ClearCommError(qortrans::fnRecordHandle(entry(n).hSerial), &errors, &stat))
            return 0;
        return stat.cbInQue;
    }
    // Sends `content` as a file from connection n.
    void sendFile(int n, const std::string &content, const wchar_t *name = L"out.bin")
    {
        const std::wstring path = outbox_.file(name);
        ASSERT_TRUE(qortest::writeFile(path, content));
        ASSERT_EQ(fnSendDataW(n, path.c_str(), 0, L"", 0), 0);
    }

    static SerialPair *pair_;
    qortest::TempDir config_, outbox_, inbox_;
    std::unique_ptr<TransferApp> a_, b_;
    std::vector<int> opened_;
};
SerialPair *SerialTransfer::pair_ = nullptr;

} // namespace

TEST_F(SerialTransfer, FilesGoBothWaysAndEndWhenTheLineFallsSilent)
{
    const int n = openA(base(pair_->first()));
    const int m = openB(base(pair_->second()));
    struct Direction {
        int sender;
        TransferApp *from;
        int receiver;
        TransferApp *to;
        size_t size;
    } directions[] = {{n, a_.get(), m, b_.get(), 5000}, {m, b_.get(), n, a_.get(), 3333}};
    unsigned seed = 1;
    for (const Direction &d : directions) {
        const std::wstring target = inbox_.file(L"in" + number(d.receiver) + L".bin");
        ASSERT_EQ(fnSerialRcvFileW(d.receiver, target.c_str()), 0);
        EXPECT_EQ(status(), L"Warte auf Daten von Nr. " + number(d.receiver) + L"...");
        EXPECT_EQ(fnGetQORConnRcvStatus(d.receiver), static_cast<unsigned>(QOR_RECEIVE_WAITING));
        const std::string content = randomBytes(d.size, seed++);
        sendFile(d.sender, content);

        Notification begin, sent, received;
        ASSERT_TRUE(d.from->waitForNext(d.sender, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes, &begin));
        EXPECT_EQ(begin.lParam, 0);
        ASSERT_TRUE(d.to->waitForNext(d.receiver, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin));
        EXPECT_EQ(begin.lParam, 0);
        ASSERT_TRUE(d.from->waitForNext(d.sender, QOR_NOTIFY_SEND_DONE, qortest::kSendCodes, &sent));
        EXPECT_EQ(static_cast<size_t>(sent.lParam), d.size);
        ASSERT_TRUE(d.to->waitForNext(d.receiver, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes, &received));
        EXPECT_EQ(static_cast<size_t>(received.lParam), d.size);
        EXPECT_EQ(status(), L"Datei mit " + std::to_wstring(d.size) + L" Bytes von Nr. " + number(d.receiver) +
                                L" empfangen!");
        std::string got;
        ASSERT_TRUE(qortest::readFile(target, got));
        EXPECT_EQ(got, content);
        // Notification 300 once per file, and both sides idle again.
        for (const Notification &x : d.to->host().received())
            EXPECT_NE(x.code, QOR_NOTIFY_RECEIVE_BEGIN);
        EXPECT_EQ(fnGetQORConnRcvStatus(d.receiver), 0u);
        EXPECT_EQ(fnGetQORConnSendStatus(d.sender), 0u);
    }
}

TEST_F(SerialTransfer, InstructionIsRecognised)
{
    const int n = openA(base(pair_->first()));
    const int m = openB(base(pair_->second()));
    const std::wstring target = inbox_.file(L"instruction.txt");
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    // With an empty path the text itself is sent, and 10 is its length: ORDER, a space and 4711.
    ASSERT_EQ(fnSendDataW(n, L"", 0, L"ORDER 4711", 10), 0);
    Notification order;
    ASSERT_TRUE(b_->waitFor(1001, &order, 20000, m));
    // The part of the text after ORDER arrives as a number in lParam. The status text below calls
    // it instruction 0, the first one in the configuration file.
    EXPECT_EQ(order.lParam, 4711);
    EXPECT_EQ(status(), L"Instruktion Nr. 0 von Nr. " + number(m) + L" empfangen!");
    EXPECT_FALSE(qortest::fileExists(target)) << "the instruction's file is not kept";
    EXPECT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, nullptr, 20000, n));
}

TEST_F(SerialTransfer, XonHandshakeBetweenTwoConnections)
{
    // The sender waits for XON with XON/XOFF flow control on; only the receiver's XON starts it.
    SerialOpenSettings sender = base(pair_->first());
    sender.handshake = 1;
    sender.waitForXon = 1;
    sender.receiveTimeout = 200;
    SerialOpenSettings receiver = base(pair_->second());
    // This makes the receiver send XON when its receive starts, not when its port is opened.
    receiver.sendXon = 1;
    const int n = openA(sender);
    const int m = openB(receiver);
    const std::string content = randomBytes(2000, 7);
    sendFile(n, content);
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, 20000, n));
    // Flow control that is switched off shows that the sender has reached its wait. An XON that
    // came before this moment would be taken by the driver and never reach the sender.
    ASSERT_TRUE(a_->host().pumpUntil([&] { return portState(n).fOutX == 0; }, 5000));
    // The condition never holds, so this just lets 400 ms pass while messages are handled. That is
    // twice the sender's receive time-out of 200, so the wait must go on beyond a single time-out.
    a_->host().pumpUntil([] { return false; }, 400);
    EXPECT_EQ(fnGetQORConnSendStatus(n), static_cast<unsigned>(QOR_SEND_SENDING));
    EXPECT_EQ(fnGetQORConnSentBytes(n), 0u) << "nothing is sent before XON";

    const std::wstring target = inbox_.file(L"xon.bin");
    // Starting the receive sends the XON, and with it the held send begins.
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    Notification sent, received;
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, &sent, 20000, n));
    EXPECT_EQ(static_cast<size_t>(sent.lParam), content.size());
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &received, 20000, m));
    std::string got;
    ASSERT_TRUE(qortest::readFile(target, got));
    EXPECT_EQ(got, content);
    // The flow control that the wait suspended is back.
    const DCB dcb = portState(n);
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
}

TEST_F(SerialTransfer, OnlyXonReleasesTheWait)
{
    SerialOpenSettings s = base(pair_->first());
    s.handshake = 1;
    s.waitForXon = 1;
    s.receiveTimeout = 200;
    const int n = openA(s);
    // The test plays the other end itself, so it decides which bytes the sender sees and when.
    RawPort peer(pair_->second());
    ASSERT_TRUE(peer.open());
    const std::string content = "payload over the line";
    sendFile(n, content);
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, 20000, n));
    EXPECT_EQ(status(), L"Sende Daten an Nr. " + number(n) + L"...");
    // Flow control is off while the sender reads the line itself.
    EXPECT_TRUE(a_->host().pumpUntil([&] { return portState(n).fOutX == 0; }, 5000));

    // The literal is split because B is a hexadecimal digit: written in one piece, \x13B would be
    // read as a single escape.
    ASSERT_TRUE(peer.write("A\x13" "B"));
    // The 800 ms cover four of the sender's time-outs of 200, so neither the bytes nor the passing
    // time may start the send.
    EXPECT_EQ(peer.read(800), "") << "XOFF and other bytes do not release the wait";
    EXPECT_EQ(fnGetQORConnSendStatus(n), static_cast<unsigned>(QOR_SEND_SENDING));

    // 0x11 is 17, the XON character. The test sets none itself, so this is the default of
    // SerialOpenSettings.
    ASSERT_TRUE(peer.write("\x11"));
    EXPECT_EQ(peer.read(10000, content.size()), content);
    Notification sent;
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, &sent, 20000, n));
    EXPECT_EQ(static_cast<size_t>(sent.lParam), content.size());
    EXPECT_EQ(status(), std::to_wstring(content.size()) + L" Bytes an Nr. " + number(n) + L" gesendet!");
    EXPECT_EQ(portState(n).fOutX, 1u);
}

TEST_F(SerialTransfer, StopDuringTheXonWait)
{
    SerialOpenSettings s = base(pair_->first());
    s.handshake = 1;
    s.waitForXon = 1;
    s.receiveTimeout = 200;
    const int n = openA(s);
    RawPort peer(pair_->second());
    ASSERT_TRUE(peer.open());
    sendFile(n, "never sent");
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, 20000, n));
    // 400 ms are two time-outs of 200, so the stop finds the sender inside its wait rather than on
    // the way there.
    a_->host().pumpUntil([] { return false; }, 400);
    // The 0 only says that the stop was accepted. The send has ended when the failure notification
    // arrives, and its lParam gives the bytes sent so far, here 0.
    EXPECT_EQ(fnStopSendData(n), 0);
    Notification failed;
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_FAILED, &failed, 20000, n));
    EXPECT_EQ(failed.lParam, 0);
    EXPECT_EQ(status(), L"Versand an Nr. " + number(n) + L" nach 0 Bytes abgebrochen!");
    EXPECT_EQ(portState(n).fOutX, 1u) << "the port state is restored after a stopped wait";
    // Nothing may reach the peer after the stop, neither file data nor anything else.
    EXPECT_EQ(peer.read(300), "");
    // The connection can send again at once.
    sendFile(n, "again", L"again.bin");
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, 20000, n));
    // 200 comes before the wait turns flow control off; an XON that arrived earlier would be
    // taken by the driver as flow control.
    ASSERT_TRUE(a_->host().pumpUntil([&] { return portState(n).fOutX == 0; }, 5000));
    ASSERT_TRUE(peer.write("\x11"));
    EXPECT_EQ(peer.read(10000, 5), "again");
    EXPECT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, nullptr, 20000, n));
}

TEST_F(SerialTransfer, ReceiverSendsXonAndDropsWhatCameBefore)
{
    SerialOpenSettings s = base(pair_->second());
    s.sendXon = 1;
    s.xon = L"<17>";
    const int m = openB(s);
    RawPort peer(pair_->first());
    ASSERT_TRUE(peer.open());
    // Bytes that reach the port before the receive starts never reach the file.
    ASSERT_TRUE(peer.write("stale bytes"));
    ASSERT_TRUE(b_->host().pumpUntil([&] { return inputQueued(m) >= 11; }, 10000))
        << "the bytes reach the port first: " << inputQueued(m) << " queued";
    const std::wstring target = inbox_.file(L"fresh.bin");
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    EXPECT_EQ(peer.read(5000, 1), "\x11");
    ASSERT_TRUE(peer.write("fresh"));
    Notification received;
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &received, 20000, m));
    EXPECT_EQ(received.lParam, 5);
    std::string got;
    ASSERT_TRUE(qortest::readFile(target, got));
    EXPECT_EQ(got, "fresh");
}

TEST_F(SerialTransfer, ReceivedFileIsConverted)
{
    SerialOpenSettings s = base(pair_->second());
    s.textConversion = 1;
    s.lineEnd = L"<10>";
    // With filter mode 1 the zero byte in the data below is missing from the finished file.
    s.filterMode = 1;
    const int m = openB(s);
    RawPort peer(pair_->first());
    ASSERT_TRUE(peer.open());
    const std::wstring target = inbox_.file(L"text.txt");
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    // The length is given because the text contains a zero byte, where a plain literal would end
    // after 7 characters. The 9 bytes are one, a line feed, two, the zero byte and a line feed.
    ASSERT_TRUE(peer.write(std::string("one\ntwo\0\n", 9)));
    Notification received;
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &received, 20000, m));
    std::string got;
    ASSERT_TRUE(qortest::readFile(target, got));
    // Each line feed, the line end set above, has become a carriage return and a line feed.
    // Without the zero byte that makes 3 + 2 + 3 + 2 = 10 bytes.
    EXPECT_EQ(got, "one\r\ntwo\r\n");
}

TEST_F(SerialTransfer, StopWhileWaitingForData)
{
    const int m = openB(base(pair_->second()));
    const std::wstring target = inbox_.file(L"nothing.bin");
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    // The target is created when the receive starts, before any data has come, so a stopped
    // receive has a file to delete even after 0 bytes.
    EXPECT_TRUE(qortest::fileExists(target));
    // Several waits of the receive time-out pass without data: the receive just goes on waiting.
    b_->host().pumpUntil([] { return false; }, 1500);
    EXPECT_EQ(fnGetQORConnRcvStatus(m), static_cast<unsigned>(QOR_RECEIVE_WAITING));
    // The receive does not end inside this call. The file is gone and the connection idle only
    // when the failure notification has come, so the checks follow the wait.
    EXPECT_EQ(fnStopReceiveData(m), 0);
    Notification failed;
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, m));
    EXPECT_EQ(failed.lParam, 0);
    EXPECT_EQ(status(), L"Dateiempfang von Nr. " + number(m) + L" nach 0 Bytes abgebrochen!");
    EXPECT_FALSE(qortest::fileExists(target));
    EXPECT_EQ(fnGetQORConnRcvStatus(m), 0u);
    // The connection receives again.
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    fnStopReceiveData(m);
    EXPECT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, nullptr, 20000, m));
}

TEST_F(SerialTransfer, StopDuringAFileDeletesWhatArrived)
{
    SerialOpenSettings s = base(pair_->second());
    // The stop must come before the line has been silent for the time-out, or the 14 bytes would
    // be taken for a complete file. Three seconds leave room for that.
    s.receiveTimeout = 3000;
    const int m = openB(s);
    RawPort peer(pair_->first());
    ASSERT_TRUE(peer.open());
    const std::wstring target = inbox_.file(L"partial.bin");
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    ASSERT_TRUE(peer.write("part of a file"));
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m));
    EXPECT_EQ(status(), L"Empfange Datei von Nr. " + number(m) + L"...");
    // The text has 14 bytes. Waiting until all of them are counted makes the number in the failure
    // notification exact.
    ASSERT_TRUE(b_->host().pumpUntil([&] { return fnGetQORConnRcvdBytes(m) == 14; }, 5000));
    fnStopReceiveData(m);
    Notification failed;
    ASSERT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, m));
    EXPECT_EQ(failed.lParam, 14);
    EXPECT_FALSE(qortest::fileExists(target));
}

TEST_F(SerialTransfer, CloseDuringAReceiveEndsItAtOnce)
{
    SerialOpenSettings s = base(pair_->second());
    s.receiveTimeout = 60000; // a stop alone would take up to this long to be seen
    const int m = openB(s);
    const std::wstring target = inbox_.file(L"closed.bin");
    ASSERT_EQ(fnSerialRcvFileW(m, target.c_str()), 0);
    // The pause gives the receive time to begin waiting on the line, which is the state the close
    // has to break.
    b_->host().pumpUntil([] { return false; }, 200);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(fnCloseSerialPort(m), 0);
    // The limit is half of the 60-second time-out, so a close that sat the time-out out would fail
    // here even on a slow machine.
    EXPECT_LT(GetTickCount64() - start, 30000u) << "the close waited for the receive time-out";
    // The host still hears of the end of the receive, although the connection's entry is freed by
    // the close.
    EXPECT_TRUE(b_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, nullptr, 20000, m));
    EXPECT_FALSE(qortest::fileExists(target));
    EXPECT_EQ(entry(m).nID, 0);
    // The port is free again at once.
    const int again = openB(base(pair_->second()));
    EXPECT_GE(again, 1);
}

TEST_F(SerialTransfer, ReceiveRefusals)
{
    const int n = openA(base(pair_->first()));
    RawPort peer(pair_->second());
    ASSERT_TRUE(peer.open());
    const std::wstring target = inbox_.file(L"r.bin");

    EXPECT_EQ(fnSerialRcvFileW(300, target.c_str()), -1);
    EXPECT_EQ(fnSerialRcvFileW(250, target.c_str()), -1) << "not open";
    EXPECT_EQ(status(), L"Fehler: Nr. 250 nicht bereit zum Empfangen!");

    const std::wstring longPath(1024, L'p');
    EXPECT_EQ(fnSerialRcvFileW(n, longPath.c_str()), -1);
    // The receive creates its file within the call, so a missing directory gives an error result
    // at once. A send whose file is missing returns 0 and reports it later by notification.
    EXPECT_EQ(fnSerialRcvFileW(n, inbox_.file(L"no\\such\\dir.bin").c_str()), -9);
    // Only the first word is checked, since the text goes on with details that are not fixed here.
    EXPECT_EQ(status().substr(0, 7), L"Fehler ");
    EXPECT_EQ(fnGetQORConnRcvStatus(n), 0u) << "a refused receive leaves the connection idle";

    const std::string narrow(target.begin(), target.end());
    ASSERT_EQ(fnSerialRcvFileA(n, narrow.c_str()), 0) << "the narrow variant starts a receive too";
    EXPECT_TRUE(qortest::fileExists(target));
    EXPECT_EQ(fnSerialRcvFileW(n, target.c_str()), -1) << "a receive is already running";
    EXPECT_EQ(status(), L"Fehler: Nr. " + number(n) + L" nicht bereit zum Empfangen!");
    // A connection does one thing at a time: a running receive blocks a send just as it blocks a
    // second receive. ReceiveIsRefusedWhileSending checks the opposite case.
    EXPECT_EQ(fnSendDataW(n, target.c_str(), 0, L"", 0), -1) << "and no send either";
    fnStopReceiveData(n);
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, nullptr, 20000, n));
}

TEST_F(SerialTransfer, ReceiveIsRefusedWhileSending)
{
    SerialOpenSettings s = base(pair_->first());
    s.waitForXon = 1; // holds the send until the test lets it go
    const int n = openA(s);
    RawPort peer(pair_->second());
    ASSERT_TRUE(peer.open());
    sendFile(n, "held");
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, 20000, n));
    // The peer never sends an XON, so the send is certain to be still running when the receive is
    // asked for.
    EXPECT_EQ(fnSerialRcvFileW(n, inbox_.file(L"r.bin").c_str()), -1);
    fnStopSendData(n);
    EXPECT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_FAILED, nullptr, 20000, n));
}

TEST_F(SerialTransfer, SenderEndings)
{
    const int n = openA(base(pair_->first()));
    RawPort peer(pair_->second());
    ASSERT_TRUE(peer.open());

    // An empty file is no error: the send ends as done with 0 bytes.
    sendFile(n, "", L"empty.bin");
    Notification done;
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, &done, 20000, n));
    EXPECT_EQ(done.lParam, 0);
    EXPECT_EQ(status(), L"0 Bytes an Nr. " + number(n) + L" gesendet!");

    // The call returns 0 because the file is opened only after it. The failure has its own
    // notification, separate from the one for a send that was stopped.
    ASSERT_EQ(fnSendDataW(n, outbox_.file(L"missing.bin").c_str(), 0, L"", 0), 0);
    Notification missing;
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_FILE_OPEN_FAILED, &missing, 20000, n));
    EXPECT_EQ(missing.lParam, 0);
    // 2 is the Windows error code for a file that was not found.
    EXPECT_EQ(status(), L"Fehler 2 beim Senden (Datei öffnen) an Nr. " + number(n) + L" nach 0 Bytes!");
    EXPECT_EQ(fnGetQORConnSendStatus(n), 0u);

    const std::string content = randomBytes(3000, 3);
    sendFile(n, content);
    // The peer must read exactly these 3000 bytes, which also shows that the two sends before put
    // nothing on the line.
    EXPECT_EQ(peer.read(10000, content.size()), content);
    ASSERT_TRUE(a_->waitFor(QOR_NOTIFY_SEND_DONE, &done, 20000, n));
    EXPECT_EQ(static_cast<size_t>(done.lParam), content.size());
}
