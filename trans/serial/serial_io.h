// One overlapped operation at a time on a COM port, as the serial workers use it: started, waited
// for together with the worker's wake event, its result read, or cancelled and collected before
// its record, buffer or event are reused or go away.
#pragma once

#include <windows.h>

#include <cstdint>

#include "trans/serial/serial_loops.h"

namespace qortrans {

class SerialOverlapped {
public:
    SerialOverlapped() = default;
    ~SerialOverlapped();
    SerialOverlapped(const SerialOverlapped &) = delete;
    SerialOverlapped &operator=(const SerialOverlapped &) = delete;

    // Creates the manual-reset event of the record (unsignalled, no name).
    bool create();
    bool pending() const { return pending_; }

    SerialIoStart read(HANDLE port, void *buffer, uint32_t count, uint32_t &bytes);
    SerialIoStart write(HANDLE port, const void *buffer, uint32_t count, uint32_t &bytes);
    // Waits for the pending operation, or for `wake` (may be nullptr).
    SerialIoWait wait(uint32_t ms, HANDLE wake);
    // The result of a completed operation, fetched without waiting.
    SerialIoResult result(uint32_t &bytes);
    // Cancels the pending operation (if any) and waits for its completion.
    void cancel();

private:
    SerialIoStart started(BOOL done, uint32_t &bytes);

    HANDLE port_ = nullptr;
    HANDLE event_ = nullptr;
    OVERLAPPED overlapped_ = {};
    bool pending_ = false;
};

} // namespace qortrans
