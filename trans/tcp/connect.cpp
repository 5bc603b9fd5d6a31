// Outbound connections: storing a connection's settings (one routine for the W and A exports and
// the reconnect), the non-blocking connect, and the connect event that decides its outcome on
// the control thread.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "qortrans.h"
#include "trans/core/field_sizes.h"
#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/serial/com_server_setup.h"
#include "trans/tcp/connect_settings.h"
#include "trans/tcp/tcp.h"
#include "trans/codec/byte_notation.h"

namespace qortrans {

namespace {

// The first byte of a handshake character written in byte notation ("<17>" or "A"); 0 if empty.
bool decodeHandshakeChar(const wchar_t *text, uint8_t &out)
{
    char narrow[64];
    if (!fnWideToField(text, narrow, sizeof narrow))
        return false;
    unsigned char decoded[64];
    out = fnDecodeByteNotation(decoded, sizeof decoded, narrow) > 0 ? decoded[0] : 0;
    return true;
}

struct Resolved {
    addrinfo *list = nullptr;
    ~Resolved()
    {
        if (list != nullptr)
            freeaddrinfo(list);
    }
};

bool resolveIPv4(const char *host, uint16_t port, Resolved &out)
{
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return getaddrinfo(host, service, &hints, &out.list) == 0 && out.list != nullptr;
}

} // namespace

bool fnSetDataSocketOptions(SOCKET s)
{
    const linger abortive = {1, 0};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive), sizeof abortive) != 0)
        return false;
    const BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
    return true;
}

void fnHandleConnectEvent(SOCKET s, uint16_t number, uint32_t generation, int error)
{
    ConnectionEntry &e = connectionTable[number];
    {
        // A connect that was reported twice (a connect that succeeded at once is reported by the
        // library itself, and the system may report it as well) is decided once.
        TableLock lock;
        if (!fnIsSameConnection(number, generation) || e.sData != static_cast<uint32_t>(s) ||
            e.nConnectStatus != QOR_CONNECT_PENDING)
            return;
    }
    bool success = false;
    bool resetDue = false;
    if (error == 0 && e.nComServerMode != 0) {
        // The device server's control connection and settings exchange decide the connect, on a
        // thread of their own (com_server_setup.h); without one the connect fails as a failed
        // exchange would.
        if (fnStartComServerSetup(number, generation))
            return;
    } else if (error == 0) {
        success = true;
    } else if ((error == WSAETIMEDOUT || error == WSAECONNREFUSED) && e.nComServerMode != 0) {
        resetDue = true;
        fnSetStatus(L"Reset des COM-Servers an Nr. %d wird gestartet...", static_cast<int>(number));
    }
    fnDecideConnect(number, generation, success, resetDue, error);
}

void fnDecideConnect(uint16_t number, uint32_t generation, bool success, bool resetDue, int error)
{
    ConnectionEntry &e = connectionTable[number];
    TableLock lock;
    // The host may have closed or released the connection while the COM server was asked.
    if (!fnIsSameConnection(number, generation))
        return;
    HWND owner = fnOwnerWindow(number);
    e.nConnectStatus = success ? QOR_CONNECT_CONNECTED : QOR_CONNECT_NONE;
    // Set under the lock that the reconnect's and the release's closing of the event take.
    if (e.hConnectEvent != 0)
        SetEvent(fnRecordHandle(e.hConnectEvent));
    if (success) {
        fnSetStatus(L"Verbindung zu Nr. %d OK!", static_cast<int>(number));
        fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_CONNECTED, number), 0);
        return;
    }
    fnSetStatus(L"Verbindung zu Nr. %d fehlgeschlagen: %d", static_cast<int>(number), error);
    fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_CONNECT_FAILED, number), fnErrorLParam(error));
    fnFreeConnection(number, resetDue);
}

void ConnectTexts::pointInto(ConnectSettings &settings) const
{
    settings.host = host;
    settings.receiveDir = receiveDir;
    settings.lineEnd = lineEnd;
    settings.startMarker = startMarker;
    settings.endMarker = endMarker;
    settings.fileHeader = fileHeader;
    settings.fileTrailer = fileTrailer;
    settings.filterChars = filterChars;
    settings.xon = xon;
    settings.xoff = xoff;
    settings.reserved20 = reserved20;
    for (int i = 0; i < kTriggers; ++i) {
        settings.triggers[i] = triggers[i];
        settings.inserts[i] = inserts[i];
    }
}

int fnConnectWithSettings(HWND hwndApp, const ConnectSettings &c)
{
    // Only the two outbound kinds: any other value would be stored and then send the wrong bytes
    // (unframed) or none at all.
    if (c.type != QOR_TYPE_RAW && c.type != QOR_TYPE_FRAMED) {
        fnSetStatus(L"Fehler: Verbindungstyp %u nicht zulässig (1 oder 3)!", c.type);
        return -1;
    }
    const uint16_t number = fnClaimConnection(hwndApp);
    if (number == 0)
        return 0;
    uint32_t generation = 0;
    // The settings are prepared in a record of this call's own, and the host's name resolved,
    // before they go into the entry in one step under the table lock: no other thread sees the
    // entry half filled, and the lock is not held while a name server answers.
    std::unique_ptr<ConnectionEntry> prepared(new (std::nothrow) ConnectionEntry);
    {
        TableLock lock;
        generation = fnConnectionGeneration(number);
        if (prepared != nullptr)
            *prepared = connectionTable[number];
    }
    // A failure before the settings are in gives the number back, unless the connection was
    // released meanwhile (its number may be someone else's by now).
    auto giveUp = [&](int result) {
        fnFreeSameConnection(number, generation);
        return result;
    };
    if (prepared == nullptr)
        return giveUp(-1);
    const ApplicationEntry &app = applicationTable[fnGetApplicationIDbyWindow(hwndApp)];
    ConnectionEntry &e = *prepared;
    e.nType = static_cast<uint16_t>(c.type);

    bool stored = fnWideToField(c.host, e.szHost, sizeof e.szHost);
    e.nPort = static_cast<uint16_t>(c.port);
    e.nControlPort = static_cast<uint16_t>(c.controlPort);
    e.nComServerMode = static_cast<uint16_t>(c.comServerMode);
    e.nConnectStatus = QOR_CONNECT_PENDING;
    stored = stored && fnCopyWide(c.receiveDir, e.szReceiveDir, kPathChars);
    e.nTextConversion = static_cast<uint16_t>(c.textConversion);
    stored = stored && fnWideToField(c.lineEnd, e.szLineEnd, sizeof e.szLineEnd) &&
             fnWideToField(c.startMarker, e.szStartMarker, sizeof e.szStartMarker) &&
             fnWideToField(c.endMarker, e.szEndMarker, sizeof e.szEndMarker) &&
             fnWideToField(c.fileHeader, e.szFileHeader, sizeof e.szFileHeader) &&
             fnWideToField(c.fileTrailer, e.szFileTrailer, sizeof e.szFileTrailer);
    e.nFilterMode = static_cast<uint16_t>(c.filterMode);
    stored = stored && fnWideToField(c.filterChars, e.szFilterChars, sizeof e.szFilterChars);
    e.bWaitForXon = (c.waitForXon & 0xFFFFu) != 0;
    e.bSendXon = (c.sendXon & 0xFFFFu) != 0;
    stored = stored && decodeHandshakeChar(c.xon, e.cXon) && decodeHandshakeChar(c.xoff, e.cXoff) &&
             fnWideToField(c.reserved20, e.szReserved20, sizeof e.szReserved20);
    e.nBaudRate = c.baudRate;
    e.nDataBits = static_cast<uint16_t>(c.dataBits);
    e.nStopBits = static_cast<uint16_t>(c.stopBits);
    e.nParity = static_cast<uint16_t>(c.parity);
    e.nHandshake = c.handshake;
    e.nReserved26 = static_cast<uint16_t>(c.reserved26);
    e.nReserved27 = static_cast<uint16_t>(c.reserved27);
    e.nReceiveTimeout = c.receiveTimeout != 0 ? c.receiveTimeout : static_cast<uint32_t>(app.nReceiveTimeout);
    e.nSendTimeout = c.sendTimeout != 0 ? c.sendTimeout : static_cast<uint32_t>(app.nSendTimeout);
    e.nByteDelay = c.byteDelay;
    bool anyTrigger = false;
    for (int i = 0; i < kTriggers && stored; ++i) {
        stored = fnWideToField(c.triggers[i], e.szTriggerText[i], sizeof e.szTriggerText[i]) &&
                 fnWideToField(c.inserts[i], e.szTriggerInsert[i], sizeof e.szTriggerInsert[i]);
        e.nTriggerPause[i] = c.pauses[i];
        anyTrigger = anyTrigger || e.szTriggerText[i][0] != '\0';
    }
    e.bTriggers = anyTrigger ? 1 : 0;
    if (!stored)
        return giveUp(-1);

    if (e.nTextConversion != 0) {
        const size_t lineEnd = strnlen(e.szLineEnd, sizeof e.szLineEnd);
        if (lineEnd == 0 || lineEnd > 30 || (e.nFilterMode == 3 && e.szFilterChars[0] == '\0')) {
            fnSetStatus(L"Fehler: erweiterte Einstellungen fehlerhaft!");
            return giveUp(-1);
        }
    }

    Resolved resolved;
    if (!resolveIPv4(e.szHost, e.nPort, resolved)) {
        fnSetStatus(L"Ziel-Adresse für Nr. %d konnte nicht aufgeloest werden!", static_cast<int>(number));
        return giveUp(-2);
    }
    const addrinfo *first = resolved.list;
    // The socket is made, selected and connected under the table lock, like every socket of the
    // library that posts events (socket_fence.h): no event of it can be queued before the fence
    // of an earlier socket with the same value. Every setting is stored before the connect
    // starts: its event can arrive at once.
    TableLock lock;
    if (!fnIsSameConnection(number, generation))
        return -1; // released meanwhile (the host shut its application down on another thread)
    connectionTable[number] = *prepared;
    ConnectionEntry &entry = connectionTable[number];
    int result = number;
    SOCKET s = socket(first->ai_family, first->ai_socktype, first->ai_protocol);
    if (s == INVALID_SOCKET) {
        fnSetStatus(L"Socket für Nr. %d konnte nicht allokiert werden!", static_cast<int>(number));
        result = -3;
    } else if (entry.sData = static_cast<uint32_t>(s), !fnSetDataSocketOptions(s)) {
        fnSetStatus(L"Socket-Optionen für Nr. %d konnten nicht gesetzt werden!", static_cast<int>(number));
        result = -4;
    } else if (WSAAsyncSelect(s, fnControlWindow(), WM_TRANSFER_SOCKET, kOutboundEvents) != 0) {
        fnSetStatus(L"Benachrichtigungen für Nr. %d konnten nicht eingerichtet werden!", static_cast<int>(number));
        result = -5;
    } else {
        // Shown before the connect starts: its outcome, set by the control thread, can come
        // before this call returns and must not be overwritten by the older message.
        fnSetStatus(L"Verbinde mit Nr. %d (%s:%d; Protokoll %d, 2=IPv4/23=IPv6)...", static_cast<int>(number),
                    c.host, static_cast<int>(entry.nPort), first->ai_family);
        if (connect(s, first->ai_addr, static_cast<int>(first->ai_addrlen)) == 0) {
            // Connected at once. Whether the system still reports the connect or not, the
            // control thread decides it from this report (a second one finds it decided).
            PostMessageW(fnControlWindow(), WM_TRANSFER_SOCKET, static_cast<WPARAM>(s), WSAMAKESELECTREPLY(FD_CONNECT, 0));
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
            fnSetStatus(L"Verbindung zu Nr. %d konnte nicht hergestellt werden!", static_cast<int>(number));
            result = -6;
        }
    }
    if (result < 0)
        fnFreeConnection(number, false);
    return result;
}

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnConnectToSocketServerW(
    HWND hwndApp, const WCHAR *szHost, unsigned int nPort, unsigned int nControlPort, unsigned int nComServerMode,
    const WCHAR *szReceiveDir, unsigned int nType, unsigned int nTextConversion, const WCHAR *szLineEnd,
    const WCHAR *szStartMarker, const WCHAR *szEndMarker, const WCHAR *szFileHeader, const WCHAR *szFileTrailer,
    unsigned int nFilterMode, const WCHAR *szFilterChars, unsigned int bWaitForXon, unsigned int bSendXon,
    const WCHAR *szXon, const WCHAR *szXoff, const WCHAR *szReserved20, unsigned int nBaudRate, unsigned int nDataBits,
    unsigned int nStopBits, unsigned int nParity, unsigned int nHandshake, unsigned int nReserved26,
    unsigned int nReserved27, unsigned int nReceiveTimeout, unsigned int nSendTimeout, unsigned int nByteDelay,
    const WCHAR *szTrigger1, const WCHAR *szInsert1, unsigned int nPause1, const WCHAR *szTrigger2,
    const WCHAR *szInsert2, unsigned int nPause2, const WCHAR *szTrigger3, const WCHAR *szInsert3,
    unsigned int nPause3, const WCHAR *szTrigger4, const WCHAR *szInsert4, unsigned int nPause4,
    const WCHAR *szTrigger5, const WCHAR *szInsert5, unsigned int nPause5)
{
    const ConnectSettings settings = {szHost, nPort, nControlPort, nComServerMode, szReceiveDir, nType,
                                      nTextConversion, szLineEnd, szStartMarker, szEndMarker, szFileHeader,
                                      szFileTrailer, nFilterMode, szFilterChars, bWaitForXon, bSendXon, szXon,
                                      szXoff, szReserved20, nBaudRate, nDataBits, nStopBits, nParity, nHandshake,
                                      nReserved26, nReserved27, nReceiveTimeout, nSendTimeout, nByteDelay,
                                      {szTrigger1, szTrigger2, szTrigger3, szTrigger4, szTrigger5},
                                      {szInsert1, szInsert2, szInsert3, szInsert4, szInsert5},
                                      {nPause1, nPause2, nPause3, nPause4, nPause5}};
    return fnConnectWithSettings(hwndApp, settings);
}
