#include "trans/core/tables.h"

#include <io.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "trans/core/connection_runtime.h"
#include "trans/core/connection_worker.h"
#include "trans/core/core_hooks.h"
#include "trans/core/number_queue_check.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"

namespace qortrans {

// Zero at load: every entry is free, every handle 0. Sockets read as "none" both as 0 (never
// used) and as INVALID_SOCKET (released).
ApplicationEntry applicationTable[kApplicationEntries];
ConnectionEntry connectionTable[kConnectionEntries];
ListenEntry listenTable[kListenEntries];

namespace {

ConnectionRuntime runtimes[kConnectionEntries];

// One lock for claiming and releasing connection entries. Recursive, because a claim cleans its
// entry with the release routine and a release resets both transfer sides. Nothing that runs under
// it waits for a thread that takes it.
CRITICAL_SECTION &tableLock()
{
    struct Lock {
        CRITICAL_SECTION cs;
        Lock() { InitializeCriticalSection(&cs); }
    };
    static Lock lock;
    return lock.cs;
}

using TableGuard = TableLock;

// The free numbers in the order they were given back: claims take the front, numbers given back go
// to the end. Under the table lock; filled with 1 to 255 on first use.
struct FreeNumbers {
    uint16_t ring[kConnectionEntries];
    int front = 0;
    int count = 0;
    bool filled = false;

    void fill()
    {
        if (filled)
            return;
        filled = true;
        for (int i = 1; i < kConnectionEntries; ++i)
            push(static_cast<uint16_t>(i));
    }
    void push(uint16_t number)
    {
        ring[(front + count) % kConnectionEntries] = number;
        ++count;
        runtimes[number].queued = true;
    }
    uint16_t peek() const { return count > 0 ? ring[front] : 0; }
    uint16_t pop()
    {
        if (count == 0)
            return 0;
        const uint16_t number = ring[front];
        front = (front + 1) % kConnectionEntries;
        --count;
        runtimes[number].queued = false;
        return number;
    }
};
FreeNumbers freeNumbers;

// ---- the checked build's rules (number_queue_check.h); empty in the shipped DLL ----
#if defined(QOR_CHECK_NUMBER_QUEUE)
NumberStepState stateOf(uint16_t number)
{
    return NumberStepState{connectionTable[number].nID, runtimes[number].holds, runtimes[number].queued};
}

// The longest-ago order: the claims since a number's give-back must reach the count of numbers
// that were ahead of it then before it is claimed.
unsigned long claimsSoFar = 0;
unsigned long claimsAtGiveBack[kConnectionEntries];
int aheadAtGiveBack[kConnectionEntries];
bool givenBack[kConnectionEntries];
volatile LONG claimsRunning = 0;

void checkQueue(const char *after)
{
    int inQueue[kConnectionEntries] = {};
    for (int k = 0; k < freeNumbers.count; ++k)
        ++inQueue[freeNumbers.ring[(freeNumbers.front + k) % kConnectionEntries]];
    for (int i = 1; i < kConnectionEntries; ++i) {
        const uint16_t number = static_cast<uint16_t>(i);
        if (inQueue[i] > 1 || (inQueue[i] == 1) != runtimes[i].queued || (inQueue[i] != 0 && connectionTable[i].nID != 0)) {
            char what[96];
            std::snprintf(what, sizeof what, "the queue disagrees after %s (%d times in it)", after, inQueue[i]);
            fnCheckReport(what, number, stateOf(number));
            return;
        }
    }
}

void checkedStep(char step, uint16_t number, void *caller) { fnCheckNoteStep(step, number, stateOf(number), caller); }

void checkedGiveBack(uint16_t number)
{
    claimsAtGiveBack[number] = claimsSoFar;
    aheadAtGiveBack[number] = freeNumbers.count - 1; // pushed already
    givenBack[number] = true;
    checkQueue("a give-back");
}

void checkedClaimBegins()
{
    if (InterlockedIncrement(&claimsRunning) != 1)
        fnCheckReport("two claims at once", 0, NumberStepState{});
    const CRITICAL_SECTION &lock = tableLock();
    if (reinterpret_cast<DWORD>(lock.OwningThread) != GetCurrentThreadId() || lock.RecursionCount < 1)
        fnCheckReport("a claim without the table lock", 0, NumberStepState{});
}

// `number` was just taken from the queue.
void checkedClaimTakes(uint16_t number)
{
    if (connectionTable[number].nID != 0 || runtimes[number].holds != 0)
        fnCheckReport("a claim of a number in use or held", number, stateOf(number));
    if (givenBack[number] && claimsSoFar - claimsAtGiveBack[number] < static_cast<unsigned long>(aheadAtGiveBack[number])) {
        char what[96];
        std::snprintf(what, sizeof what, "claimed after %lu claims, %d numbers were ahead at its give-back",
                      claimsSoFar - claimsAtGiveBack[number], aheadAtGiveBack[number]);
        fnCheckReport(what, number, stateOf(number));
    }
    ++claimsSoFar;
}

void checkedClaimEnds()
{
    checkQueue("a claim");
    InterlockedDecrement(&claimsRunning);
}

void checkedLetGo(uint16_t number)
{
    if (runtimes[number].holds == 0)
        fnCheckReport("a let-go without a hold", number, stateOf(number));
}
#else
void checkQueue(const char *) {}
void checkedStep(char, uint16_t, void *) {}
void checkedGiveBack(uint16_t) {}
void checkedClaimBegins() {}
void checkedClaimTakes(uint16_t) {}
void checkedClaimEnds() {}
void checkedLetGo(uint16_t) {}
#endif

// The end of a connection's parts (connection_parts.h). Under the table lock.
void destroyParts(ConnectionPart *(&parts)[kConnectionPartKinds])
{
    for (ConnectionPart *&part : parts) {
        delete part;
        part = nullptr;
    }
}

// Makes every part a connection carries; false (and none kept) when one cannot be had.
bool makeParts(ConnectionPart *(&parts)[kConnectionPartKinds])
{
    for (int kind = 0; kind < kConnectionPartKinds; ++kind) {
        const ConnectionPartMaker make = fnCoreHooks().makePart[kind];
        parts[kind] = make != nullptr ? make() : nullptr;
        if (make != nullptr && parts[kind] == nullptr) {
            destroyParts(parts);
            return false;
        }
    }
    return true;
}

// A released connection whose last job has ended: its number goes to the end of the queue, and a
// listener that had to turn a peer away for want of a number asks again. Its parts stay until the
// claim that gives the number to its next connection replaces them: no job is left to use them,
// and a look that comes late (a stale event's lookup, under the table lock) finds them ended, not
// freed.
void giveNumberBack(uint16_t number)
{
    freeNumbers.fill(); // first, so a number is queued once
    ConnectionRuntime &r = runtimes[number];
    if (number == 0 || r.queued || r.holds > 0 || connectionTable[number].nID != 0)
        return;
    checkedStep('P', number, __builtin_return_address(0));
    freeNumbers.push(number);
    checkedGiveBack(number);
    if (fnCoreHooks().numberFreed != nullptr)
        fnCoreHooks().numberFreed();
}

bool isSocket(uint32_t s) { return s != 0 && s != kNoSocket; }

// The data socket is selected for the control window's events, the control socket is not.
void closeDataSocketField(uint32_t &field)
{
    if (isSocket(field))
        fnCloseSelectedSocket(static_cast<SOCKET>(field));
    field = kNoSocket;
}

// The control socket lingers for the send time-out in seconds, so closing it would wait for a
// device that takes nothing more, here under the table lock: the system ends it in the background.
void closeControlSocketField(uint32_t &field)
{
    if (isSocket(field)) {
        const linger background = {0, 0};
        setsockopt(static_cast<SOCKET>(field), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&background),
                   sizeof background);
        closesocket(static_cast<SOCKET>(field));
    }
    field = kNoSocket;
}

// Stops one side's transfer: the status and the wake-up as one step, so a stop that meets the
// end of the transfer either finds it running or finds it reset, never sets a status that no
// worker will read. The event is set under the lock that its release takes to close it.
void stopTransferSide(uint16_t number, uint16_t &status, uint16_t stoppedStatus, uint32_t event)
{
    if (status == 0)
        return;
    fnMarkTransferAbandoned(number, true);
    status = stoppedStatus;
    if (event != 0)
        SetEvent(fnRecordHandle(event));
}

// The handle is taken out of the field in one step, so a handle that two threads may close
// (the connect event of a reconnect) is closed once.
void closeHandleField(uint32_t &field)
{
    const LONG value = InterlockedExchange(reinterpret_cast<volatile LONG *>(&field), 0);
    if (value != 0)
        CloseHandle(fnRecordHandle(static_cast<uint32_t>(value)));
}

// A transfer's event field: the named event of the connection's worker is only let go of (the
// worker's thread closes it, see connection_worker.h), any other is closed.
void releaseTransferEventField(uint16_t number, uint32_t &field)
{
    if (fnIsConnectionWorkerEvent(number, field))
        field = 0;
    else
        closeHandleField(field);
}

} // namespace

TableLock::TableLock() { EnterCriticalSection(&tableLock()); }
TableLock::~TableLock() { LeaveCriticalSection(&tableLock()); }

ConnectionRuntime &fnConnectionRuntime(uint16_t number) { return runtimes[number]; }

ConnectionPart *fnConnectionPart(uint16_t number, ConnectionPartKind kind)
{
    return number < kConnectionEntries && kind >= 0 && kind < kConnectionPartKinds ? runtimes[number].parts[kind]
                                                                                    : nullptr;
}

bool fnClaimSendSide(uint16_t number, uint32_t *generation)
{
    if (number == 0 || number >= kConnectionEntries)
        return false;
    TableGuard guard;
    if (generation != nullptr)
        *generation = static_cast<uint32_t>(runtimes[number].generation);
    const ConnectionEntry &e = connectionTable[number];
    // A connection that the host is closing (its close event exists) takes no new transfer.
    if (e.nConnectStatus != QOR_CONNECT_CONNECTED || e.nSendStatus != 0 || e.nReceiveStatus != 0 ||
        e.hCloseEvent != 0 || runtimes[number].sendClaimed)
        return false;
    runtimes[number].sendClaimed = true;
    runtimes[number].sendStopPending = false;
    fnMarkTransferAbandoned(number, false);
    return true;
}

bool fnIsSendSideClaimed(uint16_t number) { return number < kConnectionEntries && runtimes[number].sendClaimed; }

void fnMarkTransferAbandoned(uint16_t number, bool abandoned)
{
    if (number < kConnectionEntries)
        InterlockedExchange(&runtimes[number].abandoned, abandoned ? 1 : 0);
}

bool fnIsTransferAbandoned(uint16_t number) { return number < kConnectionEntries && runtimes[number].abandoned != 0; }

uint16_t fnGetApplicationIDbyWindow(HWND hwnd)
{
    for (int i = 0; i < kApplicationEntries; ++i)
        if (applicationTable[i].hwndApp == hwnd)
            return static_cast<uint16_t>(i);
    return 0;
}

uint16_t fnGetConnectionIDbySocket(SOCKET s)
{
    const uint32_t value = static_cast<uint32_t>(s);
    for (int i = 0; i < kConnectionEntries; ++i)
        if (connectionTable[i].sData == value)
            return static_cast<uint16_t>(i);
    return 0;
}

HWND fnOwnerWindow(uint16_t number)
{
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(connectionTable[number].hwndApp));
}

bool fnFindConnectionBySocket(SOCKET s, uint16_t &number, uint32_t &generation)
{
    TableGuard guard;
    number = 0;
    generation = 0;
    if (s == 0 || s == INVALID_SOCKET)
        return false;
    const uint32_t value = static_cast<uint32_t>(s);
    for (int i = 1; i < kConnectionEntries; ++i) {
        if (connectionTable[i].nID != 0 && connectionTable[i].sData == value) {
            number = static_cast<uint16_t>(i);
            generation = static_cast<uint32_t>(runtimes[i].generation);
            return true;
        }
    }
    return false;
}

uint16_t fnGetFreeConnectionID()
{
    TableGuard guard;
    freeNumbers.fill();
    return freeNumbers.peek();
}

uint16_t fnClaimConnection(HWND owner)
{
    TableGuard guard;
    checkedClaimBegins();
    struct ClaimEnd {
        ~ClaimEnd() { checkedClaimEnds(); }
    } claimEnd;
    freeNumbers.fill();
    if (freeNumbers.peek() == 0)
        return 0;
    ConnectionPart *parts[kConnectionPartKinds] = {};
    if (!makeParts(parts))
        return 0; // the number stays first in the queue
    const uint16_t number = freeNumbers.pop();
    checkedStep('C', number, __builtin_return_address(0));
    checkedClaimTakes(number);
    fnFreeConnection(number, false);
    ConnectionEntry &e = connectionTable[number];
    e.nID = number;
    e.hwndApp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner));
    e.hSendFile = -1;
    e.hReceiveFile = -1;
    // No job of an earlier occupant is left (the number came back only after its last one), so
    // the runtime object starts clean but for the generation, which only ever moves on, and with
    // parts of its own.
    ConnectionRuntime &r = runtimes[number];
    const LONG generation = r.generation;
    destroyParts(r.parts); // the last connection's, which ended with it
    r = ConnectionRuntime{};
    r.generation = generation;
    for (int kind = 0; kind < kConnectionPartKinds; ++kind)
        r.parts[kind] = parts[kind];
    InterlockedIncrement(&r.generation);
    return number;
}

bool fnHoldConnection(uint16_t number, uint32_t generation)
{
    TableGuard guard;
    if (!fnIsSameConnection(number, generation))
        return false;
    checkedStep('H', number, __builtin_return_address(0));
    ++runtimes[number].holds;
    return true;
}

void fnHoldConnectionEntry(uint16_t number)
{
    if (number == 0 || number >= kConnectionEntries)
        return;
    TableGuard guard;
    checkedStep('H', number, __builtin_return_address(0));
    ++runtimes[number].holds;
}

void fnLetGoConnection(uint16_t number)
{
    if (number == 0 || number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionRuntime &r = runtimes[number];
    checkedStep('L', number, __builtin_return_address(0));
    checkedLetGo(number);
    if (r.holds > 0)
        --r.holds;
    giveNumberBack(number);
    checkQueue("a let-go");
}

uint32_t fnConnectionGeneration(uint16_t number)
{
    return number < kConnectionEntries ? static_cast<uint32_t>(runtimes[number].generation) : 0;
}

bool fnIsSameConnection(uint16_t number, uint32_t generation)
{
    return number != 0 && number < kConnectionEntries && connectionTable[number].nID == number &&
           static_cast<uint32_t>(runtimes[number].generation) == generation;
}

void fnFreeConnection(uint16_t number, bool resetComServer)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    const bool wasInUse = e.nID != 0;

    closeControlSocketField(e.sControl);
    closeDataSocketField(e.sData);

    // The subsystems' part of the release (the COM-server reset) needs the entry's settings, so
    // it comes before they are cleared.
    if (wasInUse && fnCoreHooks().releasing != nullptr)
        fnCoreHooks().releasing(number, e, resetComServer);

    e.nID = 0;
    e.hwndApp = 0;
    closeHandleField(e.hSerial);
    e.nType = 0;
    std::memset(e.szHost, 0, sizeof e.szHost);
    e.nPort = 0;
    e.nControlPort = 0;
    e.nComServerMode = 0;
    e.nConnectStatus = 0;
    std::memset(e.szReceiveDir, 0, sizeof e.szReceiveDir);

    // A reconnect that waits for this connection's connect, and a host's close that waits for the
    // peer, wake and find it released.
    if (e.hConnectEvent != 0)
        SetEvent(fnRecordHandle(e.hConnectEvent));
    if (e.hCloseEvent != 0)
        SetEvent(fnRecordHandle(e.hCloseEvent));
    closeHandleField(e.hConnectEvent);
    closeHandleField(e.hCloseEvent);

    // Settings from nTextConversion to szFilterChars, the XON/XOFF bytes, argument 20, the
    // COM-server settings and arguments 26 and 27, the time-outs, the byte delay and the triggers
    // all lie in two contiguous runs of the record.
    std::memset(&e.nTextConversion, 0,
                offsetof(ConnectionEntry, szFilterChars) + sizeof e.szFilterChars - offsetof(ConnectionEntry, nTextConversion));
    std::memset(&e.bWaitForXon, 0, sizeof(ConnectionEntry) - offsetof(ConnectionEntry, bWaitForXon));

    fnResetSendState(number);
    fnResetReceiveState(number);
    fnEndConnectionWorkers(number);
    // The serial workers wake and find their connection gone (each removes and closes its own
    // event, and lets go of the connection then).
    for (HANDLE wake : runtimes[number].serialWorkers)
        if (wake != nullptr)
            SetEvent(wake);

    if (wasInUse) {
        checkedStep('F', number, __builtin_return_address(0));
        ConnectionRuntime &r = runtimes[number];
        InterlockedIncrement(&r.generation);
        giveNumberBack(number); // at once, unless a job still holds the connection
        if (r.afterRelease.valid)
            fnNotifyApplication(r.afterRelease.target, r.afterRelease.wParam, r.afterRelease.lParam);
        r.afterRelease = HeldNotice{};
    }
}

void fnFreeSameConnection(uint16_t number, uint32_t generation)
{
    TableGuard guard;
    if (fnIsSameConnection(number, generation))
        fnFreeConnection(number, false);
}

void fnResetSendState(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    e.nSendStatus = 0;
    // The read handler leaves the peer's bytes in the socket while a send is claimed.
    if (runtimes[number].sendClaimed && e.nType >= QOR_TYPE_RAW && e.nType <= QOR_TYPE_FRAMED &&
        fnCoreHooks().sendSideReleased != nullptr)
        fnCoreHooks().sendSideReleased(number);
    runtimes[number].sendClaimed = false;
    if (e.hSendFile > 0)
        _close(e.hSendFile);
    e.hSendFile = -1;
    if (e.bDeleteSendFile && e.szSendFile[0] != L'\0')
        DeleteFileW(e.szSendFile);
    std::memset(e.szSendFile, 0, sizeof e.szSendFile);
    e.nSentBytes = 0;
    e.nSendWrites = 0;
    e.nBytesToSend = 0;
    std::memset(e.nTriggerMark, 0, sizeof e.nTriggerMark);
    releaseTransferEventField(number, e.hSendEvent);
}

void fnResetReceiveState(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    e.nReceiveStatus = 0;
    if (e.hReceiveFile > 0)
        _close(e.hReceiveFile);
    e.hReceiveFile = -1;
    if (e.bDeleteReceiveFile && e.szReceiveFile[0] != L'\0')
        DeleteFileW(e.szReceiveFile);
    std::memset(e.szReceiveFile, 0, sizeof e.szReceiveFile);
    e.nReceivedBytes = 0;
    e.nReceiveBlocks = 0;
    std::memset(e.abLastReceived, 0, sizeof e.abLastReceived);
    e.nLastReceived = 0;
    e.nBytesToReceive = 0;
    releaseTransferEventField(number, e.hReceiveEvent);
}

void fnSignalSendAbort(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    stopTransferSide(number, e.nSendStatus, QOR_SEND_ABORTED, e.hSendEvent);
}

void fnSignalReceiveAbort(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    stopTransferSide(number, e.nReceiveStatus, QOR_RECEIVE_ABORTED, e.hReceiveEvent);
}

// A side that is idle or already stopped is left without taking the lock: a host that calls
// the stop in a loop must not hold up the workers and the control thread that end the transfer.
// The decision itself is taken under the lock.
void fnStopSendSide(uint16_t number)
{
    if (number >= kConnectionEntries || connectionTable[number].nSendStatus == QOR_SEND_STOPPED)
        return;
    if (connectionTable[number].nSendStatus == 0 && !runtimes[number].sendClaimed)
        return; // nothing to stop: no lock taken by a host that stops in a loop
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    if (e.nSendStatus == 0 && runtimes[number].sendClaimed) {
        // Claimed by the send call, not begun by its worker yet: the worker begins it stopped.
        runtimes[number].sendStopPending = true;
        fnMarkTransferAbandoned(number, true);
        return;
    }
    stopTransferSide(number, e.nSendStatus, QOR_SEND_STOPPED, e.hSendEvent);
}

uint16_t fnBeginSendStatus(uint16_t number)
{
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    e.nSendStatus = runtimes[number].sendStopPending ? QOR_SEND_STOPPED : QOR_SEND_SENDING;
    runtimes[number].sendStopPending = false;
    return e.nSendStatus;
}

void fnStopReceiveSide(uint16_t number)
{
    if (number >= kConnectionEntries || connectionTable[number].nReceiveStatus == 0 ||
        connectionTable[number].nReceiveStatus == QOR_RECEIVE_STOPPED)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    stopTransferSide(number, e.nReceiveStatus, QOR_RECEIVE_STOPPED, e.hReceiveEvent);
}

void fnFreeListenEntry(int index)
{
    if (index < 0 || index >= kListenEntries)
        return;
    TableGuard guard;
    ListenEntry &l = listenTable[index];
    fnCloseSelectedSocket(l.sListen);
    l.sListen = INVALID_SOCKET;
    l.szReceiveDir[0] = L'\0';
    l.hwndApp = nullptr;
    l.nPort = 0;
}

void fnFreeApplicationConnections(HWND hwnd)
{
    const uint32_t key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    for (int i = 0; i < kConnectionEntries; ++i)
        if (connectionTable[i].hwndApp == key)
            fnFreeConnection(static_cast<uint16_t>(i), false);
}

void fnFreeAllConnections()
{
    for (int i = 0; i < kConnectionEntries; ++i)
        fnFreeConnection(static_cast<uint16_t>(i), false);
}

void fnFreeApplicationListenEntries(HWND hwnd)
{
    TableGuard guard;
    for (int i = 0; i < kListenEntries; ++i)
        if (listenTable[i].hwndApp == hwnd)
            fnFreeListenEntry(i);
}

void fnFreeAllListenEntries()
{
    TableGuard guard;
    for (int i = 0; i < kListenEntries; ++i)
        fnFreeListenEntry(i);
}

HANDLE fnCreateConnectionEvent(const wchar_t *prefix, uint16_t number)
{
    wchar_t name[64];
    _snwprintf(name, 63, L"%s%d", prefix, static_cast<int>(number));
    name[63] = L'\0';
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, name);
    if (created == nullptr)
        return nullptr;
    HANDLE opened = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    CloseHandle(created);
    return opened;
}

} // namespace qortrans
