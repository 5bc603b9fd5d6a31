// The whole state of the transfer library: the application, connection and listen tables, and
// the routines that look up, claim and release their entries. Entry 0 of every table is never
// claimed, so a lookup that returns 0 means "no match".
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "qortrans.h"

namespace qortrans {

constexpr int kApplicationEntries = 16;
constexpr int kConnectionEntries = 256;
constexpr int kListenEntries = 16;
constexpr uint32_t kNoSocket = 0xFFFFFFFFu; // INVALID_SOCKET as stored in the record

struct ApplicationEntry {
    HWND hwndApp;              // key, 0 = free
    int32_t nReceiveTimeout;   // ms, default of the application's connections
    int32_t nSendTimeout;      // ms, min(requested, |receive time-out| / 2)
    int32_t nReconnectInterval;
    int32_t nReconnectAttempts; // <= 0: no reconnect
};

struct ListenEntry {
    HWND hwndApp;     // claim key, 0 = free
    SOCKET sListen;   // INVALID_SOCKET (or 0 in a never-used entry) when not listening
    uint16_t nPort;   // lookup key
    wchar_t szReceiveDir[1025]; // one more than the connections' field: a copy always ends
};

extern ApplicationEntry applicationTable[kApplicationEntries];
extern ConnectionEntry connectionTable[kConnectionEntries];
extern ListenEntry listenTable[kListenEntries];

// Connection numbers arrive in the low 16 bits of an export argument. Numbers above 255 lie
// outside the table: this returns false for them, and every export then answers without
// touching any entry.
inline bool fnConnectionNumber(uint32_t argument, uint16_t &number)
{
    number = static_cast<uint16_t>(argument & 0xFFFFu);
    return number < kConnectionEntries;
}

// --- lookups (scan every entry, entry 0 included) ---
uint16_t fnGetApplicationIDbyWindow(HWND hwnd);
uint16_t fnGetConnectionIDbySocket(SOCKET s);
// The number to hand out next: of the free numbers, the one given back longest ago (a fresh table
// gives 1, 2, 3, ...), so a host that still acts on a number's last occupant does not reach a new
// one while other numbers are free; 0 if all are taken. A number is free once its connection was
// released and its last job has ended (fnLetGoConnection).
uint16_t fnGetFreeConnectionID();
// The owner window of a connection entry.
HWND fnOwnerWindow(uint16_t number);
// The connection in use whose data socket is `s`, with its generation, in one step under the
// table lock; false when no entry holds `s`.
bool fnFindConnectionBySocket(SOCKET s, uint16_t &number, uint32_t &generation);

// Takes the number fnGetFreeConnectionID names, cleans the entry and its runtime object and claims
// it for `owner` in one step under the table lock (host threads and the control thread both
// claim). Sets nID, hwndApp and both file handles to -1. Returns the number, or 0 when all 255 are
// in use.
uint16_t fnClaimConnection(HWND owner);

// --- jobs that refer to a connection ---
// A job that works on a connection outside the table lock (a worker thread, a send call) holds it:
// the number is then not given back before the job lets go, even when the connection is released
// meanwhile, so whatever the job does by number reaches that connection or, once released, nobody.
// fnHoldConnection holds the connection that has `generation` (false when it is gone);
// fnHoldConnectionEntry holds whatever the number holds now, for the owner of a just-claimed entry.
// Each hold ends with one fnLetGoConnection; the last one of a released connection gives its number
// back. Under the table lock (taken here).
bool fnHoldConnection(uint16_t number, uint32_t generation);
void fnHoldConnectionEntry(uint16_t number);
void fnLetGoConnection(uint16_t number);

// --- generations ---
// Every claim and every release of an entry moves its generation on. A worker remembers the
// generation it was started for and acts on the entry only while it is unchanged, so it never
// touches a later occupant of the same number. Kept in the connection's runtime object
// (connection_runtime.h), not in the record, whose layout is fixed.
uint32_t fnConnectionGeneration(uint16_t number);
bool fnIsSameConnection(uint16_t number, uint32_t generation);

// --- one transfer at a time ---
// A connection is half-duplex. Claiming its send side (by the send export) or its receive side
// (by the read handler) checks that the connection is connected, idle and not being closed by the
// host, and takes the side in one step under the table lock, so two concurrent starts cannot both
// succeed, nor a start and the host's close. The send claim lasts
// until the send state is reset; the receive side is taken by setting nReceiveStatus.
// `generation` (if given) receives the generation of the connection whose side was claimed.
bool fnClaimSendSide(uint16_t number, uint32_t *generation = nullptr);
bool fnIsSendSideClaimed(uint16_t number);

// --- how a connection ends ---
// A close hands what was accepted for sending to the system, which delivers it before its FIN;
// only a connection whose last transfer was given up (a stop on this side, the abort signal sent
// or received) is closed abortively, since the rest of that transfer is of no use to the peer.
// The mark is set when the transfer is given up and cleared when the next one starts and when
// the entry is claimed.
void fnMarkTransferAbandoned(uint16_t number, bool abandoned);
bool fnIsTransferAbandoned(uint16_t number);

// Holds the table lock for a scope: for short steps that must not interleave with a release of
// the entry, such as a worker's last check of its generation before it issues a socket call (the
// release closes the socket under the same lock, so the call never reaches a reused handle).
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// --- release routines: the only way resources of a connection are given back ---
// A release closes the entry's sockets (the data socket fenced, see socket_fence.h) and handles,
// hands the entry to the subsystems' release hook (core_hooks.h), clears it, resets both sides,
// moves the generation on and then posts the notification held for after the release, all under
// the table lock.
void fnFreeConnection(uint16_t number, bool resetComServer);
// The release of a connection that a call claimed and then gave up: only while the number still
// holds that connection (`generation`), since one released meanwhile may have given its number to
// another. Takes the table lock.
void fnFreeSameConnection(uint16_t number, uint32_t generation);
void fnResetSendState(uint16_t number);
void fnResetReceiveState(uint16_t number);
// The stops of a side: a running transfer (status not 0) is marked given up, its status set to
// the stop value and its worker woken, as one check-and-set under the table lock. A transfer that
// has already been reset stays reset. The abort signals set 245/345, the host's stops 240/340.
void fnSignalSendAbort(uint16_t number);
void fnSignalReceiveAbort(uint16_t number);
// A stop of a send that is claimed but not begun yet is kept for its worker (fnBeginSendStatus).
void fnStopSendSide(uint16_t number);
void fnStopReceiveSide(uint16_t number);
// The send worker's first step on the entry, under the table lock: sets and returns the send status
// it begins with, 200, or 240 when the host stopped the send before it began (the worker then ends
// it like any stopped send).
uint16_t fnBeginSendStatus(uint16_t number);
void fnFreeListenEntry(int index);
void fnFreeApplicationConnections(HWND hwnd);
void fnFreeAllConnections();
void fnFreeApplicationListenEntries(HWND hwnd);
void fnFreeAllListenEntries();

// Creates the named manual-reset event "<prefix><number>" unsignalled, opens it again by name with
// the rights to wait on and set it, closes the creating handle and returns the opened one (the
// entry then holds the only handle), or 0 on failure.
HANDLE fnCreateConnectionEvent(const wchar_t *prefix, uint16_t number);

// Handles stored in the record as 32-bit values.
inline HANDLE fnRecordHandle(uint32_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }
inline uint32_t fnHandleToRecord(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

} // namespace qortrans
