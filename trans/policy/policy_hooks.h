// Where the listening policy meets the connections accepted on listening ports: a hook at
// accept, at each read of the socket, at a reception's begin, header, reads and end, one in the
// send export, and the timer of the control window (idle time, reception rate, the close after a
// cut reception). Without a policy file every hook lets everything through.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "trans/core/connection_parts.h"

namespace qortrans {

// Accept, on the control thread, right after accept() gave `accepted` for the claimed entry
// `number` of a listening port. Records the peer's address. False when the policy refuses the
// peer: the socket is closed, the entry released (no 500 for it), the refusal reported (status
// text, error log, notification 530 to `listener`); the caller stops.
bool fnPolicyAdmitPeer(uint16_t number, SOCKET accepted, const sockaddr_in &peer, uint16_t port, HWND listener);

// "a.b.c.d:port" of the peer of an accepted connection ("?" for any other connection).
void fnPolicyPeerText(uint16_t number, wchar_t (&out)[32]);

// Each read of the socket of an accepted connection (`bytes` as recv returned them), under the
// table lock: the bytes the peer sent, which the lowest reception rate counts.
void fnPolicyNoteRead(uint16_t number, int bytes);

// A reception began (after its first read), under the table lock: its rate is measured from now.
void fnPolicyReceptionBegins(uint16_t number);

// The reception's 16 header bytes are in; `scanned`: they announce a length. A port that refuses
// frames whose header does not scan stops the reception here (it ends with 320, nothing written,
// and the connection is closed after it). Under the table lock.
void fnPolicyHeaderScanned(uint16_t number, bool scanned);

// The policy stopped the connection's reception for its rate or its header and closes the
// connection once that reception has ended: nothing more is read from it. Under the table lock.
bool fnPolicyClosing(uint16_t number);

// Each read of a reception, before `incoming` payload bytes are written. True when the reception
// is past the largest size of its port: it has been stopped (it ends with 320 and the abort signal
// to the peer, and its file is deleted) and the bytes must not be written.
bool fnPolicyCutsReception(uint16_t number, uint32_t incoming);

// The end of a reception that ended without result: when the policy cut it, the status text and
// the error log say so (after the general text of an ended reception). Under the table lock: the
// log entry is queued, and written by fnPolicyFlushLog.
void fnPolicyReportReceptionEnd(uint16_t number);

// The receive worker, outside the table lock, before it posts a reception's final notification:
// writes the log entries queued so far, so a host that reads the log on 320 finds the reason.
void fnPolicyFlushLog();

// A new connection's part for the policy (trans/core/connection_parts.h); the core's hook.
ConnectionPart *fnMakeListenPolicyPart();

// A send was started on the connection: it is not idle.
void fnPolicyNoteActivity(uint16_t number);

// The policy's timer of the control window: closes accepted connections that had nothing to do for
// their port's idle time, stops receptions below their port's lowest rate, and closes the
// connections whose reception the policy stopped once that reception has ended.
constexpr UINT_PTR kPolicyIdleTimer = 0x5150;
void fnPolicyIdleTick();

} // namespace qortrans
