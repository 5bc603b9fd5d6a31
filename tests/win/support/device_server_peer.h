// A networked COM server for the tests, on 127.0.0.1: what the library expects of the device on
// its three ports, and a record of everything the library did there.
//
//   data port     bare bytes of the serial line: a TcpPeer (recorded per connection, sendable)
//   control port  the 30-byte settings and status block: every byte "0" received is a request
//                 and is answered with the block; the first answer on a connection is followed by
//                 the library's 30-byte block write (the settings exchange), later bytes are
//                 requests again (status queries)
//   reset port    control port minus 10: a connection there is a reset; no byte is exchanged
//
// The control port is picked so that the port 10 below it is free as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win/support/tcp_peer.h"

namespace qortest {

using ComServerBlock = std::array<uint8_t, 30>;

class DeviceServerPeer {
public:
    enum class ControlAnswer {
        Block,   // the whole block in one send
        Silent,  // never answer (the request is still recorded)
        Split,   // 29 bytes, then after the pause (or releaseLastByte()) the 30th
        Slow,    // the whole block, after the pause
        Reset,   // no answer: the control connection is reset
        Garbage, // kGarbageSize bytes 0xFF in one send: a block with every bit set, and more
    };
    static constexpr size_t kGarbageSize = 45;

    struct Options {
        // false: a device that never confirms a close: its control and data connections stay
        // open after the library has shut down its sending direction (until the peer's end).
        bool confirmCloses = true;
    };

    DeviceServerPeer();
    explicit DeviceServerPeer(Options options);
    ~DeviceServerPeer();
    DeviceServerPeer(const DeviceServerPeer &) = delete;
    DeviceServerPeer &operator=(const DeviceServerPeer &) = delete;

    bool ok() const { return controlPort_ != 0 && data_.ok(); }
    uint16_t dataPort() const { return data_.port(); }
    uint16_t controlPort() const { return controlPort_; }
    uint16_t resetPort() const { return static_cast<uint16_t>(controlPort_ - 10); }

    // ---- control port ----
    // The block every request is answered with. By default: status and drain words 0 (no error,
    // drained), every other byte 0xA0 plus its offset, so that bits passed through are visible.
    void setBlock(const ComServerBlock &block);
    ComServerBlock block() const;
    static ComServerBlock defaultBlock();
    // One-shot answers for the next requests, in order, before the standing block again (for
    // example a drain word that is non-zero twice and then 0).
    void queueAnswer(const ComServerBlock &block);
    // How later requests are answered; pauseMs applies to Split (INFINITE: until
    // releaseLastByte() or the peer's destruction) and to Slow.
    void setControlAnswer(ControlAnswer answer, DWORD pauseMs = INFINITE);
    // Sends the 30th byte of every Split answer that waits now.
    void releaseLastByte();

    size_t controlConnections() const;
    bool waitForControlConnections(size_t count, DWORD timeoutMs = kPeerWaitMs) const;
    // Requests (bytes "0" outside a block write) received so far, over all connections.
    size_t controlRequests() const;
    bool waitForControlRequests(size_t count, DWORD timeoutMs = kPeerWaitMs) const;
    // Blocks the library wrote back, in order, over all connections.
    std::vector<ComServerBlock> writtenBlocks() const;
    bool waitForWrittenBlocks(size_t count, DWORD timeoutMs = kPeerWaitMs) const;
    // Every byte received on control connections, in order: "" means the library sent nothing.
    std::string controlBytes() const;
    // Control connections whose library side ended: it shut down its sending direction or closed
    // (a read returned 0), or the connection failed. The peer closes its end at once, so a library
    // that reads its control socket empty sees the end.
    size_t controlEnds() const;
    bool waitForControlEnds(size_t count, DWORD timeoutMs = kPeerWaitMs) const;

    // ---- reset port ----
    size_t resets() const;
    bool waitForResets(size_t count, DWORD timeoutMs = kPeerWaitMs) const;

    // ---- data port (connections numbered in accept order; "latest" is the last accepted) ----
    TcpPeer &data() { return data_; }
    size_t dataConnections() const { return data_.connections(); }
    bool waitForDataConnections(size_t count, DWORD timeoutMs = kPeerWaitMs) const
    {
        return data_.waitForConnections(count, timeoutMs);
    }
    // Data connections that ended (the library closed, the connection failed or was aborted here).
    size_t dataEnds() const { return data_.endedCount(); }
    bool waitForDataEnds(size_t count, DWORD timeoutMs = kPeerWaitMs) const
    {
        return data_.waitForEndedCount(count, timeoutMs);
    }
    std::string dataReceived(size_t connection) const { return data_.received(connection); }
    bool waitForDataBytes(size_t count, size_t connection, DWORD timeoutMs = kPeerWaitMs) const
    {
        return data_.waitForBytes(count, connection, timeoutMs);
    }
    bool sendData(const std::string &bytes);
    void closeData(); // graceful, latest connection
    void abortData(); // abortive, latest connection
    // Refuse: the data port stops listening, so connects to it are refused.
    void refuseData() { data_.stopListening(); }
    bool listenDataAgain() { return data_.listenAgain(); }
    // false: accept, but never read nor answer (the library's sends back up).
    void setDataReading(bool reading) { data_.setReading(reading); }

private:
    struct ControlConnection {
        bool answered = false;     // a request on this connection was answered
        bool blockFollows = false; // the next 30 bytes are the settings exchange's write
        std::string pendingBlock;
        std::unique_ptr<SocketStream> stream;
    };
    void adoptControl(SOCKET s);
    void onControlData(ControlConnection *connection, SocketStream &stream, const char *data, size_t size);
    template <class Predicate> bool waitUntil(DWORD timeoutMs, Predicate done) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }

    WinsockUse winsock_;
    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    ComServerBlock block_;
    std::vector<ComServerBlock> queued_;
    ControlAnswer answer_ = ControlAnswer::Block;
    DWORD pauseMs_ = INFINITE;
    size_t releases_ = 0;
    size_t controlRequests_ = 0;
    std::vector<ComServerBlock> written_;
    std::string controlBytes_;
    size_t controlEnds_ = 0;
    size_t resets_ = 0;
    std::vector<std::unique_ptr<ControlConnection>> control_;
    uint16_t controlPort_ = 0;

    TcpPeer data_;
    SocketListener controlListener_;
    SocketListener resetListener_;
};

} // namespace qortest
