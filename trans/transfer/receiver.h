// Receiving on TCP connections: the read events of data sockets, handled on the control thread.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace qortrans {

void fnHandleReadEvent(SOCKET s);

// For tests: where a receive worker calls fnReceiveWorkerHook, so a test can release the entry at
// the moment no interleaving through the DLL can be relied on to hit. Null in the library.
enum class ReceiveWorkerPoint {
    kBeforeDelivery, // the reception ended complete; it is about to be converted and delivered
    kEnd,            // the worker has posted what it had to post and is about to end
};
extern void (*fnReceiveWorkerHook)(uint16_t number, ReceiveWorkerPoint point);

} // namespace qortrans
