// Talking to a networked COM server over its control connection: the settings exchange when a
// connection is made, the status query around transfers, and the reset connection.
#pragma once

#include <winsock2.h>

#include <cstdint>

#include "qortrans.h"
#include "trans/serial/com_server_block.h"

namespace qortrans {

// Time limit of every call on a control connection, and of the device's drain after a send: the
// larger of the connection's time-outs, 10 s when both are 0.
unsigned fnComServerTimeoutMs(const ConnectionEntry &entry);

// The serial settings of a connection, as the settings exchange writes them into the block.
ComServerSettings fnComServerSettingsOf(const ConnectionEntry &entry);

// The settings exchange on a control socket of the caller's own: reads the device's block, writes
// `settings` into it and sends it back: 0, or -1 when the exchange failed. Nothing is exchanged
// for modes other than 1 and 2 (0).
int fnComServerApplySettings(SOCKET control, const ComServerSettings &settings);

// Reads the device's block on the connection's control socket: 0 no COM server or no error, -1
// exchange failed, -2 error bit set, -3 (drain test only) the device has not finished sending.
int fnComServerQueryStatus(uint16_t number, bool drainTest);

// Starts the reset thread for a device whose connect was refused or timed out (modes 1 and 2).
void fnStartComServerReset(const ConnectionEntry &entry);

} // namespace qortrans
