// Starting the library's threads. Every thread holds a reference on this module while it runs,
// so a host that unloads the DLL right after its last shutdown does not pull the code out from
// under a thread that is still finishing.
//
// Worker parameters travel through a parameter block guarded by a gate, a manual-reset event that
// is signalled while the block is free: the starter waits for the gate, resets it, fills the block
// and starts the worker; the worker copies the block and sets the gate again. If the worker cannot
// be started, the starter sets the gate itself, so no later start waits forever.
#pragma once

#include <windows.h>

#include <cstddef>

namespace qortrans {

using ThreadProc = void (*)(void *argument);

// Starts `proc(argument)` on a new thread (the run-time library's thread start). Returns the
// thread handle (the caller closes it) or nullptr when the thread could not be started.
// `stackReserve` (bytes, 0 = the process's default) is the address space set aside for its stack:
// threads that live long and many at once take less of a 32-bit process's 2 GiB.
HANDLE fnStartLibraryThread(ThreadProc proc, void *argument, unsigned stackReserve = 0);

// The gates, created signalled at load and closed at unload. The COM-server reset has none: it is
// started by a release, under the table lock, which must not wait for a gate (com_server.cpp).
enum WorkerGate { kSendGate, kReceiveGate, kReconnectGate, kCopyGate, kShareGate, kGateCount };
bool fnCreateWorkerGates();
void fnCloseWorkerGates();
HANDLE fnWorkerGate(WorkerGate gate);

// Hands `size` bytes of `parameters` to a new worker through the gate's block `block` (a global of
// the worker's subsystem, at least `size` bytes). Waits for the gate without a time limit. Returns
// false when the thread could not be started; the gate is free again then.
bool fnStartWorker(WorkerGate gate, void *block, const void *parameters, size_t size, ThreadProc worker);

// Called first by the worker: copies its parameters out of the block and frees the gate.
void fnTakeWorkerParameters(WorkerGate gate, const void *block, void *copy, size_t size);

// The module instance of the library (set at load).
extern HINSTANCE libraryInstance;

} // namespace qortrans
