// Where the listening policy meets the connections accepted on listening ports: a hook at
// accept, one at each read of a reception and one at its end, one in the send export, and the
// idle timer of the control window. Without a policy file every hook lets everything through.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace qortrans {

// Accept, on the control thread, right after accept() gave `accepted` for the claimed entry
// `number` of a listening port. Records the peer's address. False when the policy refuses the
// peer: the socket is closed, the entry released (no 500 for it), the refusal reported (status
// text, error log, notification 530 to `listener`); the caller stops.
bool fnPolicyAdmitPeer(uint16_t number, SOCKET accepted, const sockaddr_in &peer, uint16_t port, HWND listener);

// "a.b.c.d:port" of the peer of an accepted connection ("?" for any other connection).
void fnPolicyPeerText(uint16_t number, wchar_t (&out)[32]);

// Each read of a reception, before `incoming` payload bytes are written. True when the reception
// is past the largest size of its port: it has been stopped (it ends with 320 and the abort signal
// to the peer, and its file is deleted) and the bytes must not be written.
bool fnPolicyCutsReception(uint16_t number, uint32_t incoming);

// The end of a reception that ended without result: when the policy cut it, the status text and
// the error log say so (after the general text of an ended reception).
void fnPolicyReportReceptionEnd(uint16_t number);

// A send was started on the connection: it is not idle.
void fnPolicyNoteActivity(uint16_t number);

// The idle timer of the control window: closes accepted connections that had nothing to do for
// their port's idle time.
constexpr UINT_PTR kPolicyIdleTimer = 0x5150;
void fnPolicyIdleTick();

} // namespace qortrans
