// The decisions of the TCP receiver, apart from the socket, the file and the events: when a read
// event starts a reception, how much one read may take, where the frame header ends, when a frame
// is complete, what the abort signal ends and what follows it, what is dropped after this side gave
// up a reception, what waits while a send is claimed, and when the receive worker stops waiting.
// The read handler and the receive worker (receiver.cpp) implement the port interfaces with recv,
// the incoming file and the entry's events; the loops themselves are pure logic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trans/transfer/frame.h"

namespace qortrans {

// The most one read event takes from the socket. A framed reception reads its header first, then
// at most the rest of the payload (plus the second half of a DLE pair split at its end, or the rest
// of an abort signal that has begun), so it never takes bytes of a following frame from the
// socket, with one exception: the first read of a reception takes up to kTcpFirstReadSize bytes,
// so a short frame (an instruction) arrives in one recv instead of two. Whatever of that read lies
// past the header is kept aside (TcpCarry) and taken from there as if it still waited in the
// socket, so bytes past the frame's end start the next reception, in order.
// (256 KiB: every read event costs the control thread a few server round trips under Wine,
// whatever it takes, so large reads are what keep up with a fast sender.)
constexpr uint32_t kTcpReadSize = 256 * 1024;
// An instruction is matched against the first bytes of its payload; the reception keeps them.
constexpr uint32_t kTcpInstructionTextSize = 1024;
// abLastReceived: the last raw bytes of the previous read, as a host reads them.
constexpr uint32_t kTcpTailSize = 64;
// A reception's first read: the header and an instruction's payload even when every byte of it is
// an escaped DLE.
constexpr uint32_t kTcpFirstReadSize = static_cast<uint32_t>(kFrameHeaderSize) + 2 * kTcpInstructionTextSize;

// The most that is kept aside: a whole read, and the DLE of a frame header that the read before
// ended with.
constexpr uint32_t kTcpCarryLimit = kTcpReadSize + 1;

// Bytes read from the socket but not taken yet, which the next read takes ahead of what still
// waits in the socket: what followed an abort signal in its read, and what a reception's first
// read took past the header. The storage is taken on first use, grows with what is kept (most
// connections never need more than a first read's worth); more than that is given back once
// the bytes are taken.
class TcpCarry {
public:
    TcpCarry() = default;
    ~TcpCarry();
    TcpCarry(const TcpCarry &) = delete;
    TcpCarry &operator=(const TcpCarry &) = delete;

    uint32_t size() const { return length_; }
    // Makes room for `n` more bytes now (the storage grows as needed, up to kTcpCarryLimit in all);
    // false when that cannot be had.
    bool reserve(uint32_t n);
    // Puts bytes back in front of what is kept (they come before it in the stream); false
    // (nothing changed) when they do not fit or the storage cannot be had.
    bool putBack(const unsigned char *bytes, uint32_t n);
    // Moves up to `max` bytes from the front into `out`; returns how many.
    uint32_t take(unsigned char *out, uint32_t max);
    // Copies up to `max` bytes from the front into `out`, keeping them; returns how many.
    uint32_t peek(unsigned char *out, uint32_t max) const;
    void clear() { length_ = 0; }

private:
    unsigned char *bytes_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
};

// What the read handler keeps of one connection between read events. The read handler and the
// receive worker use it under the table lock. A value-initialised state is an idle connection.
// A connection gets a value-initialised one with each claim (it is part of the connection, see
// trans/core/connection_parts.h), so nothing in it belongs to an earlier occupant of the number.
struct TcpReceiveState {
    // The running reception (set afresh when one starts).
    DleUnescapeState unescape;
    unsigned char header[kFrameHeaderSize] = {};
    uint32_t headerBytes = 0;
    bool headerDone = false;  // all 16 header bytes were read
    bool headerValid = false; // and they scanned: bytesToReceive is the announced length
    uint32_t bytesToReceive = 0;
    uint32_t receivedBytes = 0;
    uint32_t blocks = 0;
    unsigned char tail[kTcpTailSize] = {}; // the raw bytes that ended the last read, as published
    uint32_t tailLength = 0;
    // How many first bytes of the abort signal end the raw bytes read so far (0 to 3), its DLE one
    // that opens no pair. The signal is found however many reads it is spread over, and a frame
    // whose announced length is reached inside a signal is not complete.
    uint32_t abortPrefix = 0;
    // The first payload bytes stored, for matching an instruction without reading its file back.
    unsigned char firstPayload[kTcpInstructionTextSize] = {};
    uint32_t firstPayloadLength = 0;

    // After this side gave up a reception: what the peer had already sent of that frame is
    // dropped, until the peer's next frame begins or the line has been quiet for the receive
    // time-out. The escaped payload doubles every DLE, so a DLE SOH whose DLE opens no pair is
    // the header of the peer's next frame (a peer that had written the whole frame before it
    // learned of the abort goes on with its next ones, which must not be lost with it).
    bool discarding = false;
    uint64_t discardUntil = 0;
    bool discardSeeksFrame = false; // framed: a next frame's header ends the discarding
    uint32_t discardHeaderLeft = 0; // header bytes of the given-up frame not read yet
    bool discardPairOpen = false;   // the last byte dropped was a DLE that opened a pair

    // A read event came while a send was claimed; its bytes wait in the socket until the read
    // events are asked for again (then this is cleared).
    bool heldForSend = false;

    TcpCarry carry;
};

// The bytes kept aside for the connection's next reception.
inline uint32_t fnTcpCarried(const TcpReceiveState &state) { return state.carry.size(); }

// Where the dropping starts in the peer's stream.
enum class TcpDiscardFrom {
    kInsideFrame, // where the reception in the state stands (its header and DLE pair)
    kFrameStart,  // before a frame's header (a reception that could not start)
    kUnknown,     // nowhere known: only the quiet line ends the dropping
};
// Starts dropping what the peer sends, until the peer's next frame begins (framed connections) or
// the line has been quiet for `receiveTimeoutMs`.
void fnTcpStartDiscarding(TcpReceiveState &state, uint64_t now, uint32_t receiveTimeoutMs,
                          TcpDiscardFrom from = TcpDiscardFrom::kInsideFrame);

// A framed reception is complete once its header scanned and the announced payload was written,
// with no DLE pair left open at its end.
bool fnTcpFrameComplete(const TcpReceiveState &state);
// A framed reception that ends now is incomplete: its header never came whole, or it announced
// more than was written.
bool fnTcpFrameIncomplete(const TcpReceiveState &state);

// ---- read handler ----

// What the reception publishes after each read: the entry's counters as a host reads them.
struct TcpReceiveProgress {
    uint32_t receivedBytes;
    uint32_t bytesToReceive;
    uint32_t blocks;          // read events handled in this reception
    const unsigned char *tail; // the raw bytes of this read's end
    uint32_t tailLength;
};

// The connection as one read event of the read handler sees it.
class TcpReadPort {
public:
    virtual ~TcpReadPort() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t now() = 0;
    // nReceiveStatus of the entry.
    virtual uint16_t receiveStatus() = 0;
    // A send is claimed or running on the connection.
    virtual bool sendActive() = 0;
    // The worker of the reception before has not posted its final notification yet.
    virtual bool previousWorkerRunning() = 0;
    // The incoming file is open (the worker closes it when the reception has ended).
    virtual bool fileOpen() = 0;
    // Bytes wait in the socket.
    virtual bool bytesWaiting() = 0;
    // One recv of up to `size` bytes; the bytes read, 0 or less when nothing came.
    virtual int receive(unsigned char *out, uint32_t size) = 0;
    // The same without taking the bytes out of the socket.
    virtual int peek(unsigned char *out, uint32_t size) = 0;
    // Creates the incoming file, posts 300 and starts the worker. False when that failed (reported,
    // the receive state reset, the abort signal sent on a framed connection).
    virtual bool startReception() = 0;
    // The header scanned: its length (when `fields` >= 1) and type digit (when `fields` >= 2).
    virtual void headerScanned(const FrameHeaderScan &scan) = 0;
    // The abort signal came: the status text, and the send or the reception that it ends is marked
    // aborted (which wakes its worker).
    virtual void abortSignalReceived() = 0;
    // A frame header came inside the payload: the reception that it cut is marked aborted (the
    // peer gave it up, so no abort signal answers it) and the status text says so.
    virtual void frameCutByNextFrame() = 0;
    // An abort signal came while nothing was sent or received (one meant for a transfer that has
    // ended): it is dropped, with a status text.
    virtual void abortSignalOutsideTransfer() = 0;
    // Listening policy: true when `incoming` more payload bytes (in this read, beyond what was
    // published) take the reception past its largest size: it has been stopped, and only what was
    // allowed before is written. Asked in growing steps of 1 KiB until it cuts.
    virtual bool cutByPolicy(uint32_t incoming) = 0;
    // Appends payload to the incoming file. False when the write failed (reported with 910).
    virtual bool store(const unsigned char *bytes, uint32_t n) = 0;
    virtual void sendAbortSignal() = 0;
    // Resets the receive state of the entry (after a failed write).
    virtual void resetReception() = 0;
    virtual void publish(const TcpReceiveProgress &progress) = 0;
    // Wakes the receive worker.
    virtual void wakeWorker() = 0;
};

struct TcpReadSettings {
    bool framed;
    uint32_t receiveTimeoutMs;
};

// Handles one read event. `buffer` holds kTcpReadSize bytes. Returns the raw bytes taken (from the
// bytes kept aside or the socket), 0 when nothing was taken.
uint32_t fnTcpReadEvent(TcpReadPort &port, TcpReceiveState &state, const TcpReadSettings &settings,
                        unsigned char *buffer);

// ---- receive worker ----

// The reception as its worker sees it.
class TcpReceiveWorkerPort {
public:
    virtual ~TcpReceiveWorkerPort() = default;
    // Waits for a wake-up at most `ms`; true when woken.
    virtual bool wait(uint32_t ms) = 0;
    virtual void resetWake() = 0;
    // The entry was released or claimed again, or its receive state was reset (after a write
    // error, which was reported then).
    virtual bool gone() = 0;
    // The peer closed; what it sent has been read.
    virtual bool peerClosed() = 0;
    virtual uint16_t receiveStatus() = 0;
    // nReceiveBlocks.
    virtual uint32_t blocks() = 0;
    virtual bool frameComplete() = 0;
    // Milliseconds since the read handler last handled a read of this reception.
    virtual uint32_t sinceLastRead() = 0;
};

struct TcpReceiveWorkerSettings {
    bool framed;
    uint32_t receiveTimeoutMs;
};

enum class TcpReceiveWait {
    kEnded, // stop, abort, peer close, a complete frame or silence: the worker ends the reception
    kGone,  // nothing more is reported
};

// Waits until the reception has ended. A framed reception with a known length ends when its frame
// is complete; any reception ends after the receive time-out without a read, on a stop or abort,
// and when the peer has closed.
TcpReceiveWait fnRunTcpReceiveWait(TcpReceiveWorkerPort &port, const TcpReceiveWorkerSettings &settings);

// How an ended reception is reported.
struct TcpReceptionEnding {
    bool failed;          // 320; otherwise it is complete and delivered
    bool sendAbortSignal; // on failure: this side gives the frame up, the peer learns of it
};
// `incomplete`: a framed reception with fnTcpFrameIncomplete, or fewer bytes than announced.
TcpReceptionEnding fnTcpReceptionEnding(uint16_t receiveStatus, bool framed, bool incomplete, bool peerClosed);

// The next step of a peer's close, once everything that could be read has been (the control
// thread's fnContinuePeerClose). A close event is believed only when the stream has ended; bytes
// that wait are received first.
struct TcpPeerCloseView {
    bool streamEnded;    // a read returned the end of the stream or an error
    bool bytesWait;      // bytes wait in the socket or aside
    bool workerRunning;  // a reception's worker has not ended
    bool sendHoldsBytes; // a send of this side is claimed and the read handler left the bytes for it
    bool mayLookAgain;   // the reads that took nothing while bytes wait have not run out of time
};
enum class TcpPeerCloseStep {
    kWaitForWorker, // the worker's end comes back (told of the end if the stream has ended)
    kWaitForSend,   // the send's end comes back (stopped first if the stream has ended)
    kNotThePeers,   // the stream goes on: the close event was not the peer's
    kLookAgain,     // bytes wait that no read took, the stream goes on: read again from the queue
    kEnd,           // the connection ends (code 0); whatever still waits goes with it
};
TcpPeerCloseStep fnTcpPeerCloseStep(const TcpPeerCloseView &view);

} // namespace qortrans
