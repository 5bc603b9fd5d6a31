// Socket events that outlive their socket. Winsock posts an event of a socket selected for the
// control window as a message that carries the socket's value only, and a close does not take
// back what was posted before it. A message still queued for a closed socket would then act on
// whatever holds that value next: a later connection of the library, or a socket of the host.
//
// So every socket of the library that was selected for events is closed through
// fnCloseSelectedSocket: under the table lock it closes the socket, notes its value as retired
// and posts WM_TRANSFER_SOCKET_RETIRED behind everything already queued. Until the control thread
// reaches that message, an event for the value belongs to the closed socket and is dropped. The
// library creates and selects its own sockets under the same lock, so no event of a new socket
// with the same value can be queued before the fence message; the host's sockets never post to
// the control window.
#pragma once

#include <winsock2.h>

namespace qortrans {

// Posted to the control window; wParam: the socket value that was closed.
constexpr UINT WM_TRANSFER_SOCKET_RETIRED = WM_APP + 4;

// Closes `s` (nothing for 0 or INVALID_SOCKET) and fences its queued events. Takes the table lock.
void fnCloseSelectedSocket(SOCKET s);

// On the control thread, under the table lock: true while an event for `s` was posted before a
// close of `s` that the control thread has not passed yet.
bool fnIsRetiredSocket(SOCKET s);

// On the control thread, for WM_TRANSFER_SOCKET_RETIRED: the events of that close are passed.
void fnPassSocketRetirement(SOCKET s);

// The control window is gone, and with its thread every message still queued for it: nothing
// is fenced any more. Called under the table lock together with forgetting the window, so no
// close in between notes a value that no message will pass.
void fnForgetRetiredSockets();

} // namespace qortrans
