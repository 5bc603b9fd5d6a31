/*
 * Gives tests a plain TCP endpoint on the loopback address, so they can play the far end of a
 * connection and check the bytes it carried and how it ended. An accept thread hands incoming
 * sockets to adopt(), which also takes outgoing ones; there a stream with its own reader thread is
 * made, and its handlers fill a record under the peer's mutex. Test threads read those records by
 * index or wait for them to reach a state. The peer's lock may be held while a stream's lock is
 * taken, but handlers run without the stream's lock, so the two cannot deadlock.
 */
#include "win/support/tcp_peer.h"

#include <mutex>
#include <random>

#include <cstring>
#include <utility>

namespace qortest {

WinsockUse::WinsockUse()
{
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

WinsockUse::~WinsockUse()
{
    // WSACleanup undoes one successful WSAStartup, so a failed start must not be paired with it.
    if (ok_)
        WSACleanup();
}

// Returns a bound socket that does not listen yet and that the caller must close, or
// INVALID_SOCKET. Port 0 lets the system choose; localPort() then tells which port it was.
SOCKET bindLoopback(uint16_t port, bool reuseAddress)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    if (reuseAddress) {
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

uint16_t localPort(SOCKET s)
{
    sockaddr_in address = {};
    int size = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    // The port is stored in network byte order: 20000 (0x4E20) would read as 8270 (0x204E) on a
    // little-endian machine without the swap.
    return ntohs(address.sin_port);
}

uint16_t findFreePort()
{
    WinsockUse winsock;
    if (!winsock.ok())
        return 0;
    // Drawn from 20000-32767, below the ranges from which Linux (32768-60999) and Windows
    // (49152-65535) hand out ports for bind(0) and for outgoing connections: a port found here is
    // not taken a moment later by a peer or a connect of another test program or of another test
    // run beside this one. Each process draws its own sequence.
    static std::mt19937 draw(static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u ^ GetTickCount() ^
                             static_cast<unsigned>(std::random_device{}()));
    static std::mutex lock;
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port;
        {
            std::lock_guard<std::mutex> hold(lock);
            // The remainder is 0 to 12767, so the port is 20000 to 32767. The lock covers the draw
            // because the generator is shared by the threads of the process.
            port = static_cast<uint16_t>(20000 + draw() % 12768);
        }
        // Binding is the test for being free. The socket is closed again before returning, so the
        // port is not reserved for the caller; 0 means that 200 draws found none.
        const SOCKET s = bindLoopback(port);
        if (s == INVALID_SOCKET)
            continue;
        closesocket(s);
        return port;
    }
    return 0;
}

// ---- SocketListener ----

bool SocketListener::start(SOCKET bound, OnAccept onAccept)
{
    // Ends an earlier run first, so one listener can be started repeatedly. From here on this
    // object owns `bound` and closes it if the start fails.
    stop();
    if (bound == INVALID_SOCKET)
        return false;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    acceptEvent_ = WSACreateEvent();
    // Event selection makes the listening socket non-blocking; the accept thread waits for either
    // a peer or the stop event, so stopping never has to close a socket under a pending accept.
    if (stop_ == nullptr || acceptEvent_ == WSA_INVALID_EVENT || ::listen(bound, SOMAXCONN) != 0 ||
        WSAEventSelect(bound, acceptEvent_, FD_ACCEPT) != 0) {
        closesocket(bound);
        if (stop_ != nullptr)
            CloseHandle(stop_);
        if (acceptEvent_ != WSA_INVALID_EVENT)
            WSACloseEvent(acceptEvent_);
        // Cleared so that a later stop() does not close the same handles twice.
        stop_ = nullptr;
        acceptEvent_ = nullptr;
        return false;
    }
    socket_ = bound;
    port_ = localPort(bound);
    onAccept_ = std::move(onAccept);
    // The thread starts last because run() reads socket_, the events and onAccept_ without a lock.
    thread_ = std::thread(&SocketListener::run, this);
    return true;
}

bool SocketListener::startOnPort(uint16_t port, OnAccept onAccept, bool reuseAddress)
{
    // The new socket is bound before start() gets to its stop(), so a listener that is still
    // running holds its port at that moment.
    return start(bindLoopback(port, reuseAddress), std::move(onAccept));
}

void SocketListener::stop()
{
    // The thread is joined before the socket and events are closed, since run() still uses them
    // until then. Must not be called from the accept handler, which runs on that thread. A second
    // call finds nothing left to do.
    if (thread_.joinable()) {
        SetEvent(stop_);
        thread_.join();
    }
    if (socket_ != INVALID_SOCKET) {
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    if (stop_ != nullptr)
        CloseHandle(stop_);
    if (acceptEvent_ != nullptr)
        WSACloseEvent(acceptEvent_);
    stop_ = nullptr;
    acceptEvent_ = nullptr;
}

void SocketListener::run()
{
    HANDLE handles[2] = {stop_, acceptEvent_};
    // Every accept re-arms the accept event, so taking all that are queued should lose none; but
    // Wine has been seen to leave the event unset with connections waiting (3 of 255 connects
    // accepted, the rest waiting for good), so the queue is also looked at every 50 ms.
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, 50);
        // Goes on for a signalled accept event and for the 50 ms time-out; the stop event or a
        // failed wait ends the thread. If both events are set, the lower index wins, so stopping
        // comes first.
        if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT)
            break;
        WSANETWORKEVENTS events;
        WSAEnumNetworkEvents(socket_, acceptEvent_, &events);
        for (;;) {
            // The listening socket is non-blocking, so an empty queue makes accept fail at once
            // and ends the inner loop.
            SOCKET s = ::accept(socket_, nullptr, nullptr);
            if (s == INVALID_SOCKET)
                break;
            // An accepted socket inherits the event selection; its reader wants it blocking.
            WSAEventSelect(s, nullptr, 0);
            // Clearing the event selection does not make the socket blocking again, and the mode
            // cannot be changed while a selection is active, hence this second step after the
            // first.
            u_long nonBlocking = 0;
            ioctlsocket(s, FIONBIO, &nonBlocking);
            onAccept_(s);
        }
    }
}

// ---- SocketStream ----

SocketStream::SocketStream(SOCKET s, Handlers handlers, bool closeWhenOtherSideCloses, bool reading)
    : socket_(s), handlers_(std::move(handlers)), closeWhenOtherSideCloses_(closeWhenOtherSideCloses),
      reading_(reading)
{
    // What a test sends goes out as it was sent (a held 30th byte, for one, must not wait for an
    // acknowledgement of the 29 before it).
    BOOL noDelay = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto-reset: it merely wakes the reader, while the request itself lies in reading_ and
    // abortRequested_. Several requests may therefore share one wake-up without being lost.
    request_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Handlers can be called before this constructor returns, so whatever they use must be ready
    // by then.
    thread_ = std::thread(&SocketStream::run, this);
}

SocketStream::~SocketStream()
{
    SetEvent(stop_);
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Still open if the reader was stopped, or if the other side closed and the stream was
        // told to stay open.
        if (socket_ != INVALID_SOCKET)
            closeLocked(false);
    }
    CloseHandle(stop_);
    CloseHandle(request_);
}

// The caller holds mutex_ and has checked that the socket is open. INVALID_SOCKET then marks the
// stream as closed for send(), open() and the others.
void SocketStream::closeLocked(bool abortive)
{
    if (abortive) {
        // Linger switched on with a time of 0: closesocket drops unsent data and resets the
        // connection instead of ending it in the normal way.
        linger off = {1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&off), sizeof off);
    }
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

bool sendAll(SOCKET s, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // At most 65536 bytes a call, which also keeps the length within an int: 150000 bytes are
        // offered as 65536, 65536 and 18928 if each call takes its whole piece. A shorter send
        // just moves on by what was taken.
        const int chunk = size > 0x10000 ? 0x10000 : static_cast<int>(size);
        const int sent = ::send(s, p, chunk, 0);
        if (sent <= 0)
            return false;
        p += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool SocketStream::send(const void *data, size_t size)
{
    // Held for the whole send, so the reader cannot close the socket in the middle and two senders
    // cannot mix their bytes.
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ != INVALID_SOCKET && sendAll(socket_, data, size);
}

void SocketStream::shutdownSending()
{
    // Half a close: the other side sees the end of the data, while the reader goes on receiving
    // what it still sends.
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ != INVALID_SOCKET)
        ::shutdown(socket_, SD_SEND);
}

void SocketStream::abort()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // With the reader finished, nobody else would act on a request, so the socket is closed right
    // here.
    if (readerDone_) {
        if (socket_ != INVALID_SOCKET)
            closeLocked(true);
        return;
    }
    abortRequested_ = true;
    SetEvent(request_);
    // The wait releases mutex_, which the reader needs to see the request and to finish. A handler
    // must use requestAbort() instead: it runs on the reader thread, which would wait for itself
    // here.
    changed_.wait(lock, [this] { return readerDone_; });
}

void SocketStream::requestAbort()
{
    std::lock_guard<std::mutex> lock(mutex_);
    abortRequested_ = true;
    SetEvent(request_);
}

void SocketStream::setReading(bool reading)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // While reading is off, arriving data stays in the socket's buffer; once that is full, the
    // other side's sending stalls.
    reading_ = reading;
    SetEvent(request_);
}

bool SocketStream::open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ != INVALID_SOCKET;
}

// The reader owns the socket's reads: one overlapped receive at a time, so that a stop or a
// request can cancel it from this same thread instead of closing the socket under it.
void SocketStream::run()
{
    enum class End { Stopped, Closed, Failed, Aborted };
    End end = End::Stopped;
    WSAEVENT ioEvent = WSACreateEvent();
    WSAOVERLAPPED overlapped;
    char buffer[4096];
    bool pending = false;

    // Takes the result of the pending receive; false when it ended the stream (set in `end`).
    auto complete = [&](bool wait) {
        // Cleared on every path: success, error or cancellation, the receive is over and its
        // buffer is free again.
        pending = false;
        DWORD bytes = 0, flags = 0;
        if (!WSAGetOverlappedResult(socket_, &overlapped, &bytes, wait ? TRUE : FALSE, &flags)) {
            if (WSAGetLastError() == WSA_OPERATION_ABORTED)
                return true; // cancelled here
            end = End::Failed;
            return false;
        }
        // Success with 0 bytes is how TCP reports that the other side has finished sending.
        if (bytes == 0) {
            end = End::Closed;
            return false;
        }
        if (handlers_.onData)
            handlers_.onData(*this, buffer, bytes);
        return true;
    };

    for (;;) {
        bool reading, abort;
        {
            // Copied under the lock and used outside it, so that handlers and waits never run with
            // mutex_ held.
            std::lock_guard<std::mutex> lock(mutex_);
            reading = reading_;
            abort = abortRequested_;
        }
        if (pending && (abort || !reading)) {
            CancelIo(reinterpret_cast<HANDLE>(socket_));
            // Data may have arrived just before the cancel took effect; complete() then still
            // hands it to onData, so pausing loses no bytes.
            if (!complete(true))
                break;
        }
        if (abort) {
            end = End::Aborted;
            break;
        }
        if (!pending && reading) {
            std::memset(&overlapped, 0, sizeof overlapped);
            overlapped.hEvent = ioEvent;
            WSAResetEvent(ioEvent);
            WSABUF piece = {sizeof buffer, buffer};
            DWORD bytes = 0, flags = 0;
            if (WSARecv(socket_, &piece, 1, &bytes, &flags, &overlapped, nullptr) != 0 &&
                WSAGetLastError() != WSA_IO_PENDING) {
                end = End::Failed;
                break;
            }
            pending = true; // also when it completed at once: the event is set then
        }
        HANDLE handles[3] = {stop_, request_, ioEvent};
        // The receive's event stays set until the next receive resets it. Leaving it out when
        // nothing is pending keeps a paused stream from waking on a receive already dealt with. A
        // wake by request_ simply goes round to read the flags again.
        const DWORD woke = WaitForMultipleObjects(pending ? 3 : 2, handles, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 2) {
            if (!complete(false))
                break;
        } else if (woke != WAIT_OBJECT_0 + 1) {
            break; // stopping
        }
    }
    if (pending) {
        CancelIo(reinterpret_cast<HANDLE>(socket_));
        DWORD bytes = 0, flags = 0;
        // `overlapped` and `buffer` are on this stack, so the cancelled receive must have ended
        // before the function returns.
        WSAGetOverlappedResult(socket_, &overlapped, &bytes, TRUE, &flags);
    }
    WSACloseEvent(ioEvent);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After an orderly close the socket stays open unless the option asks otherwise, so a test
        // can still send. A stopped stream is left to the destructor, and onEnd is not called for
        // it.
        if (end == End::Aborted || end == End::Failed || (end == End::Closed && closeWhenOtherSideCloses_))
            closeLocked(end == End::Aborted);
    }
    // Reported before abort() returns, so its caller sees the end recorded.
    if (end != End::Stopped && handlers_.onEnd)
        handlers_.onEnd(*this, end == End::Closed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // From here on the reader no longer touches the socket, and abort() may close it directly.
        readerDone_ = true;
    }
    changed_.notify_all();
}

// ---- TcpPeer ----

TcpPeer::TcpPeer() : TcpPeer(Options{}) {}

TcpPeer::TcpPeer(Options options) : options_(options)
{
    // A port of 0 later tells listenAgain() that there is nothing to reopen.
    if (winsock_.ok() && listener_.startOnPort(0, [this](SOCKET s) { adopt(s); }))
        port_ = listener_.port();
}

TcpPeer::~TcpPeer()
{
    // First of all, so that no newly accepted connection is added after the list has been emptied.
    listener_.stop();
    // Destroyed outside the lock: each stream joins its reader, whose handlers take the lock.
    std::vector<std::unique_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(connections_);
    }
    all.clear();
}

size_t TcpPeer::adopt(SOCKET s)
{
    // Allocated on its own because the handlers keep its address, which must survive the growth of
    // connections_.
    auto connection = std::make_unique<Connection>();
    Connection *record = connection.get();
    SocketStream::Handlers handlers;
    handlers.onData = [this, record](SocketStream &, const char *data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        record->bytes.append(data, size);
        changed_.notify_all();
    };
    handlers.onEnd = [this, record](SocketStream &, bool byOtherSide) {
        std::lock_guard<std::mutex> lock(mutex_);
        record->ended = true;
        record->byOtherSide = byOtherSide;
        ++endedCount_;
        changed_.notify_all();
    };
    // Taken before the reader starts: data arriving at once waits in the handler until the stream
    // is stored and the record is in the list.
    std::lock_guard<std::mutex> lock(mutex_);
    record->stream =
        std::make_unique<SocketStream>(s, std::move(handlers), options_.closeWhenOtherSideCloses, options_.reading);
    connections_.push_back(std::move(connection));
    changed_.notify_all();
    return connections_.size() - 1;
}

int TcpPeer::connect(uint16_t port)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        closesocket(s);
        return -1;
    }
    // Outgoing and accepted connections share one numbering: after two accepted ones this returns
    // 2. A failure gives -1.
    return static_cast<int>(adopt(s));
}

SocketStream *TcpPeer::stream(size_t connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer can be used after the lock is released, since connections stay in the list until
    // the peer is destroyed.
    return connection < connections_.size() ? connections_[connection]->stream.get() : nullptr;
}

size_t TcpPeer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool TcpPeer::waitForConnections(size_t count, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return connections_.size() >= count; });
}

std::string TcpPeer::received(size_t connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < connections_.size() ? connections_[connection]->bytes : std::string();
}

bool TcpPeer::waitForBytes(size_t count, size_t connection, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] {
        // Counts from the start of the connection, as received() does not consume: with 10 bytes
        // already there, waiting for 5 more takes a count of 15. The connection itself may still
        // be missing when the wait begins.
        return connection < connections_.size() && connections_[connection]->bytes.size() >= count;
    });
}

bool TcpPeer::ended(size_t connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < connections_.size() && connections_[connection]->ended;
}

bool TcpPeer::closedByOtherSide(size_t connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // False for a connection that failed or was aborted here, although ended() is true for both.
    return connection < connections_.size() && connections_[connection]->ended &&
           connections_[connection]->byOtherSide;
}

bool TcpPeer::waitForEnd(size_t connection, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs,
                     [&] { return connection < connections_.size() && connections_[connection]->ended; });
}

size_t TcpPeer::endedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return endedCount_;
}

bool TcpPeer::waitForEndedCount(size_t count, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return endedCount_ >= count; });
}

bool TcpPeer::send(const std::string &bytes, size_t connection)
{
    SocketStream *s = stream(connection);
    return s != nullptr && s->send(bytes);
}

void TcpPeer::close(size_t connection)
{
    // Ends the sending direction only; the end is recorded once the other side closes too or the
    // connection fails.
    if (SocketStream *s = stream(connection))
        s->shutdownSending();
}

void TcpPeer::abort(size_t connection)
{
    // stream() has released the peer's lock by now. Holding it would block the reader's onEnd, for
    // which abort() waits.
    if (SocketStream *s = stream(connection))
        s->abort();
}

void TcpPeer::setReading(bool reading)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept for connections adopted later; the lock stops one from slipping in between this line
    // and the loop.
    options_.reading = reading;
    for (auto &c : connections_)
        c->stream->setReading(reading);
}

void TcpPeer::stopListening() { listener_.stop(); }

bool TcpPeer::listenAgain()
{
    if (port_ == 0)
        return false;
    // Address reuse is asked for because connections accepted earlier may still occupy this port.
    return listener_.startOnPort(port_, [this](SOCKET s) { adopt(s); }, true);
}

} // namespace qortest
