// What the library keeps about a connection beside its record. The record (ConnectionEntry) is
// the layout that hosts copy and cannot grow, so everything that the control thread, the host
// threads and the workers must agree on lives here: one object per connection number, cleaned
// when the number is claimed (all but the reception's part, see ReceptionRuntime) and moved on as
// a whole when it is released (tables.cpp).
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

// What the receptions of a TCP connection share with their workers, beside the receive loop's own
// parse state (its DLE state, frame header and carried bytes), which the receiver keeps per number
// and tags with the generation itself.
//
// Unlike the rest of this object, the claim leaves these fields as they are: a reception's worker
// can outlive the occupant that started it, and the fields are what it and the next reception on
// the number agree through. Each is set where a reception starts or where its worker ends.
struct ReceptionRuntime {
    // The reception's worker has not posted its final notification yet: set by the reception's
    // start, cleared by the worker when it is done, both under the table lock. Kept by the claim:
    // a worker of the previous occupant may still run, and the next reception waits until it has
    // posted; only that worker clears it.
    volatile LONG workerRunning;

    // A read event took nothing while the worker ran, so bytes may wait in the socket that the
    // socket will not report again: the worker asks for the read events when it is done. Set by
    // the read handler, taken by the worker, under the table lock. Kept by the claim: it is the
    // running worker's to take.
    bool readLeftWaiting;

    // The peer closed while the worker ran: cleared by the reception's start, set by the peer-close
    // handling, read by the worker (interlocked). Kept by the claim: a worker still running reads
    // it, and the next reception clears it itself.
    volatile LONG peerClosed;

    // When the read handler last handled a read event: set by it under the table lock, read by the
    // worker without it to tell silence. Kept by the claim: nothing but a read sets it.
    volatile DWORD lastReadTick;

    // The incoming file is not created yet: its name was drawn free, and the payload so far (at
    // most kTcpInstructionTextSize bytes) is in the receive loop's firstPayload. Set by the
    // reception's start, cleared when the file is created (read handler) or the worker ends the
    // reception; under the table lock. Kept by the claim: the next reception's start sets it.
    bool fileDeferred;

    // The reception began in the read event that runs now; whether it needs the worker is known
    // once that read is done. Control thread, under the table lock, set and cleared within one
    // read event (so it is false whenever the claim, under the same lock, could see it).
    bool justBegun;

    // The last reception was delivered within its first read event: nothing of this library set
    // the read event since it was reset, so the next reception need not reset it. Control
    // thread, under the table lock. Kept by the claim: the next reception's start takes it.
    bool readEventClean;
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

    // The receptions' state shared with their workers, see ReceptionRuntime; not cleaned by the
    // claim.
    ReceptionRuntime reception;

    // The threads kept for the connection's sends and receptions (connection_worker.h): set by
    // the first job of each kind, let go by the release, both under the table lock; the thread
    // itself owns what it points to.
    ConnectionWorker *workers[kConnectionWorkerRoles];
};

// The runtime object of connection `number` (below kConnectionEntries).
ConnectionRuntime &fnConnectionRuntime(uint16_t number);

} // namespace qortrans
