// The worker threads of a TCP connection: one that runs its sends and one that runs its
// receptions, each woken per job instead of a thread started per job. Starting a thread under Wine
// costs more than a whole short instruction on the line, and a connection runs one send and one
// reception at a time anyway. A worker that has had nothing to do for two seconds ends (when the
// transfer of its kind no longer uses its event), and the next job starts a new one, so mostly
// idle connections keep no threads.
//
// A job is handed over in the worker's slot and the worker is woken; a job handed over while the
// worker still finishes the one before (a host that sends again the moment it gets the previous
// send's notification) waits in the slot and runs next. The release of the connection tells its
// workers to end: a job already in the slot still runs (it finds its connection gone and ends the
// way a job of a released connection ends), then the thread ends. A worker never outlives the
// module: it holds a reference on it like every thread of the library (workers.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qortrans {

enum class ConnectionWorkerRole { kSender, kReceiver };
constexpr int kConnectionWorkerRoles = 2;

// A worker thread holds its connection (tables.h) from its start to its end, so the number is not
// given back while a job of the connection may still run.
//
// A job and its parameters (copied into the slot; at most kConnectionJobParameterBytes). `scratch`
// is an unnamed manual-reset event of the thread, for the job's own waits (an overlapped write):
// it outlives every job, so a job neither creates nor closes one.
using ConnectionJob = void (*)(const void *parameters, HANDLE scratch);
constexpr size_t kConnectionJobParameterBytes = 32;

// Hands the job to the connection's worker of `role`, starting the thread on the connection's
// first job of that kind. Takes the table lock. False when the thread could not be started or
// the slot is taken (nothing runs then).
bool fnRunOnConnectionWorker(uint16_t number, ConnectionWorkerRole role, ConnectionJob job, const void *parameters,
                             size_t size);

// True when the connection's worker of `role` is there (started here if need be) and has nothing
// to do: no job waits in its slot and none runs. A job of that kind that the caller then runs on
// its own thread comes after everything the worker did, its notifications included, and a job
// handed to the worker afterwards cannot fail for want of a thread. Takes the table lock.
bool fnConnectionWorkerIdle(uint16_t number, ConnectionWorkerRole role);

// The connection's named event of `role` ("QORtransferFDWriteEvent%d" for the sender,
// "QORtransferFDReadEvent%d" for the receiver), unsignalled, for the record's hSendEvent or
// hReceiveEvent of the transfer that starts. The event belongs to the worker of that role (started
// here if need be) and lives as long as its thread, so the worker waits on it without a copy of
// its own and a transfer neither creates nor closes it: the resets only clear the record's field
// (fnIsConnectionWorkerEvent). Takes the table lock; null when the worker or the event could not
// be had.
// `reset` false leaves it as it is, for a caller that knows nothing set it since it was reset.
HANDLE fnConnectionWorkerEvent(uint16_t number, ConnectionWorkerRole role, bool reset = true);
// True when `recordValue` (a handle as the record stores it) is the event of one of the
// connection's workers. Under the table lock.
bool fnIsConnectionWorkerEvent(uint16_t number, uint32_t recordValue);

// Tells the connection's workers to end once their slots are empty, and wakes a job that waits on
// the connection's event so it finds the connection gone at once. Called by the release of the
// entry, under the table lock.
void fnEndConnectionWorkers(uint16_t number);

// Worker threads of this module that are alive (parked or running), for tests.
long fnConnectionWorkersAlive();

} // namespace qortrans
