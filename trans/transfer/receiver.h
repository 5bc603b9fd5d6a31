// Receiving on TCP connections: the read events of data sockets, handled on the control thread.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace qortrans {

void fnHandleReadEvent(SOCKET s);

// For tests: called by a receive worker whose reception ended complete, right before it is
// converted and delivered, so a test can release the entry at that moment. Null in the library.
extern void (*fnReceiveWorkerBeforeDelivery)(uint16_t number);

} // namespace qortrans
