// TCP connections: outbound connects, listening and accepting, closing and reconnecting. The
// event handlers run on the control thread, called by the control window's dispatch.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace qortrans {

constexpr long kOutboundEvents = FD_READ | FD_CONNECT | FD_CLOSE;            // 0x31
constexpr long kListenEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;    // 0x2B

// Options of every data socket (outbound and accepted): linger 0, so a release resets the
// connection at once (a close turns it off again, see close.cpp), and no send delay, since the
// frames are small and a peer's delayed acknowledgement would otherwise hold each of them back.
// Returns false when the linger option could not be set; the send delay is a matter of speed only.
bool fnSetDataSocketOptions(SOCKET s);

// Connect and close events of data sockets, for the connection that held `s` in the given
// generation when the event was taken from the queue (the dispatch looks it up); an entry that
// has been released or claimed again since is left alone.
void fnHandleConnectEvent(SOCKET s, uint16_t number, uint32_t generation, int error);
// The outcome of a connect, for the connection of `generation` (nothing when it is gone): 100, or
// 110 with `error` and the release (with the COM-server reset when `resetDue`). Called by the
// connect event, and by a COM server's set-up once its control exchange has ended.
void fnDecideConnect(uint16_t number, uint32_t generation, bool success, bool resetDue, int error);
// A close event of a connection that the host is closing (fnCloseSocketServerConnect waits for
// it): the socket is closed and the host's call woken. False when the host is not closing it (the
// peer closed: the receiver reads what it sent first, see receiver.h); true when handled or when
// the connection is gone.
bool fnHandleHostCloseEvent(SOCKET s, uint16_t number, uint32_t generation);
// Ends a connection whose peer closed, once everything it sent has been received: the socket is
// closed, the entry released, code 0 posted with the statuses `sendStatus` and `receiveStatus`,
// and a raw outbound connection reconnected. Nothing for a connection released meanwhile.
void fnEndClosedConnection(uint16_t number, uint32_t generation, uint16_t sendStatus, uint16_t receiveStatus);
// Accept events of listening sockets.
void fnHandleAcceptEvent(SOCKET s, int error);

// After "no free number" (520) the listening socket gets no new accept event until accept is
// called. A release that frees a number calls this; the control thread then asks again for the
// accept events of every listening socket, so a waiting peer is accepted.
constexpr UINT WM_TRANSFER_REARM = WM_APP + 2; // posted to the control window
void fnNoteConnectionFreed();
void fnRearmListenSockets();

} // namespace qortrans
