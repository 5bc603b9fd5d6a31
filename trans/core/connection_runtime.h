// What the library keeps about a connection beside its record. The record (ConnectionEntry) is
// the layout that hosts copy and cannot grow, so everything that the control thread, the host
// threads and the workers must agree on lives here. The runtime object is the connection: it
// owns the subsystems' parts of it (connection_parts.h: the receive loop's parse state and bytes
// kept aside, the listening policy's peer data, a device server's set-up) and its worker threads,
// and lives from its claim until the last job that refers to it has ended; only then is its
// number given back, and the claim that hands the number out again replaces its parts.
// docs/connection-lifecycle.md draws the states and who moves each edge; tables.h has the
// routines.
//
// Beside each field: who writes it and what guards it. "The table lock" is TableLock (tables.h);
// a field read without it is one a single aligned load can read (a flag, a counter).
#pragma once

#include <windows.h>

#include <cstdint>

#include "trans/core/connection_parts.h"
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
// parse state (its DLE state, frame header and carried bytes), which is the receiver's part of the
// connection (connection_parts.h).
// Cleaned by the claim like the rest of this object: no job of an earlier occupant is left then.
struct ReceptionRuntime {
    // The reception's worker has not posted its final notification yet: set by the reception's
    // start, cleared by the worker when it is done, both under the table lock.
    volatile LONG workerRunning;

    // A read event took nothing while the worker ran (it was delivering, or had not yet written
    // what it was handed), so bytes may wait in the socket that the socket will not report again:
    // the worker asks for the read events once it has written, and when it is done. Set by the
    // read handler, taken by the worker, under the table lock.
    bool readLeftWaiting;

    // The peer has closed and everything it sent before has been read: set by the peer-close
    // handling once a read returned the end of the stream (or an error), read by the worker
    // (interlocked).
    volatile LONG peerClosed;

    // A close event came from the peer and is being finished: the peer-close handling reads what
    // the peer sent until a read returns the end of the stream, and goes on each time a job that
    // held bytes back (a reception's worker, a send) ends. Control thread and workers, under the
    // table lock.
    bool peerClosing;
    // The send and receive status as they stood when the peer's close event came, for the
    // notification that ends the connection. Set with peerClosing.
    uint16_t closeSendStatus;
    uint16_t closeReceiveStatus;
    // The peer-close handling found bytes waiting that no read took (a read that reported it
    // would block): the tick of the first such look, 0 while there is none. Control thread,
    // under the table lock.
    DWORD unreadSince;

    // When the read handler last handled a read event: set by it under the table lock, read by the
    // worker without it to tell silence.
    volatile DWORD lastReadTick;

    // The incoming file is not created yet: its name was drawn free, and the payload so far (at
    // most kTcpInstructionTextSize bytes) is in the receive loop's firstPayload. Set by the
    // reception's start, cleared when the file is created (read handler) or the worker ends the
    // reception; under the table lock.
    bool fileDeferred;

    // The reception began in the read event that runs now; whether it needs the worker is known
    // once that read is done. Control thread, under the table lock, set and cleared within one
    // read event.
    bool justBegun;

    // The last reception was delivered within its first read event: nothing of this library set
    // the read event since it was reset, so the next reception need not reset it. Control
    // thread, under the table lock.
    bool readEventClean;
};

struct ConnectionRuntime {
    // Moved on by every claim and every release (fnClaimConnection, fnFreeConnection, under the
    // table lock, interlocked); read by workers without the lock, who compare it with the value
    // they were started for and act only while it is unchanged.
    volatile LONG generation;

    // Jobs that refer to the connection and have not ended: its worker threads (from their start
    // to their end), its serial workers, a send call on a host thread. While any is left the
    // number is not given back, even after the release; the last one to end gives it back. Under
    // the table lock (fnHoldConnection, fnLetGoConnection).
    int holds;
    // The number is in the queue of free numbers (tables.cpp). Under the table lock.
    bool queued;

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

    // The receptions' state shared with their workers, see ReceptionRuntime.
    ReceptionRuntime reception;

    // The threads kept for the connection's sends and receptions (connection_worker.h): set by
    // the first job of each kind, let go by the release, both under the table lock; the thread
    // itself owns what it points to.
    ConnectionWorker *workers[kConnectionWorkerRoles];

    // The subsystems' parts of the connection, owned here: made by the claim, and destroyed by the
    // claim that gives the number to the next connection (both under the table lock); null while
    // the number was never claimed.
    ConnectionPart *parts[kConnectionPartKinds];
};

// The runtime object of connection `number` (below kConnectionEntries).
ConnectionRuntime &fnConnectionRuntime(uint16_t number);

} // namespace qortrans
