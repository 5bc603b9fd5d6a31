// The window procedure of the control window: the single place, on the control thread, where
// socket events are handled one after the other, the status text is painted and the library's
// network life ends.
#include "trans/control_window.h"

#include "trans/core/lifecycle.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/policy/policy_hooks.h"
#include "trans/serial/com_server_setup.h"
#include "trans/tcp/tcp.h"
#include "trans/transfer/receiver.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

namespace {

void paintStatus(HWND window)
{
    fnStatusRepaintDone(); // before the text is read: a text set from here on asks again
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT rect;
    GetClientRect(window, &rect);
    wchar_t text[kStatusTextSize];
    fnGetStatusText(text, kStatusTextSize);
    DrawTextW(dc, text, -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(window, &ps);
}

void noteUnknownSocket() { fnSetStatus(L"Fehler in fnGetConnectionIDbySocket!"); }

} // namespace

void fnDispatchSocketEvent(SOCKET s, unsigned event, int error)
{
    if (event != FD_READ && event != FD_ACCEPT && event != FD_CONNECT && event != FD_CLOSE)
        return; // FD_WRITE, FD_OOB and anything else need no action
    uint16_t number = 0;
    uint32_t generation = 0;
    {
        // The fence and the holder are read in one step: a close and a new socket with the same
        // value (both made under this lock) cannot fall between them.
        TableLock lock;
        if (fnIsRetiredSocket(s)) {
            // Queued before its socket was closed: whatever holds the value now is someone else.
            if (event == FD_ACCEPT)
                fnSetStatus(L"Fehler: Server ID nicht ermittelbar!");
            else
                noteUnknownSocket();
            return;
        }
        if (event == FD_ACCEPT) {
            fnHandleAcceptEvent(s, error); // under the same lock throughout, see listen.cpp
            return;
        }
        if (!fnFindConnectionBySocket(s, number, generation)) {
            noteUnknownSocket();
            return;
        }
    }
    // While a COM server's set-up decides the connect, its data socket's reads and the peer's
    // close wait for the decision; the host's close does not.
    switch (event) {
    case FD_READ:
        if (!fnComServerSetupHolds(number, generation, FD_READ))
            fnHandleReadEvent(s, number, generation);
        break;
    case FD_CONNECT:
        if (!fnComServerSetupHolds(number, generation, FD_CONNECT))
            fnHandleConnectEvent(s, number, generation, error);
        break;
    case FD_CLOSE:
        if (!fnHandleHostCloseEvent(s, number, generation) && !fnComServerSetupHolds(number, generation, FD_CLOSE))
            fnBeginPeerClose(s, number, generation);
        break;
    default: break;
    }
}

LRESULT CALLBACK fnTransferControlWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        fnStatusRepaintDone(); // a window of an earlier control thread may have left a request
        fnSetStatus(L"Kontrollfenster geöffnet!");
        break;
    case WM_PAINT:
        paintStatus(window);
        break;
    case WM_DESTROY:
        fnOnControlWindowDestroyed();
        return 0;
    case WM_TRANSFER_REARM:
        fnRearmListenSockets();
        return 0;
    case WM_TRANSFER_REARM_READ:
        fnRearmReadEvents(static_cast<uint16_t>(wParam), static_cast<uint32_t>(lParam));
        return 0;
    case WM_TRANSFER_SOCKET_RETIRED:
        fnPassSocketRetirement(static_cast<SOCKET>(wParam));
        return 0;
    case WM_TIMER:
        if (wParam == kPolicyIdleTimer) {
            fnPolicyIdleTick();
            return 0;
        }
        break;
    case WM_TRANSFER_SOCKET:
        fnDispatchSocketEvent(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace qortrans
