// The TCP read handler and receive worker decisions against a scripted connection: the peer's
// bytes arrive in pieces cut at every position, and each reception must get exactly its own
// frame's payload, an abort signal must end the reception it interrupts wherever the pieces split
// it, and what follows the signal or a frame must start the next reception intact. Through the DLL
// the pieces are whatever the loopback stack makes of them; here every split is forced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "trans/transfer/tcp_receive_loop.h"
#include "win/support/wire_bytes.h"

using namespace qortrans;
using qortest::escape;
using qortest::frameHeader;

namespace {

const std::string kAbort("\x10\x18\x10\x04", 4);
constexpr uint32_t kTimeoutMs = 1000;

struct Reception {
    std::string payload;
    uint16_t endStatus = 0; // the status the worker found: 300 complete, 340 stopped, 345 aborted
    bool complete = false;  // the frame was complete when it ended
    int dataType = -1;
};

// The connection behind the read handler: a socket that holds what has arrived, the incoming file
// of each reception and the entry's status words.
class FakeConnection : public TcpReadPort {
public:
    bool framed = true;
    std::string socket; // arrived, not yet read
    std::string taken;  // every byte read out of the socket, in order
    uint64_t t = 0;
    uint16_t status = 0;
    bool send = false;
    bool sendAborted = false;
    bool workerBusy = false;
    bool open = false;
    bool failStart = false;
    int failStoreAt = -1;
    uint32_t maxPerRecv = ~0u; // a recv returns at most this much (what arrived in one segment)
    uint32_t policyMax = ~0u;   // the listening policy's largest reception

    std::vector<Reception> receptions;
    std::vector<uint32_t> asked; // the size of every recv
    int wakes = 0;
    int abortsSent = 0;
    int abortsReceived = 0;
    int framesCut = 0;  // receptions ended by a frame header inside their payload
    int idleAborts = 0; // abort signals dropped with nothing to end
    int starts = 0;
    int stores = 0;
    TcpReceiveProgress last{};
    std::string lastTail;

    uint64_t now() override { return t; }
    uint16_t receiveStatus() override { return status; }
    bool sendActive() override { return send; }
    bool previousWorkerRunning() override { return workerBusy; }
    bool fileOpen() override { return open; }
    bool bytesWaiting() override { return !socket.empty(); }
    int receive(unsigned char *out, uint32_t size) override
    {
        asked.push_back(size);
        const size_t n = std::min<size_t>({size, socket.size(), maxPerRecv});
        std::copy(socket.begin(), socket.begin() + static_cast<long>(n), out);
        taken += socket.substr(0, n);
        socket.erase(0, n);
        return static_cast<int>(n);
    }
    int peek(unsigned char *out, uint32_t size) override
    {
        const size_t n = std::min<size_t>(size, socket.size());
        std::copy(socket.begin(), socket.begin() + static_cast<long>(n), out);
        return static_cast<int>(n);
    }
    bool startReception() override
    {
        ++starts;
        if (failStart)
            return false;
        receptions.emplace_back();
        status = 300;
        open = true;
        return true;
    }
    void headerScanned(const FrameHeaderScan &scan) override
    {
        if (scan.fields >= 2)
            receptions.back().dataType = scan.dataType;
    }
    void abortSignalReceived() override
    {
        ++abortsReceived;
        if (status != 0)
            status = 345;
        if (send)
            sendAborted = true;
    }
    void frameCutByNextFrame() override
    {
        ++framesCut;
        if (status != 0)
            status = 345;
    }
    void abortSignalOutsideTransfer() override { ++idleAborts; }
    bool cutByPolicy(uint32_t incoming) override
    {
        if (uint64_t{last.receivedBytes} + incoming <= policyMax)
            return false;
        status = 340;
        return true;
    }
    bool store(const unsigned char *bytes, uint32_t n) override
    {
        if (stores++ == failStoreAt)
            return false;
        receptions.back().payload.append(reinterpret_cast<const char *>(bytes), n);
        return true;
    }
    void sendAbortSignal() override { ++abortsSent; }
    void resetReception() override
    {
        status = 0;
        open = false;
    }
    void publish(const TcpReceiveProgress &p) override
    {
        last = p;
        lastTail.assign(reinterpret_cast<const char *>(p.tail), p.tailLength);
    }
    void wakeWorker() override { ++wakes; }
};

// The read handler, its state and the worker's side of each reception, driven the way the control
// thread drives them: the socket posts a read event after every read that left bytes in it, the
// bytes kept aside post one of their own, and the end of a reception asks for the read events again.
class Receiver {
public:
    FakeConnection c;
    TcpReceiveState state;

    uint32_t readEvent()
    {
        static unsigned char buffer[kTcpReadSize];
        return fnTcpReadEvent(c, state, TcpReadSettings{c.framed, kTimeoutMs}, buffer);
    }

    // Read events until one takes nothing, ending each reception as its worker would once it is
    // complete or stopped.
    void pump()
    {
        for (int guard = 0; guard < 100000; ++guard) {
            const bool took = readEvent() > 0;
            const bool ended = endIfDone();
            if (!took && !ended)
                return;
        }
        FAIL() << "the read handler never came to rest";
    }

    void arrive(const std::string &bytes)
    {
        c.socket += bytes;
        pump();
    }

    // The worker's decision at a wake-up: a complete frame, a stop or an abort ends the reception.
    bool endIfDone()
    {
        if (c.status == 0 || !c.framed)
            return false;
        const bool complete = fnTcpFrameComplete(state);
        if (!complete && c.status == 300)
            return false;
        endReception();
        return true;
    }

    void endReception()
    {
        Reception &r = c.receptions.back();
        r.endStatus = c.status;
        r.complete = fnTcpFrameComplete(state);
        c.status = 0;
        c.open = false;
        state.heldForSend = false; // the worker asks for the read events again
    }
};

std::string frame(const std::string &payload, int type = 0)
{
    return frameHeader(payload.size(), type) + escape(payload);
}

// Whether `cut` falls between the two halves of a DLE pair of a frame's payload.
bool insidePair(const std::string &frameBytes, size_t cut)
{
    bool open = false;
    for (size_t i = kFrameHeaderSize; i < cut; ++i)
        open = frameBytes[i] == '\x10' ? !open : false;
    return open;
}

// A payload with DLEs alone, in pairs and at both ends.
const std::string kPayloadA = std::string("\x10", 1) + "ab" + std::string("\x10\x10", 2) + "cd\x18\x04" + "efgh" +
                              std::string("\x10", 1);
const std::string kPayloadB = "second frame " + std::string("\x10", 1) + " ends here";

} // namespace

// ---- frames and their boundaries ----

TEST(TcpReadHandler, AFrameSplitInTwoAtEveryByteArrivesWholeAndTheNextFrameStaysInTheSocket)
{
    const std::string a = frame(kPayloadA, 1);
    const std::string wire = a + frame(kPayloadB);
    for (size_t k = 0; k <= wire.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        Receiver r;
        r.arrive(wire.substr(0, k));
        r.arrive(wire.substr(k));
        ASSERT_EQ(r.c.receptions.size(), 2u);
        EXPECT_EQ(r.c.receptions[0].payload, kPayloadA);
        EXPECT_EQ(r.c.receptions[0].dataType, 1);
        EXPECT_TRUE(r.c.receptions[0].complete);
        EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
        EXPECT_EQ(r.c.receptions[1].dataType, 0);
        EXPECT_TRUE(r.c.receptions[1].complete);
        EXPECT_EQ(r.c.abortsReceived, 0);
    }
}

TEST(TcpReadHandler, AFrameInPiecesOfOneTwoAndThreeBytes)
{
    // The stack may hand the frame over in any pieces; the header too is collected across reads.
    const std::string wire = frame(kPayloadA) + frame(kPayloadB, 1);
    for (uint32_t piece : {1u, 2u, 3u, 5u, 16u, 17u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Receiver r;
        r.c.maxPerRecv = piece;
        r.arrive(wire);
        ASSERT_EQ(r.c.receptions.size(), 2u);
        EXPECT_EQ(r.c.receptions[0].payload, kPayloadA);
        EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.state.firstPayload), r.state.firstPayloadLength), kPayloadB);
        EXPECT_EQ(r.c.receptions[1].dataType, 1);
    }
}

TEST(TcpReadHandler, AShortFrameTakesOneReadAndWhatFollowsWaitsAsideForTheNextReception)
{
    // Two frames in one arrival: the first read takes the short frame whole and the start of the
    // next, which stays aside until the first reception has ended, through a worker still busy
    // with it and a send of this side, and then starts the next reception.
    const std::string a = frame(kPayloadA);
    const std::string b = frame(kPayloadB);
    Receiver r;
    r.c.socket = a + b;
    EXPECT_EQ(r.readEvent(), a.size()) << "what it took of the stream";
    EXPECT_TRUE(r.c.socket.empty());
    ASSERT_EQ(r.c.asked.size(), 1u);
    EXPECT_EQ(r.c.asked[0], kTcpFirstReadSize);
    EXPECT_TRUE(fnTcpFrameComplete(r.state));
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, kPayloadA);
    EXPECT_EQ(r.c.wakes, 1);
    EXPECT_EQ(r.state.carry.size(), b.size());
    EXPECT_EQ(r.readEvent(), 0u) << "a complete frame takes nothing more";
    r.endReception();
    r.c.workerBusy = true;
    EXPECT_EQ(r.readEvent(), 0u) << "the next reception waits for the worker's final notification";
    r.c.workerBusy = false;
    r.c.send = true;
    EXPECT_EQ(r.readEvent(), 0u) << "and for a send of this side";
    r.c.send = false;
    r.state.heldForSend = false; // the end of the send asks for the read events again
    r.pump();
    ASSERT_EQ(r.c.receptions.size(), 2u);
    EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
    EXPECT_TRUE(r.c.receptions[1].complete);
    EXPECT_EQ(r.state.carry.size(), 0u);
}

TEST(TcpReadHandler, PastItsFirstReadNoReadReachesIntoTheNextFrame)
{
    // A frame longer than the first read: the following reads take no more than the rest of it,
    // so the next frame waits in the socket until the first reception has ended.
    const std::string payload(3000, 'q');
    const std::string a = frame(payload);
    const std::string b = frame(kPayloadB);
    Receiver r;
    r.c.socket = a + b;
    while (r.readEvent() > 0) {
    }
    EXPECT_TRUE(fnTcpFrameComplete(r.state));
    EXPECT_EQ(r.c.taken, a);
    EXPECT_EQ(r.c.socket, b);
    EXPECT_EQ(r.state.carry.size(), 0u);
    ASSERT_EQ(r.c.asked.size(), 2u);
    EXPECT_EQ(r.c.asked[1], a.size() - kTcpFirstReadSize);
    r.endReception();
    r.pump();
    ASSERT_EQ(r.c.receptions.size(), 2u);
    EXPECT_EQ(r.c.receptions[0].payload, payload);
    EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
}

TEST(TcpReadHandler, ADlePairSplitAtTheEndOfTheFrameCompletesWithItsSecondHalf)
{
    // The payload ends in DLE: on the wire DLE DLE. A read that ends between the two is not the end.
    const std::string payload = std::string("xy\x10", 3);
    const std::string a = frame(payload);
    const std::string b = frame(kPayloadB);
    Receiver r;
    r.c.socket = a.substr(0, a.size() - 1);
    while (r.readEvent() > 0) {
    }
    EXPECT_FALSE(fnTcpFrameComplete(r.state));
    EXPECT_EQ(r.c.wakes, 0) << "a framed reception wakes its worker only once complete";
    r.arrive(a.substr(a.size() - 1) + b);
    ASSERT_EQ(r.c.receptions.size(), 2u);
    EXPECT_EQ(r.c.receptions[0].payload, payload);
    EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
}

TEST(TcpReadHandler, AnEmptyFrameIsCompleteWithItsHeader)
{
    Receiver r;
    r.arrive(frame("", 1) + frame("z"));
    ASSERT_EQ(r.c.receptions.size(), 2u);
    EXPECT_EQ(r.c.receptions[0].payload, "");
    EXPECT_TRUE(r.c.receptions[0].complete);
    EXPECT_EQ(r.c.receptions[1].payload, "z");
}

TEST(TcpReadHandler, LargeFramesAreReadInTheLargestPiecesAndCountedAsTheHostSeesThem)
{
    std::string payload(3 * kTcpReadSize + 7, 'p');
    for (size_t i = 0; i < payload.size(); i += 97)
        payload[i] = '\x10';
    const std::string wire = frame(payload);
    Receiver r;
    r.c.socket = wire;
    int events = 0;
    while (r.readEvent() > 0)
        ++events;
    EXPECT_TRUE(fnTcpFrameComplete(r.state));
    EXPECT_EQ(r.c.receptions[0].payload, payload);
    // The header with the payload's first bytes (its read event goes on with them), then pieces of
    // at most kTcpReadSize; each read event is one block.
    EXPECT_EQ(r.c.asked.front(), kTcpFirstReadSize);
    for (uint32_t size : r.c.asked)
        EXPECT_LE(size, kTcpReadSize);
    EXPECT_EQ(r.c.last.blocks, static_cast<uint32_t>(events));
    EXPECT_EQ(r.c.asked[1], kTcpReadSize);
    // Near its end a read takes no more than the payload still announced, which the DLE pairs
    // make a few short reads.
    EXPECT_LE(events, 1 + static_cast<int>(wire.size() / kTcpReadSize) + 4);
    EXPECT_EQ(r.c.last.receivedBytes, payload.size());
    EXPECT_EQ(r.c.last.bytesToReceive, payload.size());
    const size_t lastRead = std::min<size_t>(r.c.asked.back(), kTcpTailSize);
    EXPECT_EQ(r.c.lastTail, wire.substr(wire.size() - lastRead)) << "the last (at most 64) raw bytes of the last read";
    // The start of the payload, across reads, for matching an instruction without its file.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.state.firstPayload), r.state.firstPayloadLength),
              payload.substr(0, kTcpInstructionTextSize));
    EXPECT_EQ(r.c.wakes, 1);
}

TEST(TcpReadHandler, AHeaderThatDoesNotScanLeavesAReceptionThatEndsBySilence)
{
    // Its 16 bytes are dropped; what follows is payload of unknown length, and every read wakes the
    // worker, whose time-out ends it.
    Receiver r;
    r.c.socket = "not a header at all, just bytes";
    while (r.readEvent() > 0) {
    }
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, std::string("not a header at all, just bytes").substr(16));
    EXPECT_FALSE(fnTcpFrameComplete(r.state));
    EXPECT_FALSE(fnTcpFrameIncomplete(r.state));
    EXPECT_EQ(r.c.last.bytesToReceive, 0u);
    EXPECT_EQ(r.c.wakes, 3); // the header, the rest, and the event that found nothing more
}

TEST(TcpReadHandler, RawConnectionsTakeEverythingAsPayloadAndWakeTheWorkerEachRead)
{
    // No frames and no abort signal: its bytes are payload like any other.
    Receiver r;
    r.c.framed = false;
    const std::string bytes = "raw " + kAbort + frameHeader(3, 0) + "abc";
    r.c.socket = bytes;
    r.c.maxPerRecv = 5;
    int events = 0;
    while (r.readEvent() > 0)
        ++events;
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, bytes);
    EXPECT_EQ(r.c.abortsReceived, 0);
    EXPECT_EQ(r.c.wakes, events + 1); // the last event read nothing and woke it too
    EXPECT_EQ(r.c.asked.front(), kTcpReadSize);
}

TEST(TcpReadHandler, TheLargestReceptionOfThePolicyCutsWithinARead)
{
    // A read of 64 KiB is not cut as a whole: the file keeps what fits, in steps of 1 KiB.
    Receiver r;
    r.c.framed = false;
    r.c.policyMax = 2500;
    r.c.socket = std::string(1000, 'a');
    while (r.readEvent() > 0) {
    }
    r.c.socket = std::string(5000, 'b');
    r.readEvent();
    EXPECT_EQ(r.c.status, 340);
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, std::string(1000, 'a') + std::string(1024, 'b'));
    EXPECT_EQ(r.c.last.receivedBytes, 2024u);
}

TEST(TcpCarry, KeepsTheStreamInOrderAsItGrowsUpToItsLimit)
{
    // Bytes put back come before what is kept; the storage starts small and grows as they come.
    TcpCarry carry;
    std::string stream; // what the carry must hand out, front first
    unsigned char piece[kTcpReadSize];
    uint32_t seed = 1;
    for (uint32_t n : {100u, 3000u, 17u, 20000u, 1u, 30000u}) {
        for (uint32_t i = 0; i < n; ++i)
            piece[i] = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
        ASSERT_TRUE(carry.putBack(piece, n));
        stream.insert(0, reinterpret_cast<const char *>(piece), n);
    }
    ASSERT_EQ(carry.size(), stream.size());
    const uint32_t room = kTcpCarryLimit - carry.size();
    EXPECT_FALSE(carry.putBack(piece, room + 1)) << "no more than a read and a byte in all";
    EXPECT_FALSE(carry.reserve(room + 1));
    EXPECT_EQ(carry.size(), stream.size()) << "a refused put-back changes nothing";
    std::string out;
    for (uint32_t step : {1u, 999u, 65536u}) {
        const uint32_t got = carry.take(piece, step);
        out.append(reinterpret_cast<const char *>(piece), got);
    }
    EXPECT_TRUE(out == stream);
    EXPECT_EQ(carry.size(), 0u);
}

// ---- the abort signal ----

TEST(TcpReadHandler, AnAbortSignalSplitAtEveryByteEndsItsReceptionAndTheNextFrameArrivesWhole)
{
    // Frame A is cut off by the abort signal somewhere in its payload, B follows at once. Every
    // place the signal can start (also within the last bytes of A's announced length, where the
    // reads are shortest) and every split of the bytes from there on.
    const std::string a = frame(kPayloadA);
    const std::string b = frame(kPayloadB);
    for (size_t cut = kFrameHeaderSize; cut < a.size(); ++cut) {
        // A DLE pair is never cut in half by the sender.
        if (insidePair(a, cut))
            continue;
        const std::string wire = a.substr(0, cut) + kAbort + b;
        for (size_t k = 0; k <= cut + kAbort.size() + 2; ++k) {
            SCOPED_TRACE("abort after " + std::to_string(cut) + " bytes, split at " + std::to_string(k));
            Receiver r;
            r.arrive(wire.substr(0, k));
            r.arrive(wire.substr(k));
            ASSERT_EQ(r.c.receptions.size(), 2u);
            EXPECT_EQ(r.c.receptions[0].endStatus, 345);
            EXPECT_FALSE(r.c.receptions[0].complete);
            EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
            EXPECT_TRUE(r.c.receptions[1].complete);
            EXPECT_EQ(r.c.abortsReceived, 1);
            EXPECT_TRUE(r.c.socket.empty());
        }
    }
}

TEST(TcpReadHandler, AFrameItsSenderGaveUpWithoutASignalEndsWhereTheNextHeaderBegins)
{
    // A peer whose send was ended by this side's abort signal gives its frame up and goes on with
    // the next one, sending no signal of its own. Frame A is cut at every place (after its header,
    // never between the halves of a DLE pair), B follows, and the bytes arrive split at every
    // place: A ends as cut, B arrives whole and nothing of it is taken for A's rest.
    const std::string a = frame(kPayloadA + kPayloadA);
    const std::string b = frame(kPayloadB, 1);
    for (size_t cut = kFrameHeaderSize; cut < a.size(); ++cut) {
        if (insidePair(a, cut))
            continue;
        const std::string wire = a.substr(0, cut) + b + frame("after");
        for (size_t k = 0; k <= wire.size(); k += (k < cut + 4 ? 1 : 5)) {
            SCOPED_TRACE("A cut after " + std::to_string(cut) + " bytes, split at " + std::to_string(k));
            Receiver r;
            r.arrive(wire.substr(0, k));
            r.arrive(wire.substr(k));
            ASSERT_EQ(r.c.receptions.size(), 3u);
            EXPECT_EQ(r.c.receptions[0].endStatus, 345);
            EXPECT_FALSE(r.c.receptions[0].complete);
            EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
            EXPECT_EQ(r.c.receptions[1].dataType, 1);
            EXPECT_TRUE(r.c.receptions[1].complete);
            EXPECT_EQ(r.c.receptions[2].payload, "after");
            EXPECT_EQ(r.c.framesCut, 1);
            EXPECT_EQ(r.c.abortsSent, 0) << "the peer gave the frame up: no signal answers it";
            EXPECT_TRUE(r.c.socket.empty());
        }
    }
    // Escaped DLE SOH in a payload is data, also split over reads.
    const std::string dleSoh = std::string("x\x10\x01y\x10", 5) + std::string("\x10\x01", 2);
    for (uint32_t piece : {1u, 2u, 3u, 64u}) {
        Receiver r;
        r.c.maxPerRecv = piece;
        r.arrive(frame(dleSoh));
        ASSERT_EQ(r.c.receptions.size(), 1u);
        EXPECT_EQ(r.c.receptions[0].payload, dleSoh);
        EXPECT_EQ(r.c.framesCut, 0);
    }
}

TEST(TcpReadHandler, AnAbortSignalWithNothingToEndIsDroppedBeforeTheNextFrame)
{
    // The peer stopped a reception after this side had written its frame whole: the signal comes
    // when nothing is sent or received. It starts no reception, and the frame behind it, in the
    // same read, kept aside or arriving later, is received as usual.
    const std::string b = frame(kPayloadB);
    for (uint32_t piece : {4u, 5u, 16u, 64u, ~0u}) {
        SCOPED_TRACE("reads of " + std::to_string(piece));
        Receiver r;
        r.c.maxPerRecv = piece;
        r.arrive(kAbort);
        EXPECT_TRUE(r.c.receptions.empty());
        r.arrive(kAbort + kAbort + b);
        ASSERT_EQ(r.c.receptions.size(), 1u);
        EXPECT_EQ(r.c.receptions[0].payload, kPayloadB);
        EXPECT_EQ(r.c.idleAborts, 3);
        EXPECT_EQ(r.c.abortsReceived, 0);
    }
    // Kept aside: a short frame's first read took the signal behind it.
    Receiver r;
    r.arrive(frame("one") + kAbort + b);
    ASSERT_EQ(r.c.receptions.size(), 2u);
    EXPECT_EQ(r.c.receptions[0].payload, "one");
    EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
    EXPECT_EQ(r.c.idleAborts, 1);
}

TEST(TcpReadHandler, AnAbortSignalRightAfterTheHeaderOrInPiecesOfOneByte)
{
    const std::string b = frame(kPayloadB);
    for (uint32_t piece : {1u, 2u, 3u, 4u, 7u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Receiver r;
        r.c.maxPerRecv = piece;
        r.arrive(frameHeader(50, 0) + "abc" + kAbort + b);
        ASSERT_EQ(r.c.receptions.size(), 2u);
        EXPECT_EQ(r.c.receptions[0].endStatus, 345);
        EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);

        Receiver h;
        h.c.maxPerRecv = piece;
        h.arrive(frameHeader(50, 0) + kAbort + b);
        ASSERT_EQ(h.c.receptions.size(), 2u);
        EXPECT_EQ(h.c.receptions[0].endStatus, 345);
        EXPECT_EQ(h.c.receptions[1].payload, kPayloadB);
    }
}

TEST(TcpReadHandler, BytesKeptAsideAfterAnAbortWaitForThePreviousWorker)
{
    // The frame after the signal came in the same read; it starts its reception only once the
    // aborted one's worker has posted its end, and then ahead of what the socket holds.
    const std::string b = frame(kPayloadB);
    const std::string c = frame("third");
    Receiver r;
    r.c.socket = frameHeader(40, 0) + "abc" + kAbort + b.substr(0, 20);
    r.c.maxPerRecv = 19 + 4 + 20; // header + "abc" in one read, then the signal and 20 bytes of B
    while (r.readEvent() > 0) {
    }
    EXPECT_EQ(r.c.status, 345);
    EXPECT_EQ(fnTcpCarried(r.state), 20u);
    r.c.status = 0;
    r.c.open = false;
    r.c.workerBusy = true;
    EXPECT_EQ(r.readEvent(), 0u);
    EXPECT_EQ(r.c.starts, 1);
    r.c.workerBusy = false;
    r.c.socket += b.substr(20) + c;
    r.pump();
    ASSERT_EQ(r.c.receptions.size(), 3u);
    EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
    EXPECT_EQ(r.c.receptions[2].payload, "third");
}

// ---- this side gives up, a send is claimed ----

TEST(TcpReadHandler, AStopDuringTheHeaderOrThePayloadTakesNothingMoreAndTheDiscardingDropsTheRest)
{
    const std::string wire = frame(std::string(300, 'q'));
    for (size_t stopAt : {size_t{5}, size_t{16}, size_t{100}}) {
        SCOPED_TRACE("stop after " + std::to_string(stopAt));
        Receiver r;
        r.c.socket = wire.substr(0, stopAt);
        while (r.readEvent() > 0) {
        }
        r.c.status = 340; // fnStopReceiveData
        r.c.socket += wire.substr(stopAt);
        EXPECT_EQ(r.readEvent(), 0u);
        EXPECT_EQ(r.c.taken, wire.substr(0, stopAt));
        // The worker ends it and sends the abort signal, then drops what the peer still sends.
        r.endReception();
        fnTcpStartDiscarding(r.state, r.c.t, kTimeoutMs);
        r.c.t += 10;
        r.pump();
        EXPECT_TRUE(r.c.socket.empty());
        EXPECT_EQ(r.c.receptions.size(), 1u) << "the rest of the stopped frame starts nothing";
        // Bytes keep the window open; once the line was quiet for the time-out, a frame is received.
        r.c.t += kTimeoutMs - 1;
        r.arrive("late bytes of the old frame");
        r.c.t += kTimeoutMs - 1;
        r.arrive("more");
        EXPECT_EQ(r.c.receptions.size(), 1u);
        r.c.t += kTimeoutMs;
        r.arrive(frame(kPayloadB));
        ASSERT_EQ(r.c.receptions.size(), 2u);
        EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
    }
}

TEST(TcpReadHandler, AfterAStopThePeersNextFrameIsReceivedWhereverTheStoppedOneEnds)
{
    // The peer learns of the stop from the abort signal and gives its frame up; it may have
    // written all of it already (and gone on with its next frame, reporting both sent) or stopped
    // part-way. Either way its next frame must be received: the rest of the stopped one is
    // escaped payload, where every DLE is doubled, so a DLE SOH that opens no pair is the next
    // header.
    std::string payload;
    for (int i = 0; i < 20; ++i)
        payload += kPayloadA;
    const std::string stopped = frame(payload);
    // Where the peer's frame ends: whole, or cut by its own stop (never inside a DLE pair).
    std::vector<size_t> peerEnds = {stopped.size()};
    for (size_t cut : {size_t{20}, size_t{57}, size_t{100}, stopped.size() - 1})
        if (!insidePair(stopped, cut))
            peerEnds.push_back(cut);
    for (size_t stopAt : {size_t{5}, size_t{16}, size_t{17}, size_t{40}})
        for (size_t peerEnd : peerEnds)
            for (uint32_t piece : {~0u, 1u, 7u}) {
                if (peerEnd <= stopAt)
                    continue;
                SCOPED_TRACE("stop after " + std::to_string(stopAt) + ", the peer's frame ends at " +
                             std::to_string(peerEnd) + ", reads of " + std::to_string(piece));
                Receiver r;
                r.c.maxPerRecv = piece;
                r.c.socket = stopped.substr(0, stopAt);
                while (r.readEvent() > 0) {
                }
                r.c.status = 340; // fnStopReceiveData
                r.c.socket += stopped.substr(stopAt, peerEnd - stopAt) + frame(kPayloadB);
                EXPECT_EQ(r.readEvent(), 0u);
                r.endReception();
                fnTcpStartDiscarding(r.state, r.c.t, kTimeoutMs);
                r.c.t += 10;
                r.pump();
                ASSERT_EQ(r.c.receptions.size(), 2u);
                EXPECT_EQ(r.c.receptions[1].payload, kPayloadB);
                EXPECT_TRUE(r.c.receptions[1].complete);
                EXPECT_TRUE(r.c.socket.empty());
            }
}

TEST(TcpReadHandler, AFrameThatCannotBeReceivedIsDroppedAndTheOneBehindItIsNot)
{
    // The incoming file of the first frame cannot be created; the second frame came in the same
    // write and is received once a file can be had again.
    Receiver r;
    r.c.failStart = true;
    r.c.socket = frame(kPayloadA) + frame(kPayloadB, 1);
    r.pump();
    EXPECT_EQ(r.c.starts, 2) << "each frame is tried once";
    EXPECT_TRUE(r.c.receptions.empty());
    r.c.failStart = false;
    r.arrive(frame(kPayloadA));
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, kPayloadA);
}

TEST(TcpReadHandler, AFailedWriteGivesTheFrameUpAndDropsItsRest)
{
    Receiver r;
    r.c.failStoreAt = 0;
    r.c.socket = frameHeader(100, 0) + std::string(40, 'w');
    while (r.readEvent() > 0) {
    }
    EXPECT_EQ(r.c.abortsSent, 1);
    EXPECT_EQ(r.c.status, 0) << "the receive state was reset";
    EXPECT_EQ(r.c.wakes, 1) << "the worker learns of it and ends silently";
    r.arrive(std::string(60, 'w'));
    EXPECT_EQ(r.c.starts, 1);
    EXPECT_TRUE(r.c.socket.empty());
}

TEST(TcpReadHandler, AnIncomingFileThatCannotBeCreatedDropsWhatWasSent)
{
    Receiver r;
    r.c.failStart = true;
    r.arrive(frame(std::string(30, 'f')));
    EXPECT_EQ(r.c.starts, 1);
    EXPECT_TRUE(r.c.socket.empty());
    r.c.failStart = false;
    r.c.t += kTimeoutMs;
    r.arrive(frame(kPayloadB));
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, kPayloadB);
}

TEST(TcpReadHandler, WhileASendIsClaimedThePeersBytesWaitAndOnlyAnAbortSignalAtTheirFrontIsTaken)
{
    struct Case {
        const char *name;
        std::string waiting;
        bool abortTaken;
        size_t receptionsAfterSend;
    };
    const std::string reply = frame("reply");
    const std::vector<Case> cases = {
        {"a reply", reply, false, 1},
        {"the abort signal", kAbort, true, 0},
        {"the abort signal and a frame", kAbort + reply, true, 1},
        {"a reply that ends with its own abort signal", reply.substr(0, 18) + kAbort, false, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Receiver r;
        r.c.send = true;
        r.arrive(k.waiting);
        EXPECT_EQ(r.c.sendAborted, k.abortTaken);
        EXPECT_EQ(r.c.starts, 0);
        EXPECT_EQ(r.c.socket, k.abortTaken ? k.waiting.substr(4) : k.waiting);
        EXPECT_EQ(r.readEvent(), 0u) << "held: no read until the read events are asked for again";
        // The send ends and asks for the read events again.
        r.c.send = false;
        r.state.heldForSend = false;
        r.pump();
        EXPECT_EQ(r.c.receptions.size(), k.receptionsAfterSend);
        if (k.receptionsAfterSend == 1 && k.waiting == reply) {
            EXPECT_EQ(r.c.receptions[0].payload, "reply");
        }
    }
}

TEST(TcpReadHandler, WhileASendIsClaimedTheFirstBytesOfAnAbortSignalWaitForItsRest)
{
    Receiver r;
    r.c.send = true;
    r.arrive(kAbort.substr(0, 2));
    EXPECT_FALSE(r.c.sendAborted);
    EXPECT_FALSE(r.state.heldForSend) << "not held: its rest brings another read event";
    r.arrive(kAbort.substr(2));
    EXPECT_TRUE(r.c.sendAborted);
    EXPECT_TRUE(r.c.socket.empty());
}

TEST(TcpReadHandler, TheNextReceptionWaitsForThePreviousWorkerToPostItsEnd)
{
    Receiver r;
    r.c.workerBusy = true;
    r.c.socket = frame("x");
    EXPECT_EQ(r.readEvent(), 0u);
    EXPECT_EQ(r.c.starts, 0);
    r.c.workerBusy = false;
    r.pump();
    ASSERT_EQ(r.c.receptions.size(), 1u);
    EXPECT_EQ(r.c.receptions[0].payload, "x");
}

// ---- the receive worker ----

namespace {

// The worker's view with a simulated clock: reads happen at given times, some with a wake-up.
struct Read {
    uint64_t at;
    bool wakes;
};

class FakeWorker : public TcpReceiveWorkerPort {
public:
    std::vector<Read> reads;
    uint64_t completeAt = ~0ull;
    uint64_t stopAt = ~0ull;
    uint64_t goneAt = ~0ull;
    uint64_t peerCloseAt = ~0ull;
    uint64_t resetAt = ~0ull; // nReceiveBlocks goes back to 0
    uint64_t t = 0;
    std::vector<uint32_t> waits;

    bool wait(uint32_t ms) override
    {
        waits.push_back(ms);
        const uint64_t deadline = t + ms;
        for (const Read &r : reads)
            if (r.wakes && r.at > t && r.at <= deadline) {
                t = r.at;
                return true;
            }
        for (uint64_t at : {stopAt, peerCloseAt, goneAt, resetAt})
            if (at > t && at <= deadline) {
                t = at;
                return true;
            }
        t = deadline;
        return false;
    }
    void resetWake() override {}
    bool gone() override { return t >= goneAt || t >= 3600000; }
    bool peerClosed() override { return t >= peerCloseAt; }
    uint16_t receiveStatus() override { return t >= stopAt ? 340 : 300; }
    uint32_t blocks() override
    {
        if (t >= resetAt)
            return 0;
        return static_cast<uint32_t>(std::count_if(reads.begin(), reads.end(), [&](const Read &r) { return r.at <= t; }));
    }
    bool frameComplete() override { return t >= completeAt; }
    uint32_t sinceLastRead() override
    {
        uint64_t lastAt = 0;
        for (const Read &r : reads)
            if (r.at <= t)
                lastAt = std::max(lastAt, r.at);
        return static_cast<uint32_t>(t - lastAt);
    }
};

} // namespace

TEST(TcpReceiveWorker, ARawReceptionEndsAfterTheTimeOutWithoutARead)
{
    FakeWorker w;
    w.reads = {{0, true}, {300, true}, {900, true}};
    EXPECT_EQ(fnRunTcpReceiveWait(w, {false, 1000}), TcpReceiveWait::kEnded);
    EXPECT_EQ(w.t, 1900u);
}

TEST(TcpReceiveWorker, AFramedReceptionEndsWhenCompleteAndCountsSilenceFromTheLastRead)
{
    // Its reads do not wake the worker; the last one, which completes the frame, does.
    FakeWorker w;
    w.reads = {{0, true}, {400, false}, {1300, false}, {2200, true}};
    w.completeAt = 2200;
    EXPECT_EQ(fnRunTcpReceiveWait(w, {true, 1000}), TcpReceiveWait::kEnded);
    EXPECT_EQ(w.t, 2200u);

    // The same frame stalls after 1300: it ends 1000 ms after that read.
    FakeWorker stalled;
    stalled.reads = {{0, true}, {400, false}, {1300, false}};
    EXPECT_EQ(fnRunTcpReceiveWait(stalled, {true, 1000}), TcpReceiveWait::kEnded);
    EXPECT_EQ(stalled.t, 2300u);
}

TEST(TcpReceiveWorker, StopsPeerClosesAndReleasesEndTheWait)
{
    struct Case {
        const char *name;
        uint64_t FakeWorker::*field;
        TcpReceiveWait expected;
    };
    const Case cases[] = {
        {"stop", &FakeWorker::stopAt, TcpReceiveWait::kEnded},
        {"peer close", &FakeWorker::peerCloseAt, TcpReceiveWait::kEnded},
        {"release", &FakeWorker::goneAt, TcpReceiveWait::kGone},
        {"receive state reset", &FakeWorker::resetAt, TcpReceiveWait::kGone},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        FakeWorker w;
        w.reads = {{0, true}, {150, true}, {200, false}, {1100, false}};
        w.*k.field = 500;
        EXPECT_EQ(fnRunTcpReceiveWait(w, {true, 1000}), k.expected);
        EXPECT_EQ(w.t, 500u);
    }
}

TEST(TcpReceiveWorker, HowAnEndedReceptionIsReported)
{
    struct Case {
        uint16_t status;
        bool framed, incomplete, peerClosed;
        bool failed, sendAbort;
    };
    const Case cases[] = {
        {300, true, false, false, false, false},  // complete
        {300, false, false, false, false, false}, // raw, ended by silence
        {300, true, true, false, true, true},     // incomplete after the time-out: the peer learns
        {300, true, true, true, true, false},     // incomplete when the peer closed
        {340, true, false, false, true, true},    // stopped here
        {340, false, false, false, true, false},  // raw connections have no abort signal
        {345, true, true, false, true, false},    // the peer's abort is not answered
    };
    for (const Case &k : cases) {
        const TcpReceptionEnding e = fnTcpReceptionEnding(k.status, k.framed, k.incomplete, k.peerClosed);
        EXPECT_EQ(e.failed, k.failed) << k.status << " framed " << k.framed << " incomplete " << k.incomplete;
        EXPECT_EQ(e.sendAbortSignal, k.sendAbort) << k.status << " framed " << k.framed << " incomplete " << k.incomplete;
    }
}

TEST(TcpPeerClose, TheCloseIsBelievedOnlyAtTheEndOfTheStream)
{
    using Step = TcpPeerCloseStep;
    struct Case {
        bool ended, bytesWait, worker, sendHolds, mayLookAgain;
        Step expected;
        const char *what;
    };
    const Case cases[] = {
        {true, false, false, false, true, Step::kEnd, "the stream ended, nothing waits"},
        {true, true, false, false, true, Step::kEnd, "bytes aside at the end of the stream"},
        {false, false, false, false, true, Step::kNotThePeers, "a close event of someone else's socket"},
        {false, true, false, false, true, Step::kLookAgain, "a read said it would block, bytes wait"},
        {false, true, false, false, false, Step::kEnd, "bytes no read gave for a whole second"},
        {true, true, true, false, true, Step::kWaitForWorker, "a worker delivers"},
        {false, false, true, false, false, Step::kWaitForWorker, "a worker runs, stream goes on"},
        {false, true, false, true, true, Step::kWaitForSend, "the peer's answer waits behind a send"},
        {true, true, false, true, false, Step::kWaitForSend, "a send holds bytes at the end"},
        {true, false, false, true, true, Step::kEnd, "a send with nothing held back"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(fnTcpPeerCloseStep({k.ended, k.bytesWait, k.worker, k.sendHolds, k.mayLookAgain}), k.expected) << k.what;
}
