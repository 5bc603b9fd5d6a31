// What the library keeps about a connection beside its record. The record (ConnectionEntry) is
// the layout that hosts copy and cannot grow, so everything that the control thread, the host
// threads and the workers must agree on lives here: one object per connection number, cleaned
// when the number is claimed and moved on as a whole when it is released (tables.cpp).
//
// Beside each field: who writes it and what guards it. "The table lock" is TableLock (tables.h);
// a field read without it is one a single aligned load can read (a flag, a counter).
#pragma once

#include <windows.h>

#include <cstdint>

#include "trans/core/connection_worker.h"

namespace qortrans {

struct ConnectionWorker;

constexpr int kSerialWorkersPerPort = 4;

// A notification held back until the state it reports has been released, so a host that acts on
// it at once (connects again, closes) finds the number free.
struct HeldNotice {
    HWND target;
    WPARAM wParam;
    LPARAM lParam;
    bool valid;
};

// The reception state of a TCP connection. Empty for now: the receiver keeps its own record per
// number (its DLE state, frame header, carried bytes, worker flags and finished event); that
// record moves in here as a whole, cleaned by the claim like the rest of this object.
struct ReceptionRuntime {
};

struct ConnectionRuntime {
    // Moved on by every claim and every release (fnClaimConnection, fnFreeConnection, under the
    // table lock, interlocked); read by workers without the lock, who compare it with the value
    // they were started for and act only while it is unchanged.
    volatile LONG generation;

    // The send side is taken: set by fnClaimSendSide and cleared by fnResetSendState, both as
    // one check-and-set under the table lock.
    bool sendClaimed;
    // The host stopped a send that was claimed but whose worker had not set its status yet: set
    // by fnStopSendSide, cleared by fnClaimSendSide, taken by fnBeginSendStatus, all under the
    // table lock. Without it a stop right after the send call would be lost.
    bool sendStopPending;

    // The last transfer was given up (a stop, the abort signal sent or received), so a close
    // resets the connection: set by the stops and the abort signals, cleared by the claims
    // (interlocked); read by the close under the table lock.
    volatile LONG abandoned;

    // Wake events of the serial workers of the connection (the sender and the receiver): added
    // and removed by the workers themselves, set by the close of the port, all under the table
    // lock; each worker closes its own event after removing it.
    HANDLE serialWorkers[kSerialWorkersPerPort];

    // A notification to post once the entry is released: set by the close handler under the
    // table lock, posted and cleared by fnFreeConnection under it.
    HeldNotice afterRelease;

    // The receiver's state, see ReceptionRuntime.
    ReceptionRuntime reception;

    // The threads kept for the connection's sends and receptions (connection_worker.h): set by
    // the first job of each kind, let go by the release, both under the table lock; the thread
    // itself owns what it points to.
    ConnectionWorker *workers[kConnectionWorkerRoles];
};

// The runtime object of connection `number` (below kConnectionEntries).
ConnectionRuntime &fnConnectionRuntime(uint16_t number);

} // namespace qortrans
