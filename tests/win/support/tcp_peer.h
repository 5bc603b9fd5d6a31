// Plain TCP peers for the tests, on 127.0.0.1, with their own threads and their own Winsock (2.2).
//
// Every socket is closed only by the thread that reads it (or after that thread has ended), so a
// socket number can never be closed twice or reused under a pending call: other threads ask the
// reader through events. Waiting helpers take a time-out and wake on the change itself, so a test
// never sleeps and hopes.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qortest {

// How long the waiting helpers wait by default: long enough for a slow Wine, short enough that a
// broken test fails instead of hanging.
constexpr DWORD kPeerWaitMs = 20000;

// Keeps Winsock 2.2 started while it lives (the library under test keeps its own start).
class WinsockUse {
public:
    WinsockUse();
    ~WinsockUse();
    WinsockUse(const WinsockUse &) = delete;
    WinsockUse &operator=(const WinsockUse &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A port on 127.0.0.1 that was free a moment ago (bound and closed again), from a range that the
// system never hands out by itself. For the library's own listener, where port 0 means "no
// port". 0 if none could be bound.
uint16_t findFreePort();

// Sends all `size` bytes on a blocking socket (in pieces of at most 64 KiB); false at the first
// failed or empty send.
bool sendAll(SOCKET s, const void *data, size_t size);
inline bool sendAll(SOCKET s, const std::string &bytes) { return sendAll(s, bytes.data(), bytes.size()); }

// A socket bound to 127.0.0.1:`port` (0: the system picks), or INVALID_SOCKET.
SOCKET bindLoopback(uint16_t port, bool reuseAddress = false);
// The local port of a bound socket, 0 if it has none.
uint16_t localPort(SOCKET s);

// A listening socket with an accept thread that hands every accepted socket (blocking, owned by
// the receiver) to `onAccept`, in accept order. Closing the listening socket makes further
// connects to the port fail as refused.
class SocketListener {
public:
    using OnAccept = std::function<void(SOCKET)>;
    SocketListener() = default;
    ~SocketListener() { stop(); }
    SocketListener(const SocketListener &) = delete;
    SocketListener &operator=(const SocketListener &) = delete;

    // Takes a bound socket (closed here on failure).
    bool start(SOCKET bound, OnAccept onAccept);
    bool startOnPort(uint16_t port, OnAccept onAccept, bool reuseAddress = false);
    // Ends the accept thread and closes the listening socket; returns once both are done.
    void stop();
    bool listening() const { return socket_ != INVALID_SOCKET; }
    uint16_t port() const { return port_; }

private:
    void run();
    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    HANDLE stop_ = nullptr;
    HANDLE acceptEvent_ = nullptr;
    OnAccept onAccept_;
    std::thread thread_;
};

// One connected socket with a reader thread. The reader hands every received piece to `onData`
// (on the reader thread, which may answer with send()) and reports the end of reading once to
// `onEnd`: byOtherSide true when the other side closed its sending direction (a read returned 0),
// false when reading failed or the connection was aborted here. Not reported when the stream is
// destroyed.
class SocketStream {
public:
    struct Handlers {
        std::function<void(SocketStream &, const char *, size_t)> onData;
        std::function<void(SocketStream &, bool byOtherSide)> onEnd;
    };
    // closeWhenOtherSideCloses: close this end as soon as the other side has closed its sending
    // direction (what an ordinary server does); false keeps it open until abort() or destruction,
    // for a peer that never confirms a close. reading false: accept data into nothing, never read
    // (the other side's sends back up), until setReading(true).
    SocketStream(SOCKET s, Handlers handlers, bool closeWhenOtherSideCloses = true, bool reading = true);
    ~SocketStream(); // ends the reader and closes the socket gracefully
    SocketStream(const SocketStream &) = delete;
    SocketStream &operator=(const SocketStream &) = delete;

    // Sends all bytes (blocking); false once the socket is closed or on an error.
    bool send(const void *data, size_t size);
    bool send(const std::string &bytes) { return send(bytes.data(), bytes.size()); }
    // Graceful close, first half: no more sending; reading goes on until the other side closes.
    void shutdownSending();
    // Abortive close (linger 0, the other side sees a reset where the system sends one). Returns
    // once the socket is closed; not from a handler, since it waits for the reader thread.
    void abort();
    // The same abortive close without waiting for it: for a handler, on the reader thread, which
    // closes the socket once the handler has returned.
    void requestAbort();
    void setReading(bool reading);
    bool open() const;

private:
    void run();
    void closeLocked(bool abortive);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    SOCKET socket_;
    Handlers handlers_;
    bool closeWhenOtherSideCloses_;
    bool reading_;
    bool abortRequested_ = false;
    bool readerDone_ = false;
    HANDLE stop_ = nullptr;
    HANDLE request_ = nullptr;
    std::thread thread_;
};

// A raw TCP peer: listens on 127.0.0.1 (port chosen by the system), accepts any number of
// connections and records what each one receives. Connections are numbered from 0 in the order
// they were accepted (or opened with connect()).
class TcpPeer {
public:
    struct Options {
        bool closeWhenOtherSideCloses = true; // false: never confirm the other side's close
        bool reading = true;                  // false: accept, but never read (see setReading)
    };
    TcpPeer();
    explicit TcpPeer(Options options);
    ~TcpPeer();
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    // Opens a connection to 127.0.0.1:`port` (blocking) and records it like an accepted one;
    // returns its number, or -1 if the connect failed.
    int connect(uint16_t port);

    size_t connections() const;
    bool waitForConnections(size_t count, DWORD timeoutMs = kPeerWaitMs) const;
    // Everything received on a connection so far ("" for a number that does not exist).
    std::string received(size_t connection = 0) const;
    bool waitForBytes(size_t count, size_t connection = 0, DWORD timeoutMs = kPeerWaitMs) const;
    // Reading of the connection ended: the other side closed, the connection failed or was
    // aborted here.
    bool ended(size_t connection = 0) const;
    bool closedByOtherSide(size_t connection = 0) const;
    bool waitForEnd(size_t connection = 0, DWORD timeoutMs = kPeerWaitMs) const;
    size_t endedCount() const;
    bool waitForEndedCount(size_t count, DWORD timeoutMs = kPeerWaitMs) const;

    bool send(const std::string &bytes, size_t connection = 0);
    // Graceful: no more sending; the connection closes once the other side closes too.
    void close(size_t connection = 0);
    void abort(size_t connection = 0);
    // For every connection, present and future.
    void setReading(bool reading);
    // Further connects to port() are refused.
    void stopListening();
    // Listens on the same port again after stopListening(); false if it cannot be bound.
    bool listenAgain();

private:
    struct Connection {
        std::string bytes;
        bool ended = false;
        bool byOtherSide = false;
        std::unique_ptr<SocketStream> stream;
    };
    size_t adopt(SOCKET s); // returns the connection's number
    SocketStream *stream(size_t connection) const;
    template <class Predicate> bool waitUntil(DWORD timeoutMs, Predicate done) const;

    WinsockUse winsock_;
    Options options_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
    size_t endedCount_ = 0;
    SocketListener listener_;
};

template <class Predicate> bool TcpPeer::waitUntil(DWORD timeoutMs, Predicate done) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

} // namespace qortest
