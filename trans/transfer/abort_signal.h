// Sending the abort signal on a framed connection.
#pragma once

#include <winsock2.h>

namespace qortrans {

// Sends DLE CAN DLE EOT with one send call (its result is ignored) and sets the status text;
// nothing for INVALID_SOCKET. Callers use it only on framed connections (types 2 and 3).
void fnSendAbortSignal(SOCKET s);

} // namespace qortrans
