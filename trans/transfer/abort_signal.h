// Sending the abort signal on a framed connection.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace qortrans {

// What goes with every abort signal this side sends: the connection's last transfer counts as
// given up (its close stays abortive) and the status text says the signal went. For a sender
// that writes the signal itself.
void fnNoteAbortSignalSent(uint16_t number);

// Sends DLE CAN DLE EOT whole (a socket that takes it in part gets the rest as its buffer drains,
// for at most 200 ms; a signal cut short is reported in the status text) and sets the status text;
// nothing for INVALID_SOCKET. Callers use it only on framed connections (types 2 and 3).
void fnSendAbortSignal(SOCKET s);

} // namespace qortrans
