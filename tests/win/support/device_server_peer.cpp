#include "win/support/device_server_peer.h"

#include <utility>

namespace qortest {

namespace {
// The character "0", byte 0x30, not a zero byte.
constexpr char kRequest = '0';
constexpr size_t kBlockSize = std::tuple_size<ComServerBlock>::value;
} // namespace

ComServerBlock DeviceServerPeer::defaultBlock()
{
    ComServerBlock b;
    // Offset 3 becomes 0xA3 and the last, offset 29, becomes 0xBD, so a byte's value tells its
    // place.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(0xA0 + i);
    b[1] = b[2] = 0; // status word: no error
    b[7] = b[8] = 0; // drain word: everything sent
    return b;
}

DeviceServerPeer::DeviceServerPeer() : DeviceServerPeer(Options{}) {}

DeviceServerPeer::DeviceServerPeer(Options options)
    : options_(options), block_(defaultBlock()), data_(TcpPeer::Options{options.confirmCloses, true})
{
    if (!winsock_.ok())
        return;
    // A control port whose reset port (10 below) can be bound too. Ports that did not fit stay
    // bound until a pair is found, so the system does not hand out the same one again.
    std::vector<SOCKET> rejected;
    for (int attempt = 0; attempt < 64 && controlPort_ == 0; ++attempt) {
        const SOCKET control = bindLoopback(0);
        if (control == INVALID_SOCKET)
            break;
        const uint16_t port = localPort(control);
        const SOCKET reset = port > 10 ? bindLoopback(static_cast<uint16_t>(port - 10)) : INVALID_SOCKET;
        if (reset == INVALID_SOCKET) {
            rejected.push_back(control);
            continue;
        }
        const bool resetListens = resetListener_.start(reset, [this](SOCKET s) {
            // Only the connection itself counts; no byte is read or sent.
            closesocket(s);
            std::lock_guard<std::mutex> lock(mutex_);
            ++resets_;
            changed_.notify_all();
        });
        if (resetListens && controlListener_.start(control, [this](SOCKET s) { adoptControl(s); }))
            controlPort_ = port;
        else
            resetListener_.stop();
    }
    for (SOCKET s : rejected)
        closesocket(s);
}

// The order matters: waiting handlers are freed first, then the listeners stop so that no new
// connection can be adopted, and only then are the records taken out and destroyed.
DeviceServerPeer::~DeviceServerPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true; // frees handlers waiting to send a 30th byte
    }
    changed_.notify_all();
    controlListener_.stop();
    resetListener_.stop();
    std::vector<std::unique_ptr<ControlConnection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(control_);
    }
    all.clear(); // outside the lock: each stream joins its reader, whose handlers take it
}

void DeviceServerPeer::adoptControl(SOCKET s)
{
    auto connection = std::make_unique<ControlConnection>();
    ControlConnection *record = connection.get();
    SocketStream::Handlers handlers;
    handlers.onData = [this, record](SocketStream &stream, const char *data, size_t size) {
        onControlData(record, stream, data, size);
    };
    handlers.onEnd = [this](SocketStream &, bool) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++controlEnds_;
        changed_.notify_all();
    };
    std::lock_guard<std::mutex> lock(mutex_);
    record->stream = std::make_unique<SocketStream>(s, std::move(handlers), options_.confirmCloses);
    control_.push_back(std::move(connection));
    changed_.notify_all();
}

// Runs on the connection's reader thread. Answers are sent without the lock held, so a test can
// look at the record (and release a held byte) meanwhile.
void DeviceServerPeer::onControlData(ControlConnection *connection, SocketStream &stream, const char *data,
                                     size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        ComServerBlock answer = {};
        ControlAnswer how = ControlAnswer::Silent;
        DWORD pauseMs = 0;
        size_t releasesBefore = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            controlBytes_ += data[i];
            if (connection->blockFollows) {
                connection->pendingBlock += data[i];
                if (connection->pendingBlock.size() == kBlockSize) {
                    ComServerBlock written;
                    for (size_t k = 0; k < kBlockSize; ++k)
                        written[k] = static_cast<uint8_t>(connection->pendingBlock[k]);
                    written_.push_back(written);
                    connection->pendingBlock.clear();
                    connection->blockFollows = false;
                }
                changed_.notify_all();
                continue;
            }
            if (data[i] != kRequest) {
                changed_.notify_all();
                continue; // recorded in controlBytes_ only
            }
            ++controlRequests_;
            how = answer_;
            pauseMs = pauseMs_;
            releasesBefore = releases_;
            if (how != ControlAnswer::Silent && how != ControlAnswer::Reset && how != ControlAnswer::Garbage) {
                if (!queued_.empty()) {
                    answer = queued_.front();
                    queued_.erase(queued_.begin());
                } else {
                    answer = block_;
                }
                // Only the settings exchange writes, and it is the first thing on a connection.
                if (!connection->answered) {
                    connection->answered = true;
                    connection->blockFollows = true;
                }
            }
            changed_.notify_all();
        }
        if (how == ControlAnswer::Silent)
            continue;
        if (how == ControlAnswer::Reset) {
            stream.requestAbort();
            return; // nothing more is read on this connection
        }
        if (how == ControlAnswer::Garbage) {
            const std::string noise(kGarbageSize, '\xFF');
            stream.send(noise);
        } else if (how == ControlAnswer::Block) {
            stream.send(answer.data(), kBlockSize);
        } else if (how == ControlAnswer::Slow) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::milliseconds(pauseMs), [&] { return stopping_; }))
                return;
            lock.unlock();
            stream.send(answer.data(), kBlockSize);
        } else {
            stream.send(answer.data(), kBlockSize - 1);
            std::unique_lock<std::mutex> lock(mutex_);
            const auto released = [&] { return stopping_ || releases_ > releasesBefore; };
            if (pauseMs == INFINITE)
                changed_.wait(lock, released);
            else
                changed_.wait_for(lock, std::chrono::milliseconds(pauseMs), released);
            if (stopping_)
                return;
            lock.unlock();
            stream.send(answer.data() + kBlockSize - 1, 1);
        }
    }
}

// Queued answers still go out first; the new block serves requests after them.
void DeviceServerPeer::setBlock(const ComServerBlock &block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    block_ = block;
}

ComServerBlock DeviceServerPeer::block() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return block_;
}

void DeviceServerPeer::queueAnswer(const ComServerBlock &block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(block);
}

// A Split answer that already waits keeps the pause it copied when its request came in.
void DeviceServerPeer::setControlAnswer(ControlAnswer answer, DWORD pauseMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    pauseMs_ = pauseMs;
}

void DeviceServerPeer::releaseLastByte()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A counter instead of a flag, so one call frees all answers waiting now but does not
        // release later requests, which note the new value.
        ++releases_;
    }
    changed_.notify_all();
}

size_t DeviceServerPeer::controlConnections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return control_.size();
}

bool DeviceServerPeer::waitForControlConnections(size_t count, DWORD timeoutMs) const
{
    // waitUntil calls the condition with mutex_ held, so it reads the member directly; calling
    // controlConnections() here would lock the mutex twice. The count is a total since
    // construction, not the number of new arrivals.
    return waitUntil(timeoutMs, [&] { return control_.size() >= count; });
}

size_t DeviceServerPeer::controlRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlRequests_;
}

bool DeviceServerPeer::waitForControlRequests(size_t count, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return controlRequests_ >= count; });
}

std::vector<ComServerBlock> DeviceServerPeer::writtenBlocks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

bool DeviceServerPeer::waitForWrittenBlocks(size_t count, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return written_.size() >= count; });
}

// Bytes of several connections are mixed in the order in which their handlers ran.
std::string DeviceServerPeer::controlBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlBytes_;
}

size_t DeviceServerPeer::controlEnds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlEnds_;
}

bool DeviceServerPeer::waitForControlEnds(size_t count, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return controlEnds_ >= count; });
}

size_t DeviceServerPeer::resets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

bool DeviceServerPeer::waitForResets(size_t count, DWORD timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return resets_ >= count; });
}

bool DeviceServerPeer::sendData(const std::string &bytes)
{
    // The latest connection has index count - 1, so with 3 accepted it is 2. With none there is
    // nothing to send to and the result is false.
    const size_t n = data_.connections();
    return n > 0 && data_.send(bytes, n - 1);
}

void DeviceServerPeer::closeData()
{
    // Without the check below, no connections would make n - 1 wrap to the largest size_t.
    const size_t n = data_.connections();
    if (n > 0)
        data_.close(n - 1);
}

void DeviceServerPeer::abortData()
{
    const size_t n = data_.connections();
    if (n > 0)
        data_.abort(n - 1);
}

} // namespace qortest
