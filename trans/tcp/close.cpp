// Closing connections: the close event of a data socket, the host's graceful close, and the
// reconnect of a raw outbound connection that its peer closed.
#include <winsock2.h>

#include <cstdio>
#include <cstring>

#include "qortrans.h"
#include "trans/core/connection_runtime.h"
#include "trans/core/field_sizes.h"
#include "trans/core/lifecycle.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/core/workers.h"
#include "trans/tcp/connect_settings.h"
#include "trans/tcp/tcp.h"

namespace qortrans {

namespace {

// Bytes per read of a control connection that is read empty before its close.
constexpr int kControlReadSize = 1024;

// Reads a control connection whose sending direction is shut down until the device closes it,
// the connection fails or `deadline` (GetTickCount64) has come; what the device sends is dropped.
// A deadline that has passed still takes what has arrived.
void readControlEmpty(SOCKET control, ULONGLONG deadline)
{
    char discard[kControlReadSize];
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = now < deadline ? deadline - now : 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(control, &readable);
        timeval limit = {static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        if (select(0, &readable, nullptr, nullptr, &limit) != 1)
            return;
        if (recv(control, discard, sizeof discard, 0) <= 0)
            return;
    }
}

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
// transfer was given up, linger goes off, so the system delivers the rest before its FIN. A socket
// closed with unread input sends a reset instead; after a peer's close everything it sent has been
// received (receiver.cpp), and on the host's close the little a peer may still have sent is read
// away. More than kCloseReadAwayLimit is not: the close stays a reset then, so the peer learns that
// what it sent was not taken, and the table lock is not held for a long drain. Runs under the table
// lock; the entry's field is marked empty.
constexpr int kCloseReadAwayLimit = 64 * 1024;

void closeDataSocket(uint16_t number)
{
    TableLock lock;
    ConnectionEntry &e = connectionTable[number];
    if (e.sData == 0 || e.sData == kNoSocket)
        return;
    const SOCKET s = static_cast<SOCKET>(e.sData);
    if (!fnIsTransferAbandoned(number)) {
        // Data sockets are non-blocking (the event selection makes them so): the loop ends when
        // nothing more waits, at the peer's close or on an error.
        char discard[4096];
        int readAway = 0;
        int n = 0;
        while (readAway < kCloseReadAwayLimit && (n = recv(s, discard, sizeof discard, 0)) > 0)
            readAway += n;
        u_long waiting = 0;
        const bool drained = readAway < kCloseReadAwayLimit || (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting == 0);
        if (drained) {
            const linger graceful = {0, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&graceful), sizeof graceful);
        }
    }
    fnCloseSelectedSocket(s);
    e.sData = kNoSocket;
}

// Takes the connect event out of entry `number` (if it is still the attempt's connection and
// holds `expected`) and closes it, under the lock that the release takes to close it, so the
// handle is closed once, whoever gets to it first.
void dropConnectEvent(uint16_t number, uint32_t generation, HANDLE expected)
{
    TableLock lock;
    ConnectionEntry &e = connectionTable[number];
    if (fnIsSameConnection(number, generation) && e.hConnectEvent == fnHandleToRecord(expected)) {
        e.hConnectEvent = 0;
        CloseHandle(expected);
    }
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
    char text[kLongTextChars];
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

    ConnectTexts *w = new ConnectTexts;
    toWide(old.szHost, sizeof old.szHost, w->host, kHostChars);
    std::memcpy(w->receiveDir, old.szReceiveDir, sizeof w->receiveDir);
    w->receiveDir[kPathLength] = L'\0';
    toWide(old.szLineEnd, sizeof old.szLineEnd, w->lineEnd, kShortTextChars);
    toWide(old.szStartMarker, sizeof old.szStartMarker, w->startMarker, kLongTextChars);
    toWide(old.szEndMarker, sizeof old.szEndMarker, w->endMarker, kLongTextChars);
    toWide(old.szFileHeader, sizeof old.szFileHeader, w->fileHeader, kLongTextChars);
    toWide(old.szFileTrailer, sizeof old.szFileTrailer, w->fileTrailer, kLongTextChars);
    toWide(old.szFilterChars, sizeof old.szFilterChars, w->filterChars, kLongTextChars);
    // The handshake bytes go back into byte notation, as signed values.
    _snwprintf(w->xon, kShortTextChars - 1, L"<%d>", static_cast<int>(static_cast<signed char>(old.cXon)));
    _snwprintf(w->xoff, kShortTextChars - 1, L"<%d>", static_cast<int>(static_cast<signed char>(old.cXoff)));
    toWide(old.szReserved20, sizeof old.szReserved20, w->reserved20, kShortTextChars);
    for (int i = 0; i < kTriggers; ++i) {
        toWide(old.szTriggerText[i], sizeof old.szTriggerText[i], w->triggers[i], kTriggerChars);
        toWide(old.szTriggerInsert[i], sizeof old.szTriggerInsert[i], w->inserts[i], kTriggerChars);
    }
    ConnectSettings settings = {};
    w->pointInto(settings);
    settings.port = old.nPort;
    settings.controlPort = old.nControlPort;
    settings.comServerMode = old.nComServerMode;
    settings.type = old.nType;
    settings.textConversion = old.nTextConversion;
    settings.filterMode = old.nFilterMode;
    settings.waitForXon = old.bWaitForXon;
    settings.sendXon = old.bSendXon;
    settings.baudRate = old.nBaudRate;
    settings.dataBits = old.nDataBits;
    settings.stopBits = old.nStopBits;
    settings.parity = old.nParity;
    settings.handshake = old.nHandshake;
    settings.reserved26 = old.nReserved26;
    settings.reserved27 = old.nReserved27;
    settings.receiveTimeout = old.nReceiveTimeout;
    settings.sendTimeout = old.nSendTimeout;
    settings.byteDelay = old.nByteDelay;
    for (int i = 0; i < kTriggers; ++i)
        settings.pauses[i] = old.nTriggerPause[i];

    const uint16_t appIndex = fnGetApplicationIDbyWindow(owner);
    const ApplicationEntry &app = applicationTable[appIndex];
    fnSetStatus(L"Versuche Reconnect zur ehem. Nr. %d...", static_cast<int>(oldNumber));
    fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_BEGIN, 0), oldNumber);

    const int32_t receiveTimeout = static_cast<int32_t>(old.nReceiveTimeout);
    const int32_t sendTimeout = static_cast<int32_t>(old.nSendTimeout);
    const int32_t pause = receiveTimeout > sendTimeout ? receiveTimeout : sendTimeout;
    // The pauses end early when the application unregisters: the reconnect goes with it.
    bool registered = fnWaitWhileRegistered(owner, pause > 0 ? static_cast<DWORD>(pause) : 0);

    int attempts = 0;
    uint16_t last = 0;
    HANDLE lastEntryEvent = nullptr; // the entry's own handle of the last attempt's connect event
    uint32_t lastGeneration = 0;
    bool finished = false;
    while (registered && !finished && attempts < app.nReconnectAttempts) {
        if (attempts > 0 && app.nReconnectInterval > 0 &&
            !fnWaitWhileRegistered(owner, static_cast<DWORD>(app.nReconnectInterval))) {
            registered = false;
            break;
        }
        const int result = fnConnectWithSettings(owner, settings);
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
            DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &entryEvent, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            // Stored only into the entry this attempt claimed, under the lock its release takes.
            TableLock lock;
            if (fnIsSameConnection(number, generation)) {
                connectionTable[number].hConnectEvent = fnHandleToRecord(entryEvent);
            } else {
                CloseHandle(entryEvent);
                entryEvent = nullptr;
            }
        }
        lastEntryEvent = entryEvent;
        lastGeneration = generation;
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
        if (entryEvent != nullptr)
            dropConnectEvent(number, generation, entryEvent);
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
    // An application that unregistered meanwhile hears nothing more of its reconnect.
    if (!finished && fnWaitWhileRegistered(owner, 0)) {
        fnSetStatus(L"Reconnect zu Nr. %d (ehem. Nr. %d) fehlgeschlagen!", static_cast<int>(last),
                    static_cast<int>(oldNumber));
        fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_FAILED, last), oldNumber);
    }
    if (lastEntryEvent != nullptr && last != 0)
        dropConnectEvent(last, lastGeneration, lastEntryEvent);
    delete w;
    delete copy;
}

} // namespace

bool fnHandleHostCloseEvent(SOCKET s, uint16_t number, uint32_t generation)
{
    TableLock lock;
    ConnectionEntry &e = connectionTable[number];
    if (!fnIsSameConnection(number, generation) || e.sData != static_cast<uint32_t>(s))
        return true; // released meanwhile: nothing is left to close
    if (e.hCloseEvent == 0)
        return false;
    // The host is closing; its call releases the entry. The event is set under the lock that the
    // release takes to close it.
    closeDataSocket(number);
    SetEvent(fnRecordHandle(e.hCloseEvent));
    return true;
}

void fnEndClosedConnection(uint16_t number, uint32_t generation, uint16_t sendStatus, uint16_t receiveStatus)
{
    ReconnectParameters parameters;
    bool reconnect = false;
    HWND owner = nullptr;
    {
        TableLock lock;
        if (!fnIsSameConnection(number, generation))
            return;
        ConnectionEntry &e = connectionTable[number];
        closeDataSocket(number);
        owner = fnOwnerWindow(number);
        const ApplicationEntry &app = applicationTable[fnGetApplicationIDbyWindow(owner)];
        reconnect = e.nType == QOR_TYPE_RAW && app.nReconnectAttempts > 0;
        if (reconnect) {
            parameters.entry = e;
            parameters.oldNumber = number;
        }
        fnSetStatus(L"Verbindung zu Nr. %d durch Gegenseite beendet! (Status: %d/%d)", static_cast<int>(number),
                    static_cast<int>(sendStatus), static_cast<int>(receiveStatus));
        // Posted by the release, once the entry is clean, so a host that looks at the entry on
        // the notification finds it free.
        fnConnectionRuntime(number).afterRelease =
            HeldNotice{owner, fnNotifyWParam(QOR_NOTIFY_CLOSED_BY_PEER, number), MAKELPARAM(sendStatus, receiveStatus), true};
        fnFreeConnection(number, false);
    }
    // The reconnect starts once the entry is released, and it waits for its gate, which must not
    // happen under the table lock.
    if (reconnect && !fnStartWorker(kReconnectGate, &reconnectBlock, &parameters, sizeof parameters, &fnReconnectThread)) {
        // No thread for the reconnect: report it as a reconnect that got no attempt.
        fnSetStatus(L"Reconnect zu Nr. %d (ehem. Nr. %d) fehlgeschlagen!", 0, static_cast<int>(number));
        fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_RECONNECT_FAILED, 0), number);
    }
}

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnCloseSocketServerConnect(unsigned int nConnection)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return -1;
    ConnectionEntry &e = connectionTable[number];
    uint32_t generation = 0;
    HANDLE wakeup = nullptr; // this call's own handle of the close event, which the release closes
    SOCKET control = INVALID_SOCKET;
    DWORD limitMs = 0;
    {
        // The checks and the marking as closing are one step: a send claimed after them would
        // be cut off by the close (the send claim refuses a closing connection).
        TableLock lock;
        int refusal = 0;
        if (e.nConnectStatus != QOR_CONNECT_PENDING && e.nConnectStatus != QOR_CONNECT_CONNECTED)
            refusal = -1;
        else if (e.nSendStatus != 0 || fnIsSendSideClaimed(number))
            refusal = -2;
        else if (e.nReceiveStatus != 0)
            refusal = -3;
        if (refusal != 0) {
            fnSetStatus(L"Fehler: kann Verbindung zu Nr. %d nicht beenden!", static_cast<int>(number));
            return refusal;
        }
        generation = fnConnectionGeneration(number);
        if (e.hCloseEvent == 0)
            e.hCloseEvent = fnHandleToRecord(fnCreateConnectionEvent(L"QORtransferFDCloseEvent", number));
        if (e.hCloseEvent != 0)
            DuplicateHandle(GetCurrentProcess(), fnRecordHandle(e.hCloseEvent), GetCurrentProcess(), &wakeup, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
        // The control socket is this call's from here on: nobody else closes it under the reads.
        if (e.sControl != 0 && e.sControl != kNoSocket) {
            control = static_cast<SOCKET>(e.sControl);
            e.sControl = kNoSocket;
        }
        limitMs = e.nSendTimeout;
    }
    // One time limit for both peers: the device server and the data peer are told at once and
    // confirm side by side, so neither a device that keeps its control connection open nor one
    // that never stops talking holds the call longer than the send time-out.
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    if (control != INVALID_SOCKET)
        shutdown(control, SD_SEND);
    bool waitForPeer = false;
    {
        TableLock lock;
        if (fnIsSameConnection(number, generation) && e.sData != 0 && e.sData != kNoSocket) {
            // Only the sending direction: the peer's close must still reach the control thread as
            // a close event, which Wine does not report once the receiving direction is shut down
            // too. Reads that arrive meanwhile are left alone (see the read handler).
            shutdown(static_cast<SOCKET>(e.sData), SD_SEND);
            waitForPeer = true;
        }
    }
    if (control != INVALID_SOCKET) {
        readControlEmpty(control, deadline);
        // Its linger (the send time-out in seconds) would let the close wait again: the system
        // ends the connection in the background instead.
        const linger background = {0, 0};
        setsockopt(control, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&background), sizeof background);
        closesocket(control);
    }
    if (waitForPeer) {
        // Wait for the control thread to see the peer's close; the named event can also be set by
        // another process, so the entry's own state (sData marked none) decides.
        while (wakeup != nullptr && fnIsSameConnection(number, generation) && e.sData != kNoSocket) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                break;
            if (WaitForSingleObject(wakeup, static_cast<DWORD>(deadline - now)) == WAIT_OBJECT_0)
                ResetEvent(wakeup);
        }
    }
    if (wakeup != nullptr)
        CloseHandle(wakeup);
    {
        TableLock lock;
        // Released meanwhile (the host's shutdown on another thread): the number may belong to a
        // new connection, which this call must not touch.
        if (fnIsSameConnection(number, generation)) {
            // Whether the peer confirmed or the wait ran out, the socket goes without a reset.
            closeDataSocket(number);
            fnFreeConnection(number, false);
        }
    }
    fnSetStatus(L"Verbindung zu Nr. %d beendet!", static_cast<int>(number));
    return 0;
}
