#include "trans/core/tables.h"

#include <io.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "trans/serial/com_server.h"
#include "trans/tcp/tcp.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

// Zero at load: every entry is free, every handle 0. Sockets read as "none" both as 0 (never
// used) and as INVALID_SOCKET (released).
ApplicationEntry applicationTable[kApplicationEntries];
ConnectionEntry connectionTable[kConnectionEntries];
ListenEntry listenTable[kListenEntries];

namespace {

volatile LONG connectionGeneration[kConnectionEntries];
bool sendSideClaimed[kConnectionEntries];
volatile LONG transferAbandoned[kConnectionEntries];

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

bool isSocket(uint32_t s) { return s != 0 && s != kNoSocket; }

void closeSocketField(uint32_t &field)
{
    if (isSocket(field))
        closesocket(static_cast<SOCKET>(field));
    field = kNoSocket;
}

// The handle is taken out of the field in one step, so a handle that two threads may close
// (the connect event of a reconnect) is closed once.
void closeHandleField(uint32_t &field)
{
    const LONG value = InterlockedExchange(reinterpret_cast<volatile LONG *>(&field), 0);
    if (value != 0)
        CloseHandle(fnRecordHandle(static_cast<uint32_t>(value)));
}

} // namespace

TableLock::TableLock() { EnterCriticalSection(&tableLock()); }
TableLock::~TableLock() { LeaveCriticalSection(&tableLock()); }

bool fnClaimSendSide(uint16_t number)
{
    if (number == 0 || number >= kConnectionEntries)
        return false;
    TableGuard guard;
    const ConnectionEntry &e = connectionTable[number];
    if (e.nConnectStatus != QOR_CONNECT_CONNECTED || e.nSendStatus != 0 || e.nReceiveStatus != 0 ||
        sendSideClaimed[number])
        return false;
    sendSideClaimed[number] = true;
    fnMarkTransferAbandoned(number, false);
    return true;
}

bool fnIsSendSideClaimed(uint16_t number) { return number < kConnectionEntries && sendSideClaimed[number]; }

void fnMarkTransferAbandoned(uint16_t number, bool abandoned)
{
    if (number < kConnectionEntries)
        InterlockedExchange(&transferAbandoned[number], abandoned ? 1 : 0);
}

bool fnIsTransferAbandoned(uint16_t number) { return number < kConnectionEntries && transferAbandoned[number] != 0; }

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

uint16_t fnGetFreeConnectionID()
{
    for (int i = 1; i < kConnectionEntries; ++i)
        if (connectionTable[i].nID == 0)
            return static_cast<uint16_t>(i);
    return 0;
}

uint16_t fnClaimConnection(HWND owner)
{
    TableGuard guard;
    const uint16_t number = fnGetFreeConnectionID();
    if (number == 0)
        return 0;
    fnFreeConnection(number, false);
    ConnectionEntry &e = connectionTable[number];
    e.nID = number;
    e.hwndApp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner));
    e.hSendFile = -1;
    e.hReceiveFile = -1;
    fnMarkTransferAbandoned(number, false);
    InterlockedIncrement(&connectionGeneration[number]);
    return number;
}

uint32_t fnConnectionGeneration(uint16_t number)
{
    return number < kConnectionEntries ? static_cast<uint32_t>(connectionGeneration[number]) : 0;
}

bool fnIsSameConnection(uint16_t number, uint32_t generation)
{
    return number != 0 && number < kConnectionEntries && connectionTable[number].nID == number &&
           static_cast<uint32_t>(connectionGeneration[number]) == generation;
}

void fnFreeConnection(uint16_t number, bool resetComServer)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    const bool wasInUse = e.nID != 0;

    closeSocketField(e.sControl);
    closeSocketField(e.sData);

    // The reset needs the entry's settings, so it starts before they are cleared.
    if (resetComServer)
        fnStartComServerReset(e);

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

    if (wasInUse) {
        InterlockedIncrement(&connectionGeneration[number]);
        fnNoteConnectionFreed();
    }
}

void fnResetSendState(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    TableGuard guard;
    ConnectionEntry &e = connectionTable[number];
    e.nSendStatus = 0;
    // The read handler leaves the peer's bytes in the socket while a send is claimed.
    if (sendSideClaimed[number] && e.nType >= QOR_TYPE_RAW && e.nType <= QOR_TYPE_FRAMED)
        fnAskForReadEvents(number);
    sendSideClaimed[number] = false;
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
    closeHandleField(e.hSendEvent);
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
    closeHandleField(e.hReceiveEvent);
}

void fnSignalSendAbort(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    ConnectionEntry &e = connectionTable[number];
    if (e.nSendStatus != 0) {
        fnMarkTransferAbandoned(number, true);
        e.nSendStatus = QOR_SEND_ABORTED;
        if (e.hSendEvent != 0)
            SetEvent(fnRecordHandle(e.hSendEvent));
    }
}

void fnSignalReceiveAbort(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    ConnectionEntry &e = connectionTable[number];
    if (e.nReceiveStatus != 0) {
        fnMarkTransferAbandoned(number, true);
        e.nReceiveStatus = QOR_RECEIVE_ABORTED;
        if (e.hReceiveEvent != 0)
            SetEvent(fnRecordHandle(e.hReceiveEvent));
    }
}

void fnFreeListenEntry(int index)
{
    if (index < 0 || index >= kListenEntries)
        return;
    ListenEntry &l = listenTable[index];
    if (l.sListen != 0 && l.sListen != INVALID_SOCKET)
        closesocket(l.sListen);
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
    for (int i = 0; i < kListenEntries; ++i)
        if (listenTable[i].hwndApp == hwnd)
            fnFreeListenEntry(i);
}

void fnFreeAllListenEntries()
{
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
