// Receiving on TCP connections: the read events of data sockets, handled on the control thread.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace qortrans {

// A read event of data socket `s`, for the connection that held it in `generation` when the event
// was taken from the queue (the dispatch looks it up); a connection released since is left alone.
void fnHandleReadEvent(SOCKET s, uint16_t number, uint32_t generation);

// A close event of data socket `s` whose host is not closing it. The close is believed only once
// a read returns the end of the stream or an error: until then what the peer sent is received,
// every frame that arrived complete delivered (a cut one ends with 320), and the connection is
// released only after the jobs that hold its bytes back have ended. Nothing of it waits on the
// control thread: such a job's end brings the close back (fnContinuePeerClose). A close event that
// the stream does not confirm is dropped.
void fnBeginPeerClose(SOCKET s, uint16_t number, uint32_t generation);
void fnContinuePeerClose(uint16_t number, uint32_t generation);

// For tests: where a receive worker calls fnReceiveWorkerHook, so a test can release the entry at
// the moment no interleaving through the DLL can be relied on to hit. Null in the library.
enum class ReceiveWorkerPoint {
    kBeforeDelivery, // the reception ended complete; it is about to be converted and delivered
    kEnd,            // the worker has posted what it had to post and is about to end
};
extern void (*fnReceiveWorkerHook)(uint16_t number, ReceiveWorkerPoint point);

} // namespace qortrans
