// The test peers themselves, driven by plain blocking Winsock clients: what a peer records and
// answers is what the library's tests rely on, so it is checked here on its own first.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include "win/support/device_server_peer.h"
#include "win/support/tcp_peer.h"

using namespace qortest;

namespace {

// Winsock for the clients of this program.
const WinsockUse clientWinsock;

// A client socket connected to 127.0.0.1:`port`, or INVALID_SOCKET with the error in `error`.
// Reads time out, so a peer that fails to answer fails the test instead of hanging it.
SOCKET connectTo(uint16_t port, int *error = nullptr)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The error code is read before closesocket, which may itself set a new last error for the
        // thread.
        if (error != nullptr)
            *error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Winsock takes this option as a DWORD of milliseconds. When it runs out, recv returns
    // SOCKET_ERROR, so recvBytes comes back short and recvOnce returns a negative value instead of
    // blocking.
    DWORD timeout = kPeerWaitMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    return s;
}

using qortest::sendAll;

// Reads until `count` bytes arrived or the stream ended.
std::string recvBytes(SOCKET s, size_t count)
{
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
        // Never asks for more than is still missing, so bytes beyond `count` stay in the socket
        // for the next read. With a count of 5000 the first read asks for at most 4096; if it is
        // filled, the next asks for 904.
        const size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
        const int n = recv(s, buffer, static_cast<int>(want), 0);
        // An end, an error and a time-out all stop the loop here. The caller sees them only as a
        // string shorter than `count`, which the comparisons in the tests then report.
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// One read: what it returned (0 = the other side closed, negative = error).
int recvOnce(SOCKET s, std::string *got = nullptr, int size = 64)
{
    std::string buffer(static_cast<size_t>(size), '\0');
    const int n = recv(s, &buffer[0], size, 0);
    // After an end or an error `got` becomes empty rather than keeping what an earlier read left
    // in it, so a test can reuse the same string and check that no byte came.
    if (got != nullptr)
        got->assign(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// Built from the whole range, so zero bytes inside a block are kept and the result is as long as
// the block, 30 bytes.
std::string asString(const ComServerBlock &b) { return std::string(b.begin(), b.end()); }

// A block that is easy to recognise in a stream: blockOf(0x11, 0x22) is 0x11 followed by 29 times
// 0x22. The differing first byte shows where a block begins, so an answer that is shifted or cut
// does not compare equal.
ComServerBlock blockOf(uint8_t first, uint8_t rest)
{
    ComServerBlock b;
    b.fill(rest);
    b[0] = first;
    return b;
}

// ---- TcpPeer ----

TEST(TcpPeer, RecordsEachConnectionAndAnswersIt)
{
    TcpPeer peer;
    ASSERT_TRUE(peer.ok());
    const SOCKET a = connectTo(peer.port());
    ASSERT_NE(a, INVALID_SOCKET);
    // Connections are numbered in the order the peer accepts them. Waiting for the first before
    // opening the second makes `a` number 0 and `b` number 1 for the rest of the test.
    ASSERT_TRUE(peer.waitForConnections(1));
    const SOCKET b = connectTo(peer.port());
    ASSERT_NE(b, INVALID_SOCKET);
    ASSERT_TRUE(peer.waitForConnections(2));

    // The two parts for `a` are sent around the one for `b`, so the test shows that streams are
    // kept apart and that one stream's parts are joined: 6 + 5 = 11 bytes on connection 0, 5 on
    // connection 1.
    ASSERT_TRUE(sendAll(a, "hello "));
    ASSERT_TRUE(sendAll(b, "other"));
    ASSERT_TRUE(sendAll(a, "world"));
    ASSERT_TRUE(peer.waitForBytes(11, 0));
    ASSERT_TRUE(peer.waitForBytes(5, 1));
    EXPECT_EQ(peer.received(0), "hello world");
    EXPECT_EQ(peer.received(1), "other");
    // There is no connection 2. Asking for its bytes gives an empty string, and sending to it
    // further down returns false.
    EXPECT_EQ(peer.received(2), "");

    ASSERT_TRUE(peer.send("to b", 1));
    // The length is given because the text holds a zero byte; built from the literal alone, the
    // string would end after "to a".
    ASSERT_TRUE(peer.send(std::string("to a\0!", 6), 0));
    EXPECT_EQ(recvBytes(b, 4), "to b");
    EXPECT_EQ(recvBytes(a, 6), std::string("to a\0!", 6));
    EXPECT_FALSE(peer.send("x", 2));
    EXPECT_FALSE(peer.ended(0));
    closesocket(a);
    closesocket(b);
}

TEST(TcpPeer, LargeTransfersArriveWhole)
{
    TcpPeer peer;
    const SOCKET s = connectTo(peer.port());
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(peer.waitForConnections(1));
    std::string data(1 << 20, '\0');
    // A pattern that keeps changing (0, 16, 32, 49, ...) and repeats only every 2048 bytes, so
    // pieces that arrive shifted or out of order are likely to show in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) >> 3);

    // The client's send can block once the socket buffers are full, so it runs beside the wait.
    // The join comes before `s` is used again for the way back.
    std::thread sender([&] { sendAll(s, data); });
    ASSERT_TRUE(peer.waitForBytes(data.size(), 0));
    sender.join();
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both megabyte strings on a
    // failure.
    EXPECT_TRUE(peer.received(0) == data);

    std::string back;
    // The client must read while the peer sends: a megabyte may not fit into the socket buffers,
    // and a send that nobody reads from could stall. `back` is looked at only after the join, when
    // the reader no longer writes to it.
    std::thread reader([&] { back = recvBytes(s, data.size()); });
    EXPECT_TRUE(peer.send(data, 0));
    reader.join();
    EXPECT_TRUE(back == data);
    closesocket(s);
}

TEST(TcpPeer, ClosesGracefullyInBothDirections)
{
    TcpPeer peer;
    // Closed here: the client reads the end, and closing it too ends the peer's reading.
    const SOCKET a = connectTo(peer.port());
    ASSERT_TRUE(peer.waitForConnections(1));
    ASSERT_TRUE(peer.send("last", 0));
    peer.close(0);
    EXPECT_EQ(recvBytes(a, 4), "last");
    // Exactly 0 is asked for here: an orderly end after the last byte, where a reset would give a
    // negative value.
    EXPECT_EQ(recvOnce(a), 0);
    // An end is recorded for what the peer reads, not for what it closes. The client has not
    // closed yet, so connection 0 does not count as ended until the closesocket below.
    EXPECT_FALSE(peer.ended(0));
    closesocket(a);
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_TRUE(peer.closedByOtherSide(0));

    // Closed by the client: the peer records the bytes before the end and closes its side.
    const SOCKET b = connectTo(peer.port());
    ASSERT_TRUE(peer.waitForConnections(2));
    ASSERT_TRUE(sendAll(b, "bye"));
    // Only the sending half is closed, so `b` can still read and see the peer close its side in
    // return.
    shutdown(b, SD_SEND);
    ASSERT_TRUE(peer.waitForEnd(1));
    EXPECT_TRUE(peer.closedByOtherSide(1));
    EXPECT_EQ(peer.received(1), "bye");
    EXPECT_EQ(recvOnce(b), 0);
    EXPECT_EQ(peer.endedCount(), 2u);
    EXPECT_FALSE(peer.send("x", 1));
    closesocket(b);
}

TEST(TcpPeer, CanHoldTheConnectionOpenAfterTheOtherSideClosed)
{
    TcpPeer::Options options;
    // With this off, the peer still records the client's end but leaves its own side open, unlike
    // in the test above.
    options.closeWhenOtherSideCloses = false;
    TcpPeer peer(options);
    const SOCKET s = connectTo(peer.port());
    ASSERT_TRUE(peer.waitForConnections(1));
    shutdown(s, SD_SEND);
    ASSERT_TRUE(peer.waitForEnd(0));
    // Still open: it can send, and only the abort ends it.
    ASSERT_TRUE(peer.send("still here", 0));
    EXPECT_EQ(recvBytes(s, 10), "still here");
    peer.abort(0);
    // Zero and a negative value both pass, since an abort may reach the client as an end or as a
    // reset.
    EXPECT_LE(recvOnce(s), 0);
    closesocket(s);
}

TEST(TcpPeer, AbortEndsAConnectionItIsReading)
{
    TcpPeer peer;
    const SOCKET s = connectTo(peer.port());
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.abort(0);
    // Checked without a wait: abort must have recorded the end by the time it returns. The next
    // check shows that an end made here is not put down to the client.
    EXPECT_TRUE(peer.ended(0));
    EXPECT_FALSE(peer.closedByOtherSide(0));
    EXPECT_LE(recvOnce(s), 0); // a reset on Windows, an end under Wine
    EXPECT_FALSE(peer.send("x", 0));
    closesocket(s);
}

TEST(TcpPeer, RefusesAfterStopListeningAndListensAgainOnTheSamePort)
{
    TcpPeer peer;
    const uint16_t port = peer.port();
    const SOCKET first = connectTo(port);
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.stopListening();
    int error = 0;
    // The error is passed out through `error` because the closesocket inside connectTo could
    // otherwise have replaced it.
    EXPECT_EQ(connectTo(port, &error), INVALID_SOCKET);
    EXPECT_EQ(error, WSAECONNREFUSED);
    // The connection accepted before goes on.
    ASSERT_TRUE(sendAll(first, "on"));
    ASSERT_TRUE(peer.waitForBytes(2, 0));

    ASSERT_TRUE(peer.listenAgain());
    EXPECT_EQ(peer.port(), port);
    const SOCKET second = connectTo(port);
    ASSERT_NE(second, INVALID_SOCKET);
    // The numbering goes on across the pause in listening: the connection from before is still
    // number 0, and the new one brings the total to 2.
    ASSERT_TRUE(peer.waitForConnections(2));
    closesocket(first);
    closesocket(second);
}

TEST(TcpPeer, ReadsNothingWhileReadingIsOff)
{
    TcpPeer::Options options;
    options.reading = false;
    TcpPeer peer(options);
    const SOCKET s = connectTo(peer.port());
    ASSERT_TRUE(peer.waitForConnections(1));
    ASSERT_TRUE(sendAll(s, "held"));
    // The end is queued behind "held" in the stream. Once reading is switched on, waiting for the
    // end is therefore enough to know that all the bytes were recorded too.
    shutdown(s, SD_SEND);
    // Whatever has arrived, nothing was read: no bytes and no end.
    EXPECT_EQ(peer.received(0), "");
    EXPECT_FALSE(peer.ended(0));
    peer.setReading(true);
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_EQ(peer.received(0), "held");
    closesocket(s);
}

TEST(TcpPeer, ConnectsOutAndRecordsLikeAnAcceptedConnection)
{
    TcpPeer server, client;
    // connect returns the number of the new connection, here 0, or -1 when it fails.
    EXPECT_EQ(client.connect(server.port()), 0);
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(client.send("ping", 0));
    ASSERT_TRUE(server.waitForBytes(4, 0));
    ASSERT_TRUE(server.send("pong", 0));
    ASSERT_TRUE(client.waitForBytes(4, 0));
    EXPECT_EQ(client.received(0), "pong");
    // The listener's own connections and the outbound one share the numbering.
    EXPECT_EQ(client.connections(), 1u);

    const uint16_t unused = findFreePort();
    ASSERT_NE(unused, 0);
    // Nothing listens on the port just found, so the attempt fails. A failed attempt takes no
    // number, and the count stays at 1.
    EXPECT_EQ(client.connect(unused), -1);
    EXPECT_EQ(client.connections(), 1u);
}

TEST(TcpPeer, FindFreePortGivesABindablePort)
{
    const uint16_t port = findFreePort();
    ASSERT_NE(port, 0);
    const SOCKET s = bindLoopback(port);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(localPort(s), port);
    closesocket(s);
}

TEST(TcpPeer, DestructionClosesOpenConnections)
{
    // Held by pointer so that the peer can be destroyed in the middle of the test, while the
    // client's socket is still open to see what that does.
    auto peer = std::make_unique<TcpPeer>();
    const SOCKET s = connectTo(peer->port());
    ASSERT_TRUE(peer->waitForConnections(1));
    peer.reset();
    EXPECT_EQ(recvOnce(s), 0);
    closesocket(s);
}

// ---- DeviceServerPeer ----

TEST(DeviceServerPeer, ResetPortIsTenBelowTheControlPort)
{
    DeviceServerPeer device;
    ASSERT_TRUE(device.ok());
    EXPECT_EQ(device.resetPort() + 10, device.controlPort());
    EXPECT_NE(device.dataPort(), device.controlPort());
    EXPECT_NE(device.dataPort(), device.resetPort());
    EXPECT_NE(device.resetPort(), 0);
}

TEST(DeviceServerPeer, AnswersRequestsAndRecordsTheSettingsWrite)
{
    DeviceServerPeer device;
    const SOCKET s = connectTo(device.controlPort());
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(device.waitForControlConnections(1));

    ASSERT_TRUE(sendAll(s, "0"));
    EXPECT_EQ(recvBytes(s, 30), asString(DeviceServerPeer::defaultBlock()));
    // The write starts with "0" and holds more of them: after the first answer it is a block.
    const ComServerBlock written = blockOf('0', '0');
    ASSERT_TRUE(sendAll(s, asString(written)));
    ASSERT_TRUE(device.waitForWrittenBlocks(1));
    EXPECT_EQ(device.writtenBlocks()[0], written);
    // The 30 bytes just written are all "0", yet none of them is counted as a request; only the
    // one before the write is.
    EXPECT_EQ(device.controlRequests(), 1u);

    // Later bytes are status queries again, answered with the block as it stands now.
    const ComServerBlock status = blockOf(0x11, 0x22);
    device.setBlock(status);
    ASSERT_TRUE(sendAll(s, "00"));
    // Two requests in one send get two whole answers, 2 * 30 = 60 bytes, and bring the count from
    // 1 to 3.
    EXPECT_EQ(recvBytes(s, 60), asString(status) + asString(status));
    EXPECT_EQ(device.controlRequests(), 3u);
    EXPECT_EQ(device.writtenBlocks().size(), 1u);
    // The raw record holds everything in the order it came, requests and write alike: 1 + 30 + 2 =
    // 33 bytes.
    EXPECT_EQ(device.controlBytes(), "0" + asString(written) + "00");
    closesocket(s);
}

TEST(DeviceServerPeer, QueuedAnswersComeFirstAndEachConnectionWritesAgain)
{
    DeviceServerPeer device;
    const ComServerBlock a = blockOf(1, 0xAA), b = blockOf(2, 0xBB), w1 = blockOf(3, 3), w2 = blockOf(4, 4);
    // The queue belongs to the device, not to a connection: each request takes the next block. The
    // first connection gets `a`, the second `b`, and once the queue is empty the default block is
    // sent again.
    device.queueAnswer(a);
    device.queueAnswer(b);

    const SOCKET first = connectTo(device.controlPort());
    ASSERT_TRUE(sendAll(first, "0"));
    EXPECT_EQ(recvBytes(first, 30), asString(a));
    ASSERT_TRUE(sendAll(first, asString(w1)));
    ASSERT_TRUE(device.waitForWrittenBlocks(1));

    // A reconnect: its first request is answered and followed by a write again.
    const SOCKET second = connectTo(device.controlPort());
    ASSERT_TRUE(sendAll(second, "0"));
    EXPECT_EQ(recvBytes(second, 30), asString(b));
    ASSERT_TRUE(sendAll(second, asString(w2)));
    ASSERT_TRUE(device.waitForWrittenBlocks(2));
    ASSERT_TRUE(sendAll(second, "0"));
    EXPECT_EQ(recvBytes(second, 30), asString(DeviceServerPeer::defaultBlock()));

    const auto written = device.writtenBlocks();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], w1);
    EXPECT_EQ(written[1], w2);
    EXPECT_EQ(device.controlConnections(), 2u);
    closesocket(first);
    closesocket(second);
}

TEST(DeviceServerPeer, SilentDeviceNeverAnswers)
{
    auto device = std::make_unique<DeviceServerPeer>();
    device->setControlAnswer(DeviceServerPeer::ControlAnswer::Silent);
    const SOCKET s = connectTo(device->controlPort());
    ASSERT_TRUE(sendAll(s, "0"));
    // The request is counted though it is not answered. Without this wait the device could be
    // destroyed before it had read the request, and the missing answer would prove nothing.
    ASSERT_TRUE(device->waitForControlRequests(1));
    // Destroying it ends the connection; not a byte came before the end.
    device.reset();
    std::string got;
    EXPECT_EQ(recvOnce(s, &got), 0);
    EXPECT_EQ(got, "");
    closesocket(s);
}

TEST(DeviceServerPeer, SplitAnswerHoldsTheThirtiethByte)
{
    DeviceServerPeer device;
    const ComServerBlock block = blockOf(0x5A, 0x33);
    device.setBlock(block);
    device.setControlAnswer(DeviceServerPeer::ControlAnswer::Split);
    const SOCKET s = connectTo(device.controlPort());
    ASSERT_TRUE(sendAll(s, "0"));
    std::string got;
    // The read has room for 30 bytes and returns with 29, so the last byte really is held back. No
    // pause was set, so it stays held until releaseLastByte.
    EXPECT_EQ(recvOnce(s, &got, 30), 29);
    EXPECT_EQ(got, asString(block).substr(0, 29));
    device.releaseLastByte();
    EXPECT_EQ(recvOnce(s, &got, 30), 1);
    EXPECT_EQ(got, asString(block).substr(29));

    // With a pause the last byte follows by itself.
    device.setControlAnswer(DeviceServerPeer::ControlAnswer::Split, 50);
    // Without this write the next "0" would be taken as the first byte of the settings block and
    // get no answer.
    ASSERT_TRUE(sendAll(s, asString(block))); // the settings write after the first answer
    ASSERT_TRUE(sendAll(s, "0"));
    EXPECT_EQ(recvBytes(s, 30), asString(block));
    closesocket(s);
}

TEST(DeviceServerPeer, DestructionFreesAHeldAnswer)
{
    auto device = std::make_unique<DeviceServerPeer>();
    device->setControlAnswer(DeviceServerPeer::ControlAnswer::Split);
    const SOCKET s = connectTo(device->controlPort());
    ASSERT_TRUE(sendAll(s, "0"));
    // All 29 bytes are read first, so that the read after the destruction can only find the end or
    // a last byte that should not have been sent.
    EXPECT_EQ(recvBytes(s, 29).size(), 29u);
    device.reset(); // must not wait for a release that never comes
    EXPECT_EQ(recvOnce(s), 0);
    closesocket(s);
}

TEST(DeviceServerPeer, SlowResetAndGarbageAnswers)
{
    DeviceServerPeer device;
    const ComServerBlock block = blockOf(0x42, 0x24);
    device.setBlock(block);

    device.setControlAnswer(DeviceServerPeer::ControlAnswer::Slow, 400);
    const SOCKET slow = connectTo(device.controlPort());
    // The clock is read before the request goes out, so the time covers the whole pause. The limit
    // of 350 ms for a pause of 400 ms leaves room for the coarse steps of GetTickCount64.
    const ULONGLONG asked = GetTickCount64();
    ASSERT_TRUE(sendAll(slow, "0"));
    EXPECT_EQ(recvBytes(slow, 30), asString(block));
    EXPECT_GE(GetTickCount64() - asked, 350u) << "the whole block, after the pause";
    closesocket(slow);

    device.setControlAnswer(DeviceServerPeer::ControlAnswer::Garbage);
    // Each kind of answer gets a connection of its own, because a second "0" on the same one would
    // count as the start of the settings write.
    const SOCKET garbage = connectTo(device.controlPort());
    ASSERT_TRUE(sendAll(garbage, "0"));
    EXPECT_EQ(recvBytes(garbage, DeviceServerPeer::kGarbageSize), std::string(DeviceServerPeer::kGarbageSize, '\xFF'));
    closesocket(garbage);

    device.setControlAnswer(DeviceServerPeer::ControlAnswer::Reset);
    const SOCKET reset = connectTo(device.controlPort());
    ASSERT_TRUE(sendAll(reset, "0"));
    std::string got;
    EXPECT_LE(recvOnce(reset, &got), 0); // a reset on Windows, an end under Wine
    EXPECT_EQ(got, "");
    EXPECT_TRUE(device.waitForControlEnds(1));
    // One request for each of the three connections: a request counts whether it is answered late,
    // with garbage or with a reset.
    EXPECT_EQ(device.controlRequests(), 3u);
    closesocket(reset);
}

TEST(DeviceServerPeer, ADeviceThatNeverConfirmsKeepsBothConnectionsOpen)
{
    DeviceServerPeer::Options options;
    options.confirmCloses = false;
    DeviceServerPeer device(options);
    const SOCKET control = connectTo(device.controlPort());
    const SOCKET data = connectTo(device.dataPort());
    ASSERT_TRUE(device.waitForControlConnections(1));
    ASSERT_TRUE(device.waitForDataConnections(1));
    shutdown(control, SD_SEND);
    shutdown(data, SD_SEND);
    // The device does notice that the client stopped sending, and records it, even though it does
    // not close its own side in return.
    ASSERT_TRUE(device.waitForControlEnds(1));
    ASSERT_TRUE(device.waitForDataEnds(1));
    // Nothing comes, not even the end: the reads run into their time-out.
    const DWORD shortWait = 300;
    // Replaces the longer time-out set by connectTo, since here running into it is the expected
    // result. WSAETIMEDOUT tells a connection that is open but quiet from one that was closed (0)
    // or reset (another error).
    for (SOCKET s : {control, data}) {
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&shortWait), sizeof shortWait);
        EXPECT_EQ(recvOnce(s), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    }
    closesocket(control);
    closesocket(data);
}

TEST(DeviceServerPeer, ClosesTheControlConnectionWhenTheLibraryStopsSending)
{
    DeviceServerPeer device;
    const SOCKET s = connectTo(device.controlPort());
    ASSERT_TRUE(device.waitForControlConnections(1));
    shutdown(s, SD_SEND);
    ASSERT_TRUE(device.waitForControlEnds(1));
    // Read empty: the end arrives, no byte before it.
    EXPECT_EQ(recvOnce(s), 0);
    EXPECT_EQ(device.controlBytes(), "");
    closesocket(s);
}

TEST(DeviceServerPeer, CountsResetConnectionsWithoutAnyByte)
{
    DeviceServerPeer device;
    // Counts from 1 because waitForResets takes the total so far, not the number of new
    // connections.
    for (size_t i = 1; i <= 2; ++i) {
        const SOCKET s = connectTo(device.resetPort());
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_TRUE(device.waitForResets(i));
        EXPECT_EQ(recvOnce(s), 0);
        closesocket(s);
    }
    EXPECT_EQ(device.resets(), 2u);
    EXPECT_EQ(device.controlConnections(), 0u);
    EXPECT_EQ(device.dataConnections(), 0u);
}

TEST(DeviceServerPeer, DataPortRecordsSendsClosesAndRefuses)
{
    DeviceServerPeer device;
    const SOCKET first = connectTo(device.dataPort());
    ASSERT_TRUE(device.waitForDataConnections(1));
    ASSERT_TRUE(sendAll(first, "line 1\r\n"));
    ASSERT_TRUE(device.waitForDataBytes(8, 0));
    EXPECT_EQ(device.dataReceived(0), "line 1\r\n");
    closesocket(first);
    ASSERT_TRUE(device.waitForDataEnds(1));

    // The latest connection is the one sent to and closed.
    const SOCKET second = connectTo(device.dataPort());
    ASSERT_TRUE(device.waitForDataConnections(2));
    ASSERT_TRUE(device.sendData("from the line"));
    EXPECT_EQ(recvBytes(second, 13), "from the line");
    device.closeData();
    EXPECT_EQ(recvOnce(second), 0);
    closesocket(second);
    // As with TcpPeer, the device's own close is not yet a recorded end; that takes the client's
    // closesocket above. The 2 is the total, including the first connection.
    ASSERT_TRUE(device.waitForDataEnds(2));

    const uint16_t port = device.dataPort();
    device.refuseData();
    int error = 0;
    EXPECT_EQ(connectTo(port, &error), INVALID_SOCKET);
    EXPECT_EQ(error, WSAECONNREFUSED);
    ASSERT_TRUE(device.listenDataAgain());
    const SOCKET third = connectTo(port);
    ASSERT_NE(third, INVALID_SOCKET);
    // The refused attempt is not counted, so this is the third. The wait also makes sure that it
    // is the latest connection when abortData picks the one to end.
    ASSERT_TRUE(device.waitForDataConnections(3));
    device.abortData();
    EXPECT_LE(recvOnce(third), 0);
    closesocket(third);
    EXPECT_EQ(device.controlConnections(), 0u);
}

} // namespace
