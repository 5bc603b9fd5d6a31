// Receiving on TCP connections: the read events of data sockets, handled on the control thread.
#pragma once

#include <winsock2.h>

namespace qortrans {

void fnHandleReadEvent(SOCKET s);

} // namespace qortrans
