// Connection numbers over a connection's life, through QORtrans.dll: a host that acts late on a
// number whose peer has gone must reach nobody, a send call that races its peer's close must leave
// nothing behind and reach no other connection, and a connection whose peer closes while its
// received file is being converted must not hold up the others.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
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

using qortest::escape;
using qortest::frameHeader;

std::wstring tempDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, path);
    return n > 0 && n < MAX_PATH ? std::wstring(path) : std::wstring();
}

// The library's staged copies of files being sent, in this process's temporary directory.
size_t stagedCopies() { return qortest::listFiles(tempDirectory(), L"sendfile_*").size(); }

// Text of `lines` short lines with LF line ends, which a conversion to CR LF rewrites.
std::string textLines(size_t lines)
{
    std::string text;
    text.reserve(lines * 40);
    char line[64];
    for (size_t i = 0; i < lines; ++i) {
        const int n = std::snprintf(line, sizeof line, "line %zu of a long text file to convert\n", i);
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

// The notifications of `connection` received so far, in order.
std::vector<uint16_t> codesOf(TransferApp &app, int connection)
{
    std::vector<uint16_t> codes;
    for (const Notification &n : app.host().received())
        if (n.connection == connection)
            codes.push_back(n.code);
    return codes;
}

class ConnectionReuse : public ::testing::Test {
protected:
    qortest::WinsockUse winsock_;
    qortest::TempDir dir_;
};

// A host that handles every notification 300 ms late and echoes each received file back on its
// connection: peer A sends a file and closes, peer B connects 50 ms later. When the host handles
// A's 310, A's number must not be B's, the echo must fail, and B must get only what is sent to it.
TEST_F(ConnectionReuse, ALateHostEchoingOnAGoneNumberReachesNobody)
{
    TransferApp app(TransferLibrary::get(), 3000, 1500);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(app.listen(port, dir_.path()), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        app.host().clear();
        qortest::TcpPeer a;
        qortest::TcpPeer b;
        const std::string payload = "the file of peer A, round " + std::to_string(round) + "\n";
        ASSERT_EQ(a.connect(port), 0);
        ASSERT_TRUE(a.send(frameHeader(payload.size(), 0) + escape(payload)));
        a.close();
        Sleep(50); // B comes while the host has not yet looked at A's notifications
        ASSERT_EQ(b.connect(port), 0);
        Sleep(300); // the late host

        Notification begun;
        ASSERT_TRUE(app.waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &begun));
        const int numberOfA = begun.connection;
        ASSERT_TRUE(app.waitFor(QOR_NOTIFY_RECEIVE_DONE, nullptr, 20000, numberOfA));
        Notification acceptedB;
        ASSERT_TRUE(app.host().pumpUntil([&] {
            for (const Notification &n : app.host().received())
                if (n.code == QOR_NOTIFY_ACCEPTED && n.connection != numberOfA) {
                    acceptedB = n;
                    return true;
                }
            return false;
        }));
        const int numberOfB = acceptedB.connection;
        EXPECT_NE(numberOfB, numberOfA) << "B was given A's number while the host still acted on A";

        // The echo of A's file, on A's number.
        const std::wstring path =
            qortest::incomingName(dir_.path(), app.hwnd(), numberOfA, static_cast<int>(begun.lParam));
        ASSERT_TRUE(qortest::fileExists(path));
        EXPECT_EQ(app.lib().sendW(static_cast<unsigned>(numberOfA), path.c_str(), 0, L"", 0), -1)
            << "a send on the number of a peer that has gone was taken";

        // What B reads first is what the host sends to B itself.
        const std::string forB = "FOR B";
        std::wstring instruction(forB.begin(), forB.end());
        ASSERT_EQ(app.lib().sendW(static_cast<unsigned>(numberOfB), L"", 0, instruction.c_str(),
                                  static_cast<unsigned>(forB.size())),
                  0);
        ASSERT_TRUE(app.waitForSendDone(numberOfB));
        const std::string expected = frameHeader(forB.size(), 1) + escape(forB);
        ASSERT_TRUE(b.waitForBytes(expected.size()));
        EXPECT_EQ(b.received(), expected) << "B received bytes that were not sent to it";
        app.host().pump();
        for (uint16_t code : codesOf(app, numberOfA))
            EXPECT_TRUE(code != QOR_NOTIFY_SEND_BEGIN && code != QOR_NOTIFY_SEND_DONE && code != QOR_NOTIFY_SEND_FAILED)
                << "notification " << code << " for the echo on a gone number";
        b.close();
        ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, numberOfB));
        DeleteFileW(path.c_str());
    }
    EXPECT_EQ(app.lib().serverShutdown(app.hwnd(), port), 0);
}

// A file whose contents the test hands out piece by piece: a named pipe that the library opens as
// the file to send, so a staging can be held at a known point.
class HeldFile {
public:
    HeldFile()
    {
        name_ = L"\\\\.\\pipe\\qor-held-file-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount());
        pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                 nullptr);
    }
    ~HeldFile()
    {
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
    }
    bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::wstring &name() const { return name_; }
    // Waits for the reader to open it, then writes `bytes` (blocking until they are read).
    bool write(const std::string &bytes)
    {
        if (!connected_) {
            connected_ = ConnectNamedPipe(pipe_, nullptr) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
            if (!connected_)
                return false;
        }
        DWORD written = 0;
        return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
               written == bytes.size();
    }
    // The reader reads the end of the file.
    void end()
    {
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    bool connected_ = false;
};

// The peer closes while the send call stages a converted copy of the file; the host then makes a
// new connection that sends a file of its own. The call must fail with -1 and leave no staged
// copy, nothing may be reported for the send, and the new connection's file is the host's own:
// it must be sent and stay where it is. The file to send is held open by the test (HeldFile), so
// the close lands during the staging every time.
TEST_F(ConnectionReuse, ASendCallThatRacesThePeersCloseLeavesNothingBehind)
{
    TransferApp app(TransferLibrary::get(), 4000, 2000);
    ASSERT_EQ(app.registration(), 0);
    HeldFile big;
    ASSERT_TRUE(big.ok());
    const std::wstring own = dir_.file(L"own.bin");
    ASSERT_TRUE(qortest::writeFile(own, std::string(5000, 'x')));

    qortest::TcpPeer peer;
    ConnectSettings converting;
    converting.port = peer.port();
    converting.textConversion = 1;
    converting.lineEnd = L"<13><10>";
    const int n = app.connect(converting);
    ASSERT_GE(n, 1);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));

    std::atomic<int> result{1};
    std::thread caller([&] { result = app.lib().sendW(static_cast<unsigned>(n), big.name().c_str(), 0, L"", 0); });
    // The close lands while the call stages: it has read the first lines and waits for more.
    ASSERT_TRUE(big.write(textLines(1000)));
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return stagedCopies() > 0; }, 20000));
    peer.close();
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, n));
    EXPECT_EQ(result, 1) << "the call ended before its file did";

    qortest::TcpPeer second;
    ConnectSettings plain;
    plain.port = second.port();
    const int m = app.connect(plain);
    ASSERT_GE(m, 1);
    EXPECT_NE(m, n) << "the number of a connection whose send call still ran was handed out";
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, m));
    ASSERT_EQ(app.lib().sendW(static_cast<unsigned>(m), own.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(big.write(textLines(1000)));
    big.end();
    caller.join();
    ASSERT_TRUE(app.waitForSendDone(m));

    EXPECT_EQ(result, -1) << "the call whose connection went away reported success";
    EXPECT_EQ(stagedCopies(), 0u) << "a staged copy stayed behind";
    EXPECT_TRUE(qortest::fileExists(own)) << "the host's own file was deleted";
    const std::string expected = frameHeader(5000, 0) + std::string(5000, 'x');
    ASSERT_TRUE(second.waitForBytes(expected.size()));
    EXPECT_EQ(second.received(), expected);
    app.host().pump();
    for (uint16_t code : codesOf(app, m))
        EXPECT_NE(code, QOR_NOTIFY_FILE_OPEN_FAILED) << "the new connection got a notification of a send not its own";
    for (uint16_t code : codesOf(app, n))
        EXPECT_TRUE(code != QOR_NOTIFY_SEND_BEGIN && code != QOR_NOTIFY_SEND_FAILED && code != QOR_NOTIFY_FILE_OPEN_FAILED)
            << "notification " << code << " for a send call that returned -1";
    EXPECT_EQ(app.lib().close(static_cast<unsigned>(m)), 0);
}

// One connection receives a large text file that is converted on receipt, and its peer closes
// right after sending it; meanwhile another connection's peer sends an instruction. The close and
// the conversion run beside the other connection: its file is delivered before the conversion
// ends.
TEST_F(ConnectionReuse, AClosingConvertingConnectionDoesNotHoldUpAnother)
{
    TransferApp app(TransferLibrary::get(), 8000, 4000);
    ASSERT_EQ(app.registration(), 0);
    qortest::TcpPeer converted;
    qortest::TcpPeer other;
    ConnectSettings x;
    x.port = converted.port();
    x.receiveDir = dir_.path();
    x.textConversion = 1;
    x.lineEnd = L"<13><10>";
    const int nx = app.connect(x);
    ASSERT_GE(nx, 1);
    ConnectSettings y;
    y.port = other.port();
    y.receiveDir = dir_.path();
    const int ny = app.connect(y);
    ASSERT_GE(ny, 1);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, nx));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, ny));
    ASSERT_TRUE(converted.waitForConnections(1));
    ASSERT_TRUE(other.waitForConnections(1));

    const std::string text = textLines(1500000); // about 60 MB: its conversion takes seconds
    ASSERT_TRUE(converted.send(frameHeader(text.size(), 0) + escape(text)));
    converted.close();
    // The whole frame is in; the worker converts it now, and the peer's close is on its way.
    ASSERT_TRUE(app.host().pumpUntil(
        [&] { return app.lib().receivedBytes(static_cast<unsigned>(nx)) == text.size(); }, 60000));

    const std::string small = "a small file beside the conversion\n";
    ASSERT_TRUE(other.send(frameHeader(small.size(), 0) + escape(small)));
    Notification first;
    ASSERT_TRUE(app.host().pumpUntil(
        [&] {
            for (const Notification &n : app.host().received())
                if (n.code == QOR_NOTIFY_RECEIVE_DONE || n.code == QOR_NOTIFY_RECEIVE_FAILED) {
                    first = n;
                    return true;
                }
            return false;
        },
        60000));
    EXPECT_EQ(first.connection, ny) << "the other connection's file waited for the conversion";
    EXPECT_EQ(first.code, QOR_NOTIFY_RECEIVE_DONE);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_RECEIVE_DONE, nullptr, 60000, nx)) << "the converted file was not delivered";
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, nx));
    EXPECT_EQ(app.lib().close(static_cast<unsigned>(ny)), 0);
}

} // namespace
