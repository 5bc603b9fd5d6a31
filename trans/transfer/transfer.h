// Sending and receiving on TCP connections: the pieces that the send export, the sender worker and
// the read handler share.
#pragma once

#include <winsock2.h>

#include <cstdint>

#include "trans/core/connection_parts.h"

namespace qortrans {

// What a send hands to the sender worker of a TCP connection.
struct SenderParameters {
    uint16_t number;
    uint32_t generation;
    // An instruction sent from memory: its bytes (new[], the worker's from the start on) and
    // length; null to send szSendFile.
    const unsigned char *instruction;
    uint32_t instructionLength;
    // A send that began on the host's thread and was handed over: its start (200, the status)
    // is done and this many of its wire bytes are written.
    bool resumed;
    uint32_t wireBytesWritten;
};

// Sends on a TCP connection (types 1 to 3); called by the send export. With `instruction` it
// sends those `length` bytes (taking them over, also when it returns false: they are freed then)
// instead of szSendFile. A short instruction whose frame fits one piece, on a connection without
// pacing, XON wait or device server, is sent on the caller's thread when the connection's
// sender worker is idle: a write the socket takes at once needs no thread switch, and the send
// has ended (its 210 posted) when this returns; a write the socket cannot take at once hands the
// send over to the worker. Everything else runs on the connection's sender worker.
// `generation` is the connection's whose send side the call claimed.
bool fnStartSocketSender(uint16_t number, uint32_t generation, const unsigned char *instruction = nullptr,
                         uint32_t length = 0);

// The control thread asks again for the read events of a connection once a reception ended, so
// bytes of a following frame that wait in the socket start the next reception.
constexpr UINT WM_TRANSFER_REARM_READ = WM_APP + 3; // wParam: connection number, lParam: generation
void fnRearmReadEvents(uint16_t number, uint32_t generation);
// Posts that request for the connection as it is now.
void fnAskForReadEvents(uint16_t number);
// The end of a send: the read handler leaves the peer's bytes in the socket while a send is
// claimed, so when a read event came meanwhile the read events are asked for again. Under the
// table lock (the core's hook).
void fnSendSideReleased(uint16_t number);

// A new connection's part for its receptions (trans/core/connection_parts.h); the core's hook.
ConnectionPart *fnMakeReceivePart();

} // namespace qortrans
