// What a serial connection computes from its settings: the port's time-outs and line settings,
// the chunk sizes of the receiver and the sender, the purge flags, and how the result of an
// overlapped port operation reads. Pure logic, no Win32: the glue copies these values into the
// system's records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

// PurgeComm flags, as the system numbers them.
constexpr uint32_t kPurgeTxAbort = 0x0001;
constexpr uint32_t kPurgeRxAbort = 0x0002;
constexpr uint32_t kPurgeTxClear = 0x0004;
constexpr uint32_t kPurgeRxClear = 0x0008;
// Both directions: opening a port, starting a receive, and before a send.
constexpr uint32_t kPurgeBoth = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear;
// The receiver after it wrote XON: clearing the transmit side too could discard the XON before it
// left the port, and the peer would wait for it for ever.
constexpr uint32_t kPurgeReceiveSide = kPurgeRxAbort | kPurgeRxClear;

// Largest driver queue the open accepts, and the largest block read or written at once.
constexpr uint32_t kMaxSerialQueue = 16384;
constexpr uint32_t kSerialChunkMax = 1024;
// Longest line end (in characters as typed, before decoding) of a converting serial connection.
constexpr size_t kMaxSerialLineEnd = 12;

// Milliseconds of one character at 12 bits per character: (1.0 / (baud / 12.0)) * 1000.0.
double fnSerialCharacterMs(uint32_t baudRate);

// The absolute value cut towards zero, reduced to its low 32 bits. A value that has no integer
// part to take (infinite, not a number, or beyond 64 bits) gives 0.
uint32_t fnSerialTrunc(double value);

struct SerialTimeouts {
    uint32_t readInterval;
    uint32_t readTotalMultiplier;
    uint32_t readTotalConstant;
    uint32_t writeTotalMultiplier;
    uint32_t writeTotalConstant;
};
SerialTimeouts fnSerialTimeouts(uint32_t baudRate);

// Handshake bits of the open call.
constexpr uint32_t kHandshakeXonXoff = 1;
constexpr uint32_t kHandshakeRtsCts = 2;
constexpr uint32_t kHandshakeDtrDsr = 4;

// The line control values of the system (fRtsControl, fDtrControl).
constexpr uint8_t kLineControlEnable = 1;
constexpr uint8_t kLineControlHandshake = 2;

// Every field of the device control block the open sets; the others keep what the port reported.
struct SerialLineSettings {
    uint32_t baudRate;
    uint8_t byteSize;
    uint8_t stopBits;
    uint8_t parity;
    uint8_t fBinary;
    uint8_t fParity;
    uint8_t fOutxCtsFlow;
    uint8_t fOutxDsrFlow;
    uint8_t fDtrControl;
    uint8_t fDsrSensitivity;
    uint8_t fTXContinueOnXoff;
    uint8_t fOutX;
    uint8_t fInX;
    uint8_t fErrorChar;
    uint8_t fNull;
    uint8_t fRtsControl;
    uint8_t fAbortOnError;
    uint16_t xonLim;
    uint16_t xoffLim;
    uint8_t xonChar;
    uint8_t xoffChar;
    uint8_t errorChar;
    uint8_t eofChar;
    uint8_t evtChar;
    uint16_t wReserved;
};
// The 16-bit arguments arrive already reduced to their low 16 bits; data bits, stop bits and
// parity use their low byte.
SerialLineSettings fnSerialLineSettings(uint32_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
                                        uint32_t handshake, uint16_t inQueue, uint8_t xon, uint8_t xoff);

// The conversion settings a serial connection accepts: with conversion on, a line end of 1 to 12
// characters as typed, and filter characters when the filter drops listed characters.
bool fnSerialConversionSettingsValid(uint16_t textConversion, size_t lineEndChars, uint16_t filterMode,
                                     size_t filterChars);

// Bytes per read of the receiver: 1024 when 1024 characters take less than a fifth of the receive
// time-out, else what the line carries in that fifth; never above 1024, never 0 (a chunk of 0
// would make every read empty and the file would never start).
uint32_t fnSerialReceiveChunk(uint32_t baudRate, int32_t receiveTimeoutMs);
// Bytes per write of the sender: the same against the whole send time-out; at least 1.
uint32_t fnSerialSendChunk(uint32_t baudRate, int32_t sendTimeoutMs);

// How long a file may stay silent, and how long one wait lasts: the receive time-out's absolute
// value.
uint32_t fnSerialSilenceMs(int32_t receiveTimeoutMs);
// The period at which a sender waiting for a write looks for a stop: the send time-out, or 100 ms
// when it is 0 or negative (0 would spin, a negative one would read as no limit at all).
uint32_t fnSerialWritePeriodMs(int32_t sendTimeoutMs);

// The outcome of an overlapped port operation.
enum class SerialIoResult {
    kData,   // bytes were transferred
    kEmpty,  // the port's own time-out expired without a byte
    kFailed, // any other error
};
// Reads the result of GetOverlappedResult or of an operation that completed at once. A port
// time-out without data reports success with 0 bytes on Windows and the error ERROR_TIMEOUT
// under some emulations; both are an empty transfer (with whatever count the system reported).
SerialIoResult fnClassifySerialResult(bool succeeded, uint32_t error, uint32_t bytes);

constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorTimeout = 1460;

} // namespace qortrans
