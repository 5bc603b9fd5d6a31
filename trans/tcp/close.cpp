// Closing connections: the close event of a data socket, the host's graceful close, and the
// reconnect of a raw outbound connection that its peer closed.
#include <winsock2.h>

#include <cstdio>
#include <cstring>

#include "qortrans.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/core/workers.h"
#include "trans/tcp/tcp.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

namespace {

// Everything a reconnect needs: the closed entry as it was, and its number.
struct ReconnectParameters {
    ConnectionEntry entry;
    uint16_t oldNumber;
};
ReconnectParameters reconnectBlock;

HWND ownerOf(const ConnectionEntry &e) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(e.hwndApp)); }

// Ends the data socket of a connection that is closed by either side. Data sockets carry linger 0
// from their start, so a release (a shutdown, a host that goes away) resets them at once. A close
// must not destroy what was accepted for sending and not yet read by the peer: unless the last
// transfer was given up, linger goes off, so the system delivers the rest before its FIN, and
// what the peer sent meanwhile is read away first, since a socket closed with unread input
// sends a reset instead. Runs under the table lock; the entry's field is marked empty.
void closeDataSocket(uint16_t number)
{
    TableLock lock;
    ConnectionEntry &e = connectionTable[number];
    if (e.sData == 0 || e.sData == kNoSocket)
        return;
    const SOCKET s = static_cast<SOCKET>(e.sData);
    if (!fnIsTransferAbandoned(number)) {
        const linger graceful = {0, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&graceful), sizeof graceful);
        // Data sockets are non-blocking (the event selection makes them so): the loop ends when
        // nothing more waits, at the peer's close or on an error.
        char discard[4096];
        for (int guard = 0; guard < 4096 && recv(s, discard, sizeof discard, 0) > 0; ++guard) {
        }
    }
    closesocket(s);
    e.sData = kNoSocket;
}

// Takes the connect event out of entry `number` (if it still holds `expected`) and closes it,
// so the handle is closed once whoever gets to it first.
void dropConnectEvent(uint16_t number, HANDLE expected)
{
    const uint32_t value = fnHandleToRecord(expected);
    if (InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&connectionTable[number].hConnectEvent), 0,
                                   static_cast<LONG>(value)) == static_cast<LONG>(value))
        CloseHandle(expected);
}

// How a connect attempt of the reconnect ended, decided from the entry itself: the named event
// only says "look again" (another process's control thread may set it too).
enum class AttemptOutcome { kConnected, kFailed, kTimedOut };

AttemptOutcome awaitConnect(uint16_t number, uint32_t generation, HANDLE event, DWORD limitMs)
{
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    for (;;) {
        if (!fnIsSameConnection(number, generation))
            return AttemptOutcome::kFailed; // released after a failed connect
        if (connectionTable[number].nConnectStatus == QOR_CONNECT_CONNECTED)
            return AttemptOutcome::kConnected;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return AttemptOutcome::kTimedOut;
        if (WaitForSingleObject(event, static_cast<DWORD>(deadline - now)) == WAIT_OBJECT_0)
            ResetEvent(event);
    }
}

void toWide(const char *field, size_t fieldSize, wchar_t *out, size_t outChars)
{
    char text[2048];
    const size_t n = strnlen(field, fieldSize < sizeof text ? fieldSize : sizeof text - 1);
    std::memcpy(text, field, n);
    text[n] = '\0';
    if (!fnAnsiToWide(text, out, outChars))
        out[0] = L'\0';
}

void fnReconnectThread(void *block)
{
    // The parameter block is large; the copy lives on the heap of this thread's own making.
    ReconnectParameters *copy = new ReconnectParameters;
    fnTakeWorkerParameters(kReconnectGate, block, copy, sizeof *copy);
    const ConnectionEntry &old = copy->entry;
    const uint16_t oldNumber = copy->oldNumber;
    HWND owner = ownerOf(old);

    struct WideSettings {
        wchar_t host[256], receiveDir[1024], lineEnd[64], startMarker[2048], endMarker[2048], fileHeader[2048],
            fileTrailer[2048], filterChars[2048], xon[64], xoff[64], reserved20[64], triggers[5][1024],
            inserts[5][1024];
    };
    WideSettings *w = new WideSettings;
    toWide(old.szHost, sizeof old.szHost, w->host, 256);
    std::memcpy(w->receiveDir, old.szReceiveDir, sizeof w->receiveDir);
    w->receiveDir[1023] = L'\0';
    toWide(old.szLineEnd, sizeof old.szLineEnd, w->lineEnd, 64);
    toWide(old.szStartMarker, sizeof old.szStartMarker, w->startMarker, 2048);
    toWide(old.szEndMarker, sizeof old.szEndMarker, w->endMarker, 2048);
    toWide(old.szFileHeader, sizeof old.szFileHeader, w->fileHeader, 2048);
    toWide(old.szFileTrailer, sizeof old.szFileTrailer, w->fileTrailer, 2048);
    toWide(old.szFilterChars, sizeof old.szFilterChars, w->filterChars, 2048);
    // The handshake bytes go back into byte notation, as signed values.
    _snwprintf(w->xon, 63, L"<%d>", static_cast<int>(static_cast<signed char>(old.cXon)));
    _snwprintf(w->xoff, 63, L"<%d>", static_cast<int>(static_cast<signed char>(old.cXoff)));
    toWide(old.szReserved20, sizeof old.szReserved20, w->reserved20, 64);
    for (int i = 0; i < 5; ++i) {
        toWide(old.szTriggerText[i], sizeof old.szTriggerText[i], w->triggers[i], 1024);
        toWide(old.szTriggerInsert[i], sizeof old.szTriggerInsert[i], w->inserts[i], 1024);
    }

    const uint16_t appIndex = fnGetApplicationIDbyWindow(owner);
    const ApplicationEntry &app = applicationTable[appIndex];
    fnSetStatus(L"Versuche Reconnect zur ehem. Nr. %d...", static_cast<int>(oldNumber));
    fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_BEGIN, 0), oldNumber);

    const int32_t receiveTimeout = static_cast<int32_t>(old.nReceiveTimeout);
    const int32_t sendTimeout = static_cast<int32_t>(old.nSendTimeout);
    const int32_t pause = receiveTimeout > sendTimeout ? receiveTimeout : sendTimeout;
    Sleep(pause > 0 ? static_cast<DWORD>(pause) : 0);

    int attempts = 0;
    uint16_t last = 0;
    HANDLE lastEntryEvent = nullptr; // the entry's own handle of the last attempt's connect event
    bool finished = false;
    while (!finished && attempts < app.nReconnectAttempts) {
        if (attempts > 0 && app.nReconnectInterval > 0)
            Sleep(static_cast<DWORD>(app.nReconnectInterval));
        const int result = fnConnectToSocketServerW(
            owner, w->host, old.nPort, old.nControlPort, old.nComServerMode, w->receiveDir, old.nType,
            old.nTextConversion, w->lineEnd, w->startMarker, w->endMarker, w->fileHeader, w->fileTrailer,
            old.nFilterMode, w->filterChars, old.bWaitForXon, old.bSendXon, w->xon, w->xoff, w->reserved20,
            old.nBaudRate, old.nDataBits, old.nStopBits, old.nParity, old.nHandshake, old.nReserved26,
            old.nReserved27, old.nReceiveTimeout, old.nSendTimeout, old.nByteDelay, w->triggers[0], w->inserts[0],
            old.nTriggerPause[0], w->triggers[1], w->inserts[1], old.nTriggerPause[1], w->triggers[2], w->inserts[2],
            old.nTriggerPause[2], w->triggers[3], w->inserts[3], old.nTriggerPause[3], w->triggers[4], w->inserts[4],
            old.nTriggerPause[4]);
        if (result <= 0) {
            ++attempts;
            continue;
        }
        const uint16_t number = static_cast<uint16_t>(result);
        last = number;
        const uint32_t generation = fnConnectionGeneration(number);
        // The thread waits on a handle of its own; the entry holds a second one, which the control
        // thread sets and the release of a failed entry closes.
        HANDLE event = fnCreateConnectionEvent(L"QORtransferFDConnectEvent", number);
        HANDLE entryEvent = nullptr;
        if (event != nullptr &&
            DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &entryEvent, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
            fnIsSameConnection(number, generation))
            connectionTable[number].hConnectEvent = fnHandleToRecord(entryEvent);
        else if (entryEvent != nullptr) {
            CloseHandle(entryEvent);
            entryEvent = nullptr;
        }
        lastEntryEvent = entryEvent;
        const long long limit = static_cast<long long>(app.nReconnectAttempts) * app.nReconnectInterval;
        const DWORD limitMs = limit <= 0 ? 0 : (limit < 0x7FFFFFFF ? static_cast<DWORD>(limit) : 0x7FFFFFFF);
        const AttemptOutcome outcome = event != nullptr ? awaitConnect(number, generation, event, limitMs)
                                                        : AttemptOutcome::kFailed;
        if (event != nullptr)
            CloseHandle(event);
        if (outcome == AttemptOutcome::kTimedOut) {
            fnSetStatus(L"Reconnect zu Nr. %d (ehem. Nr. %d) fehlgeschlagen!", static_cast<int>(number),
                        static_cast<int>(oldNumber));
            fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_FAILED, number), oldNumber);
            finished = true;
            break;
        }
        if (entryEvent != nullptr && fnIsSameConnection(number, generation))
            dropConnectEvent(number, entryEvent);
        lastEntryEvent = nullptr;
        if (outcome == AttemptOutcome::kConnected) {
            fnSetStatus(L"Reconnect zu Nr. %d (ehem. Nr. %d) erfolgreich!", static_cast<int>(number),
                        static_cast<int>(oldNumber));
            fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_OK, number), oldNumber);
            finished = true;
            break;
        }
        ++attempts;
    }
    if (!finished) {
        fnSetStatus(L"Reconnect zu Nr. %d (ehem. Nr. %d) fehlgeschlagen!", static_cast<int>(last),
                    static_cast<int>(oldNumber));
        fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_FAILED, last), oldNumber);
    }
    if (lastEntryEvent != nullptr && last != 0)
        dropConnectEvent(last, lastEntryEvent);
    delete w;
    delete copy;
}

} // namespace

void fnHandleCloseEvent(SOCKET s)
{
    const uint16_t number = fnGetConnectionIDbySocket(s);
    if (number == 0) {
        closesocket(s);
        fnSetStatus(L"Fehler in fnGetConnectionIDbySocket!");
        return;
    }
    ConnectionEntry &e = connectionTable[number];
    if (e.hCloseEvent != 0) {
        closeDataSocket(number);
        SetEvent(fnRecordHandle(e.hCloseEvent)); // the host is closing; its call releases the entry
        return;
    }
    // The peer closed. The host hears of the statuses as they stood when the close arrived: what
    // the peer sent before is read first, and a reception that is complete is delivered (an
    // incomplete framed one ends with 320) and its state reset before the close is posted.
    const uint16_t sendStatus = e.nSendStatus;
    const uint16_t receiveStatus = e.nReceiveStatus;
    fnFinishReceptionOnPeerClose(number, s);
    closeDataSocket(number);
    HWND owner = ownerOf(e);
    const ApplicationEntry &app = applicationTable[fnGetApplicationIDbyWindow(owner)];
    const bool reconnect = e.nType == QOR_TYPE_RAW && app.nReconnectAttempts > 0;
    ReconnectParameters parameters;
    if (reconnect) {
        parameters.entry = e;
        parameters.oldNumber = number;
    }
    fnSetStatus(L"Verbindung zu Nr. %d durch Gegenseite beendet! (Status: %d/%d)", static_cast<int>(number),
                static_cast<int>(sendStatus), static_cast<int>(receiveStatus));
    fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_CLOSED_BY_PEER, number), MAKELPARAM(sendStatus, receiveStatus));
    if (reconnect && !fnStartWorker(kReconnectGate, &reconnectBlock, &parameters, sizeof parameters, &fnReconnectThread)) {
        // No thread for the reconnect: report it as a reconnect that got no attempt.
        fnSetStatus(L"Reconnect zu Nr. %d (ehem. Nr. %d) fehlgeschlagen!", 0, static_cast<int>(number));
        fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_FAILED, 0), number);
    }
    fnFreeConnection(number, false);
}

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnCloseSocketServerConnect(unsigned int nConnection)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return -1;
    ConnectionEntry &e = connectionTable[number];
    int refusal = 0;
    if (e.nConnectStatus != QOR_CONNECT_PENDING && e.nConnectStatus != QOR_CONNECT_CONNECTED)
        refusal = -1;
    else if (e.nSendStatus != 0)
        refusal = -2;
    else if (e.nReceiveStatus != 0)
        refusal = -3;
    if (refusal != 0) {
        fnSetStatus(L"Fehler: kann Verbindung zu Nr. %d nicht beenden!", static_cast<int>(number));
        return refusal;
    }
    if (e.hCloseEvent == 0) {
        HANDLE event = fnCreateConnectionEvent(L"QORtransferFDCloseEvent", number);
        e.hCloseEvent = fnHandleToRecord(event);
    }
    if (e.sControl != 0 && e.sControl != kNoSocket) {
        // Read the control connection empty; its receive time-out bounds a device that never closes.
        const SOCKET control = static_cast<SOCKET>(e.sControl);
        shutdown(control, SD_SEND);
        char discard[1024];
        while (recv(control, discard, sizeof discard, 0) > 0) {
        }
    }
    if (e.sData != 0 && e.sData != kNoSocket) {
        // Only the sending direction: the peer's close must still reach the control thread as a
        // close event, which Wine does not report once the receiving direction is shut down too.
        // Reads that arrive meanwhile are left alone (see the read handler).
        shutdown(static_cast<SOCKET>(e.sData), SD_SEND);
        HANDLE event = fnRecordHandle(e.hCloseEvent);
        // Wait for the control thread to see the peer's close; the named event can also be set by
        // another process, so the entry's own state (sData marked none) decides.
        const ULONGLONG deadline = GetTickCount64() + e.nSendTimeout;
        while (event != nullptr && e.sData != kNoSocket) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                break;
            if (WaitForSingleObject(event, static_cast<DWORD>(deadline - now)) == WAIT_OBJECT_0)
                ResetEvent(event);
        }
        // Whether the peer confirmed or the wait ran out, the socket goes without a reset.
        closeDataSocket(number);
    }
    fnFreeConnection(number, false);
    fnSetStatus(L"Verbindung zu Nr. %d beendet!", static_cast<int>(number));
    return 0;
}
