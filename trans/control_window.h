// The control window's procedure and its socket event dispatch. They sit above the subsystems
// whose handlers they call; the core creates the window with this procedure (core_hooks.h).
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace qortrans {

LRESULT CALLBACK fnTransferControlWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Hands one socket event of WM_TRANSFER_SOCKET to its handler, on the control thread. An event
// is matched by socket and generation: an event posted before the close of its socket is dropped
// (socket_fence.h), and a connect or close event goes to the connection that holds the socket
// now, as the generation it has now. An event whose socket no entry holds is noted in the status
// text and dropped; the socket is never touched, since it is not the library's.
void fnDispatchSocketEvent(SOCKET s, unsigned event, int error);

} // namespace qortrans
