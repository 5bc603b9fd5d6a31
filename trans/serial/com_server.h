// Talking to a networked COM server over its control connection: the settings exchange when a
// connection is made, the status query around transfers, and the reset connection.
#pragma once

#include <cstdint>

#include "qortrans.h"

namespace qortrans {

// Reads the device's block, writes the connection's serial settings into it and sends it back:
// 0, or -1 when the exchange failed. Nothing is exchanged for modes other than 1 and 2 (0).
int fnComServerApplySettings(uint16_t number);

// Reads the device's block: 0 no COM server or no error, -1 exchange failed, -2 error bit set,
// -3 (drain test only) the device has not finished sending.
int fnComServerQueryStatus(uint16_t number, bool drainTest);

// Starts the reset thread for a device whose connect was refused or timed out (modes 1 and 2).
void fnStartComServerReset(const ConnectionEntry &entry);

} // namespace qortrans
