// Serial connections (type 4): COM ports and their sender and receiver.
#pragma once

#include <windows.h>

#include <cstdint>

#include "trans/serial/serial_settings.h"

namespace qortrans {

// Starts the serial sender for a send the send export has prepared; false if it cannot start.
bool fnStartSerialSender(uint16_t number, uint32_t generation);

// Copies the computed values into the system's records; every other field keeps its value.
void fnApplySerialLineSettings(DCB &dcb, const SerialLineSettings &settings);
void fnApplySerialTimeouts(COMMTIMEOUTS &timeouts, const SerialTimeouts &settings);

// A serial worker registers the event that wakes it when its port is closed: fnCloseSerialPort
// wakes the connection's workers, waits a bounded time for them to end and only then releases the
// entry, so a host that closes and reopens a port finds it free. Returns the event (the worker
// closes it with the unregistration), or nullptr if it could not be created.
HANDLE fnRegisterSerialWorker(uint16_t number);
void fnUnregisterSerialWorker(uint16_t number, HANDLE wake);

// The worker's own handle of the connection's port, so a release that closes the entry's handle
// never leaves it with a closed (or reused) one; nullptr if the connection has no port.
HANDLE fnDuplicatePortHandle(uint16_t number);

} // namespace qortrans
