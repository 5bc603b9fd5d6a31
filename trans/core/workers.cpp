#include "trans/core/workers.h"

#include <process.h>

#include <cstring>
#include <new>

namespace qortrans {

HINSTANCE libraryInstance = nullptr;

namespace {

HANDLE gates[kGateCount];
// A manual-reset gate releases every waiter at once, so waiting and resetting are not one step:
// two starters could both pass and fill the same block. Starters of one gate therefore take
// turns through this lock; the worker's setting of the gate lets the next one in.
CRITICAL_SECTION starterLocks[kGateCount];

struct ThreadStart {
    ThreadProc proc;
    void *argument;
    HMODULE module;
};

unsigned __stdcall threadTrampoline(void *raw)
{
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    start.proc(start.argument);
    // Returning would run code of this module after the reference is dropped.
    FreeLibraryAndExitThread(start.module, 0);
    return 0;
}

} // namespace

HANDLE fnStartLibraryThread(ThreadProc proc, void *argument, unsigned stackReserve)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&threadTrampoline),
                            &module))
        return nullptr;
    ThreadStart *start = new (std::nothrow) ThreadStart{proc, argument, module};
    if (start == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    const uintptr_t thread = _beginthreadex(nullptr, stackReserve, &threadTrampoline, start,
                                            stackReserve != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (thread == 0) {
        delete start;
        FreeLibrary(module);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(thread);
}

bool fnCreateWorkerGates()
{
    bool ok = true;
    for (int i = 0; i < kGateCount; ++i) {
        InitializeCriticalSection(&starterLocks[i]);
        gates[i] = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        ok = ok && gates[i] != nullptr;
    }
    return ok;
}

void fnCloseWorkerGates()
{
    for (int i = 0; i < kGateCount; ++i) {
        if (gates[i] != nullptr) {
            CloseHandle(gates[i]);
            DeleteCriticalSection(&starterLocks[i]);
        }
        gates[i] = nullptr;
    }
}

HANDLE fnWorkerGate(WorkerGate gate) { return gates[gate]; }

bool fnStartWorker(WorkerGate gate, void *block, const void *parameters, size_t size, ThreadProc worker)
{
    EnterCriticalSection(&starterLocks[gate]);
    WaitForSingleObject(gates[gate], INFINITE);
    ResetEvent(gates[gate]);
    std::memcpy(block, parameters, size);
    HANDLE thread = fnStartLibraryThread(worker, block);
    if (thread == nullptr)
        SetEvent(gates[gate]);
    LeaveCriticalSection(&starterLocks[gate]);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}

void fnTakeWorkerParameters(WorkerGate gate, const void *block, void *copy, size_t size)
{
    std::memcpy(copy, block, size);
    SetEvent(gates[gate]);
}

} // namespace qortrans
