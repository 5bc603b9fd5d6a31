// Arbitrary bytes from a peer, arriving in pieces the input chooses, through the TCP read handler's
// loop with a connection whose receptions end the way their worker would end them: every read
// event comes to rest, no read asks for more than 64 KiB or for nothing, every byte is either read
// or still waiting, a reception never stores more than was read for it, and a complete frame has
// stored exactly its announced length.
//
// Input layout: byte 0, bit 0 = framed; bits 1-4 = k; the next k bytes are arrival lengths
// (value + 1); all further bytes are the stream, and whatever the lengths leave over arrives last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trans/transfer/tcp_receive_loop.h"

using namespace qortrans;

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class Connection : public TcpReadPort {
public:
    std::string socket;
    size_t taken = 0;
    uint64_t t = 0;
    uint16_t status = 0;
    bool open = false;
    std::string stored;
    size_t storedTotal = 0;

    uint64_t now() override { return t; }
    uint16_t receiveStatus() override { return status; }
    bool sendActive() override { return false; }
    bool previousWorkerRunning() override { return false; }
    bool fileOpen() override { return open; }
    bool bytesWaiting() override { return !socket.empty(); }
    int receive(unsigned char *out, uint32_t size) override
    {
        require(size > 0 && size <= kTcpReadSize);
        const size_t n = std::min<size_t>(size, socket.size());
        std::copy(socket.begin(), socket.begin() + static_cast<long>(n), out);
        socket.erase(0, n);
        taken += n;
        return static_cast<int>(n);
    }
    int peek(unsigned char *, uint32_t) override { return 0; }
    bool startReception() override
    {
        status = 300;
        open = true;
        stored.clear();
        return true;
    }
    void headerScanned(const FrameHeaderScan &) override {}
    void abortSignalReceived() override
    {
        if (status != 0)
            status = 345;
    }
    void frameCutByNextFrame() override
    {
        if (status != 0)
            status = 345;
    }
    void abortSignalOutsideTransfer() override {}
    bool cutByPolicy(uint32_t) override { return false; }
    bool store(const unsigned char *bytes, uint32_t n) override
    {
        stored.append(reinterpret_cast<const char *>(bytes), n);
        storedTotal += n;
        return true;
    }
    void sendAbortSignal() override {}
    void resetReception() override
    {
        status = 0;
        open = false;
    }
    void publish(const TcpReceiveProgress &p) override
    {
        require(p.receivedBytes == stored.size());
        require(p.tailLength <= kTcpTailSize);
    }
    void wakeWorker() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool framed = (data[0] & 1) != 0;
    const size_t k = (data[0] >> 1) & 0x0F;
    size_t pos = 1;
    std::vector<size_t> arrivals;
    for (size_t i = 0; i < k && pos < size; ++i)
        arrivals.push_back(static_cast<size_t>(data[pos++]) + 1);
    const std::string stream(reinterpret_cast<const char *>(data + pos), size - pos);

    Connection c;
    TcpReceiveState state;
    static unsigned char buffer[kTcpReadSize];
    const TcpReadSettings settings{framed, 1000};
    size_t offset = 0;
    size_t arrival = 0;
    while (offset < stream.size()) {
        const size_t n = arrival < arrivals.size() ? std::min(arrivals[arrival++], stream.size() - offset)
                                                   : stream.size() - offset;
        c.socket += stream.substr(offset, n);
        offset += n;
        for (int guard = 0;; ++guard) {
            require(guard < 1 << 20);
            const uint32_t got = fnTcpReadEvent(c, state, settings, buffer);
            require(c.taken + c.socket.size() == offset);
            bool ended = false;
            if (framed && c.status != 0 && (c.status != 300 || fnTcpFrameComplete(state))) {
                if (c.status == 300)
                    require(c.stored.size() == state.bytesToReceive);
                c.status = 0;
                c.open = false;
                ended = true;
            }
            if (got == 0 && !ended)
                break;
        }
    }
    // Nothing is stored that was not read: un-escaping never grows the bytes, the header is never
    // stored.
    require(c.storedTotal <= c.taken);
    return 0;
}
