// The decisions of the TCP sender, apart from the socket: the pieces a file is written in, the
// frame header with the first piece, the frame's announced length against what the file still
// holds, the byte counters, the XON wait and the pauses of a paced raw send, when a stop or an
// abort ends the send, which endings send the abort signal, and that no write is left pending
// when the worker ends. The worker (sender.cpp) implements the port with overlapped WSASend on
// the data socket; the loop itself is pure logic.
//
// Framed files and raw sends without byte delay or triggers go out in pieces that adapt to the
// link: a piece starts at 1 KiB, doubles (up to 256 KiB) while writes complete well inside the
// write period, and shrinks to what the link carried in a quarter period when a write takes
// more than half of it. A stop is seen before every piece and at every expiry of the period
// while a write is pending, so pieces that the link carries within the period keep a stop as
// prompt as the 1 KiB chunks did. Raw sends with a byte delay or triggers keep their chunks of
// one byte or 1024 bytes and their pauses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trans/transfer/frame.h"

namespace qortrans {

constexpr uint32_t kTcpPieceMin = 1024;      // the first piece, and the chunk of a paced raw send
// Under Wine every write costs a few server round trips whatever its size, so the largest piece is
// what makes a fast link fast: 256 KiB carry about twice what 64 KiB pieces do on 127.0.0.1.
constexpr uint32_t kTcpPieceMax = 256 * 1024; // payload bytes of the largest piece
constexpr uint32_t kTcpTriggerCount = 5;

// Where the loop keeps a piece: the bytes read from the file, and the bytes as they go on the
// wire (the frame header ahead of the first piece, every DLE doubled). No piece holds more than
// `capacity` payload bytes (at least kTcpPieceMin, at most kTcpPieceMax).
struct TcpSendBuffers {
    unsigned char *read;  // room for `capacity` bytes
    unsigned char *wire;  // room for kFrameHeaderSize + 2 * `capacity` bytes
    uint32_t capacity;
};

// Room for pieces of up to `Capacity` payload bytes. The largest is big, so the worker keeps it
// on the heap; a send that fits the first piece takes the smallest on the stack.
template <uint32_t Capacity> struct TcpSendStorage {
    static_assert(Capacity >= kTcpPieceMin && Capacity <= kTcpPieceMax, "a piece between the first and the largest");
    unsigned char read[Capacity];
    unsigned char wire[kFrameHeaderSize + 2 * Capacity];
    TcpSendBuffers buffers() { return {read, wire, Capacity}; }
};

enum class TcpWriteStart {
    kCompleted, // done at once; the byte count is valid
    kPending,   // WSA_IO_PENDING: wait for it
    kFailed,
    kHandOver,  // the port cannot wait for the rest here (the host's own thread): `bytes` of it
                // were written (maybe 0), the loop stops at once and the send goes on elsewhere
                // (kHandedOver)
};

enum class TcpWriteWait {
    kSignalled, // the pending write completed
    kTimedOut,
    kFailed,
};

// How a send ends; the worker turns it into the status text and the one final notification.
enum class TcpSendOutcome {
    kComplete,        // everything written (and a device server drained): 210
    kStopped,         // stop requested on this side (240): 220, abort signal on framed connections
    kAborted,         // abort signal from the peer (245): 220
    kComServerFailed, // every byte was written, but the device server did not confirm them (its
                      // status query failed, it did not drain in time, or the send was stopped
                      // after the last byte): 220
    kWriteFailed,     // the socket write failed: 220, abort signal
    kFileShortened,   // the file ended before the length its frame announced: 220, abort signal
    kReadFailed,      // reading the file failed: 920, abort signal
    kTooLarge,        // a frame cannot announce a file of 2 GiB or more: 220 with 0, nothing sent
    kGone,            // the entry was released under the worker: its own ending applies
    kHandedOver,      // the port handed the send over (kHandOver): not ended, no abort signal;
                      // sentBytes and writes say where it stood
};

// The send side of a TCP connection as the send loop sees it.
class TcpSendPort {
public:
    virtual ~TcpSendPort() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t now() = 0;
    virtual void sleep(uint32_t ms) = 0;
    // nSendStatus of the entry; 0 once the entry was released or its send state reset.
    virtual uint16_t sendStatus() = 0;
    // One byte from the socket during the XON wait, without waiting: 1 when a byte came.
    virtual int receiveByte(uint8_t &byte) = 0;
    // The device server's status query (drain test or plain): 0 done, -3 not drained yet.
    virtual int comServerQuery(bool drainTest) = 0;
    // Reads up to `max` bytes of the file; bytes read, 0 at its end, -1 on failure.
    virtual int readFile(unsigned char *into, uint32_t max) = 0;
    // Starts an overlapped write of `count` bytes; `bytes` is valid when it completed at once or
    // handed over. The bytes stay untouched until the write completed or was cancelled.
    virtual TcpWriteStart startWrite(const unsigned char *data, uint32_t count, uint32_t &bytes) = 0;
    virtual TcpWriteWait waitWrite(uint32_t ms) = 0;
    // The byte count of the write once its wait was signalled; false when it failed.
    virtual bool writeResult(uint32_t &bytes) = 0;
    // Cancels the pending write and collects its completion, so its bytes may be reused. True
    // when the write had completed before the cancel took hold: `bytes` is then its byte count.
    // False when it was cancelled (any part of it may be on the line) or failed.
    virtual bool cancelWrite(uint32_t &bytes) = 0;
    // A write completed: the running totals (nSentBytes, nSendWrites).
    virtual void account(uint32_t sentBytes, uint32_t writes) = 0;
    // A trigger mark was used (its pause is over): nTriggerMark entry `index` becomes 0.
    virtual void clearTriggerMark(uint32_t index) = 0;
    // The send ended: the status text and the final notification. Called once, before the abort
    // signal (whose own status text then stands).
    virtual void ended(TcpSendOutcome outcome, uint32_t sentBytes) = 0;
    // Sends what of the frame header has not gone out yet (`headerLeft` bytes, maybe 0), then
    // the abort signal.
    virtual void sendAbortSignal(const unsigned char *headerLeft, uint32_t count) = 0;
};

struct TcpSendSettings {
    bool framed = false;         // types 2 and 3
    uint16_t dataType = 0;       // the frame header's type digit
    uint64_t fileSize = 0;       // taken once from the open file; a frame announces it
    bool waitForXon = false;     // raw connections only
    uint8_t xon = 0x11;
    uint32_t sendTimeoutMs = 0;  // the period of a write's wait (100 ms when 0)
    uint32_t byteDelayMs = 0;    // raw: a sleep before every byte, each byte a write of its own
    bool triggers = false;       // raw: trigger texts are set (chunks of 1024 and their marks)
    uint32_t triggerMark[kTcpTriggerCount] = {};
    uint32_t triggerPause[kTcpTriggerCount] = {};
    bool comServer = false;      // the peer is a device server: query it at the start and the end
    uint32_t drainLimitMs = 10000; // how long after the last byte the device server may take to drain
    // A send handed over (kHandedOver) goes on: its start (the device server's query, the XON
    // wait) is behind it, and its first `wireBytesWritten` bytes are on the wire already. The
    // loop produces them again and takes them as written, with no status check in between, so
    // the counters and an abort signal's header follow the wire as it stands.
    bool resumed = false;
    uint32_t wireBytesWritten = 0;
};

struct TcpSendResult {
    TcpSendOutcome outcome;
    uint32_t sentBytes;
    uint32_t writes;
};

// The period of a write's wait: the send time-out, 100 ms when that is 0.
uint32_t fnTcpWritePeriodMs(uint32_t sendTimeoutMs);

// The next piece after a write of `written` wire bytes that took `elapsedMs`: twice `piece`
// when the write took at most a quarter of the period; when it took more than half of it, what
// the link carried in a quarter period (a power of two, at least kTcpPieceMin); else unchanged.
// Never above kTcpPieceMax.
uint32_t fnNextTcpPiece(uint32_t piece, uint32_t written, uint64_t elapsedMs, uint32_t periodMs);

// Runs a send from the first status query to its end (ended() called, the abort signal sent
// where the ending calls for it), or until the port hands it over. When it returns, no write is
// pending. The bytes a send puts on the wire follow from the settings and the file alone, not
// from how the pieces were cut, so a send handed over after k wire bytes goes on by running the
// loop again with a port that takes its first k bytes as written.
TcpSendResult fnRunTcpSend(TcpSendPort &port, const TcpSendSettings &settings, const TcpSendBuffers &buffers);

} // namespace qortrans
