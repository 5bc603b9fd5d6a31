// The decisions of the serial receiver and sender, apart from the port: when to read, how long to
// wait, when a file is complete, when a send stops, and that no overlapped operation is left
// pending when a worker ends. The workers (serial_receiver.cpp, serial_sender.cpp) implement the
// port interfaces with overlapped I/O on a COM port; the loops themselves are pure logic.
#pragma once

#include <cstdint>

#include "trans/serial/serial_settings.h"

namespace qortrans {

enum class SerialIoStart {
    kCompleted, // done at once; the byte count is valid
    kPending,   // ERROR_IO_PENDING: wait for it
    kFailed,
};

enum class SerialIoWait {
    kSignalled, // the pending operation completed
    kTimedOut,
    kWoken,     // the port is being closed: end as if stopped
    kFailed,
};

// ---- receiver ----

// The receive side of a serial connection as the receive loop sees it. The buffer of the reads
// lives behind this interface.
class SerialReceivePort {
public:
    virtual ~SerialReceivePort() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t now() = 0;
    // nReceiveStatus of the entry; 0 once the entry was released or its receive state reset.
    virtual uint16_t receiveStatus() = 0;
    // Writes the XON byte as an overlapped write that is not waited for (its own record and buffer).
    virtual void startXon(uint8_t xon) = 0;
    // Completes the XON write, cancelling it if it is still pending.
    virtual void finishXon() = 0;
    virtual void purge(uint32_t flags) = 0;
    // The port is purged and XON is on its way: from here on every byte that arrives belongs to
    // the file. The worker lets its starter go on only now.
    virtual void ready() = 0;
    virtual uint32_t baudRate() = 0;
    // Starts an overlapped read of up to `chunk` bytes; `bytes` is valid when it completed at once.
    virtual SerialIoStart startRead(uint32_t chunk, uint32_t &bytes) = 0;
    virtual SerialIoWait waitRead(uint32_t ms) = 0;
    // The result of the read once its wait was signalled, fetched without waiting.
    virtual SerialIoResult readResult(uint32_t &bytes) = 0;
    // Cancels the pending read and collects its completion, so its record and buffer may go.
    virtual void cancelRead() = 0;
    // The first bytes of the file arrived (status 300, its text and notification).
    virtual void firstData() = 0;
    // Appends the `bytes` just read to the file and counts them; false when the write failed.
    virtual bool store(uint32_t bytes) = 0;
};

struct SerialReceiveSettings {
    bool sendXon;
    uint8_t xon;
    int32_t receiveTimeoutMs;
};

enum class SerialReceiveOutcome {
    kComplete,    // data arrived and then the line was silent for the receive time-out
    kStopped,     // stop or abort requested, or the port is being closed
    kReadFailed,
    kWriteFailed,
    kGone,        // the entry was released under the worker; nothing more is reported
};

// Runs a receive from the worker's set-up (XON, purge, chunk size) to its end. When it returns,
// no read and no XON write is pending.
SerialReceiveOutcome fnRunSerialReceive(SerialReceivePort &port, const SerialReceiveSettings &settings);

// ---- sender ----

class SerialSendPort {
public:
    virtual ~SerialSendPort() = default;
    // nSendStatus of the entry; 0 once the entry was released or its send state reset.
    virtual uint16_t sendStatus() = 0;
    // Saves the port state and turns XON/XOFF flow control off in both directions, so the XON
    // byte reaches the worker instead of the driver.
    virtual void suspendSoftwareFlow() = 0;
    // Writes the saved state back.
    virtual void restorePortState() = 0;
    // Starts an overlapped read of one byte during the XON wait.
    virtual SerialIoStart startByteRead(uint32_t &bytes, uint8_t &byte) = 0;
    virtual SerialIoResult byteReadResult(uint32_t &bytes, uint8_t &byte) = 0;
    // Waits for the pending operation (a byte read or a write).
    virtual SerialIoWait waitIo(uint32_t ms) = 0;
    // Cancels the pending operation and collects its completion.
    virtual void cancelIo() = 0;
    virtual void sleep(uint32_t ms) = 0;
    virtual void purge(uint32_t flags) = 0;
    virtual uint32_t baudRate() = 0;
    // Reads up to `max` bytes of the file into the buffer; bytes read, 0 at its end, -1 on failure.
    virtual int readFile(uint32_t max) = 0;
    // Starts an overlapped write of `count` buffered bytes from `offset`.
    virtual SerialIoStart startWrite(uint32_t offset, uint32_t count, uint32_t &bytes) = 0;
    virtual SerialIoResult writeResult(uint32_t &bytes) = 0;
    // A write completed: the running totals of bytes and writes.
    virtual void account(uint32_t sentBytes, uint32_t writes) = 0;
};

struct SerialSendSettings {
    bool waitForXon;
    uint8_t xon;
    int32_t receiveTimeoutMs; // each wait for the XON byte
    int32_t sendTimeoutMs;    // chunk size and the period of a write's wait
};

enum class SerialSendOutcome {
    kComplete,
    kStopped,     // stop or abort, also during the XON wait, or the port is being closed
    kWriteFailed,
    kReadFailed,  // reading the file failed
    kGone,
};

struct SerialSendResult {
    SerialSendOutcome outcome;
    uint32_t sentBytes;
};

// Runs a send from the XON wait to its end. When it returns, no operation is pending.
SerialSendResult fnRunSerialSend(SerialSendPort &port, const SerialSendSettings &settings);

} // namespace qortrans
