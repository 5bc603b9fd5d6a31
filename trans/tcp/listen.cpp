// Listening ports: starting and shutting down a listener, and accepting peers into connection
// entries of type 2 on the control thread.
#include <winsock2.h>

#include <cstring>
#include <cwchar>

#include "qortrans.h"
#include "trans/core/field_sizes.h"
#include "trans/core/lifecycle.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/policy/policy_hooks.h"
#include "trans/tcp/tcp.h"

namespace qortrans {

namespace {

// Set when a peer could not be accepted for want of a free number; the next release re-arms the
// listening sockets so that peer is not left waiting for good.
volatile LONG acceptStarved = 0;

} // namespace

void fnNoteConnectionFreed()
{
    if (InterlockedExchange(&acceptStarved, 0) != 0) {
        HWND window = fnControlWindow();
        if (window != nullptr)
            PostMessageW(window, WM_TRANSFER_REARM, 0, 0);
    }
}

void fnRearmListenSockets()
{
    TableLock lock;
    HWND window = fnControlWindow();
    for (int i = 1; i < kListenEntries; ++i) {
        const SOCKET s = listenTable[i].sListen;
        if (listenTable[i].hwndApp != nullptr && s != 0 && s != INVALID_SOCKET)
            WSAAsyncSelect(s, window, WM_TRANSFER_SOCKET, kListenEvents);
    }
}

void fnHandleAcceptEvent(SOCKET s, int error)
{
    // The accepted socket inherits the listening socket's event selection, so it is made and
    // stored under the table lock, like every socket of the library that posts events
    // (socket_fence.h).
    TableLock lock;
    int index = 0;
    for (int i = 1; i < kListenEntries && index == 0; ++i)
        if (listenTable[i].hwndApp != nullptr && listenTable[i].sListen == s)
            index = i;
    if (index == 0) {
        fnSetStatus(L"Fehler: Server ID nicht ermittelbar!");
        return;
    }
    ListenEntry &listener = listenTable[index];
    if (error != 0) {
        fnSetStatus(L"Fehler: FD_ACCEPT fehlgeschlagen! (%d)", error);
        fnNotifyApplication(listener.hwndApp, fnNotifyWParam(QOR_NOTIFY_ACCEPT_FAILED, 0), fnErrorLParam(error));
        return;
    }
    const ApplicationEntry &app = applicationTable[fnGetApplicationIDbyWindow(listener.hwndApp)];

    const uint16_t number = fnClaimConnection(listener.hwndApp);
    if (number == 0) {
        InterlockedExchange(&acceptStarved, 1);
        fnSetStatus(L"Fehler: keine ID für neue Verbindung verfügbar!");
        fnNotifyApplication(listener.hwndApp, fnNotifyWParam(QOR_NOTIFY_NO_FREE_ID, 0), 0);
        return;
    }
    ConnectionEntry &e = connectionTable[number];
    e.nType = QOR_TYPE_ACCEPTED;

    sockaddr_in peer;
    int peerLength = sizeof peer;
    const SOCKET accepted = accept(s, reinterpret_cast<sockaddr *>(&peer), &peerLength);
    if (accepted == INVALID_SOCKET) {
        // The accept's own error, as 110 carries the connect's.
        const int acceptError = WSAGetLastError();
        fnFreeConnection(number, false);
        fnSetStatus(L"Fehler: accept() fehlgeschlagen! (%d)", acceptError);
        fnNotifyApplication(listener.hwndApp, fnNotifyWParam(QOR_NOTIFY_ACCEPT_FAILED, number),
                            fnErrorLParam(acceptError));
        return;
    }
    // Listening policy: a refused peer is closed here, before it is given a number.
    if (!fnPolicyAdmitPeer(number, accepted, peer, listener.nPort, listener.hwndApp))
        return;
    e.sData = static_cast<uint32_t>(accepted);
    e.nPort = listener.nPort;
    wmemcpy(e.szReceiveDir, listener.szReceiveDir, kPathLength);
    e.szReceiveDir[kPathLength] = L'\0';
    e.nReceiveTimeout = static_cast<uint32_t>(app.nReceiveTimeout);
    e.nSendTimeout = static_cast<uint32_t>(app.nSendTimeout);
    e.nConnectStatus = QOR_CONNECT_CONNECTED;

    if (!fnSetDataSocketOptions(accepted)) {
        const int optionError = WSAGetLastError();
        fnFreeConnection(number, false);
        fnSetStatus(L"Fehler: setsockopt() fehlgeschlagen! (%d)", optionError);
        fnNotifyApplication(listener.hwndApp, fnNotifyWParam(QOR_NOTIFY_ACCEPT_FAILED, number),
                            fnErrorLParam(optionError));
        return;
    }
    wchar_t peerText[32];
    fnPolicyPeerText(number, peerText);
    fnSetStatus(L"Verbindung auf Nr. %d von %s angenommen!", static_cast<int>(number), peerText);
    fnNotifyApplication(listener.hwndApp, fnNotifyWParam(QOR_NOTIFY_ACCEPTED, number), 0);
}

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnServerStartListenW(HWND hwndApp, unsigned int nPort, const WCHAR *szReceiveDir)
{
    const uint16_t port = static_cast<uint16_t>(nPort & 0xFFFFu);
    // The directory must fit the field of the accepted connections.
    wchar_t directory[kPathChars];
    // Checking the port, claiming a free entry and selecting its socket are one step: two hosts
    // starting listeners at once must neither get the same entry nor both the same port.
    TableLock lock;
    for (int i = 0; i < kListenEntries; ++i) {
        if (listenTable[i].nPort == port) {
            fnSetStatus(L"Fehler: Server auf diesem Port ist bereits im Listen-Modus!");
            return -1;
        }
    }
    if (!fnCopyWide(szReceiveDir, directory, kPathChars))
        return -1;
    int index = 0;
    for (int i = 1; i < kListenEntries && index == 0; ++i)
        if (listenTable[i].hwndApp == nullptr)
            index = i;
    if (index == 0)
        return -1;
    ListenEntry &l = listenTable[index];
    l.hwndApp = hwndApp;
    l.nPort = port;
    wmemcpy(l.szReceiveDir, directory, kPathChars);

    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    l.sListen = s;
    if (s == INVALID_SOCKET) {
        fnSetStatus(L"Fehler: Socket Handle (Listen) konnte nicht allokiert werden!");
        return -2;
    }
    int result = 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // The listen queue is the system's longest: a burst of peers waits there for the accept events
    // instead of being refused and retrying (about a second each). While no number is free, peers
    // wait in it too, until a release asks for the accept events again.
    if (WSAAsyncSelect(s, fnControlWindow(), WM_TRANSFER_SOCKET, kListenEvents) != 0) {
        fnSetStatus(L"Fehler: asynchr. Benachr. für sListen nicht eingerichtet! (%d)", WSAGetLastError());
        result = -3;
    } else if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        if (error == WSAEADDRINUSE)
            fnSetStatus(L"Fehler: angegebener Port ist bereits belegt!");
        else
            fnSetStatus(L"Fehler: bind() fehlgeschlagen! (%d)", error);
        result = -4;
    } else if (listen(s, SOMAXCONN) != 0) {
        fnSetStatus(L"Fehler: listen() fehlgeschlagen! (%d)", WSAGetLastError());
        result = -5;
    } else {
        fnSetStatus(L"Listening on Port %d...", static_cast<int>(port));
        return 0;
    }
    // The entry keeps owner, port and directory: the port counts as taken until shut down.
    fnCloseSelectedSocket(s);
    l.sListen = INVALID_SOCKET;
    return result;
}

extern "C" int __stdcall fnServerShutdown(HWND hwndApp, unsigned int nPort)
{
    const uint16_t port = static_cast<uint16_t>(nPort & 0xFFFFu);
    TableLock lock;
    int index = -1;
    for (int i = 0; i < kListenEntries && index < 0; ++i)
        if (listenTable[i].nPort == port)
            index = i;
    if (index < 0)
        return -1;
    if (listenTable[index].hwndApp != hwndApp)
        return -2;
    for (int i = 0; i < kConnectionEntries; ++i)
        if (connectionTable[i].nType == QOR_TYPE_ACCEPTED && connectionTable[i].nPort == port)
            fnFreeConnection(static_cast<uint16_t>(i), false);
    fnFreeListenEntry(index);
    return 0;
}
