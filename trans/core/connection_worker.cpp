#include "trans/core/connection_worker.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "trans/core/connection_runtime.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"

namespace qortrans {

// The thread's own part: it lives as long as the thread, which deletes it when it ends. The
// connection's runtime object points to it until the release lets go of it.
struct ConnectionWorker {
    uint16_t number = 0; // the connection it serves; the thread holds it from start to end
    ConnectionWorkerRole role = ConnectionWorkerRole::kSender;
    HANDLE wake = nullptr; // auto-reset: a wake-up given while a job runs is not lost
    HANDLE named = nullptr; // the connection's named event of the role, see fnConnectionWorkerEvent
    HANDLE scratch = nullptr; // handed to every job
    // Under the table lock: the job waiting to run, whether one runs (set by the thread when it
    // takes a job, cleared when it comes back for the next), and whether the connection let go.
    ConnectionJob job = nullptr;
    unsigned char parameters[kConnectionJobParameterBytes] = {};
    bool running = false;
    bool quit = false;
};

namespace {

volatile LONG alive = 0;

// Two threads per connection stay while it lives, up to 510 of them: with the default reservation
// of a host (often 2 MiB) that would be half the address space of a 32-bit process. The jobs keep
// their buffers on the heap; the deepest stack is a conversion's (about 20 KiB). Windows reserves
// this much; Wine sets aside at least 1 MiB whatever is asked.
constexpr unsigned kWorkerStackReserve = 256 * 1024;

// A worker with nothing to do for this long ends; the connection's next job of its kind starts a
// new one. A host that talks on a connection all the time keeps its threads (starting one costs
// about as much as a short instruction on the line), and many connections that are mostly idle
// keep none: each thread holds a stack reservation of a megabyte or more under Wine, which 255
// connections would take from a 32-bit host's 2 GiB.
constexpr DWORD kWorkerIdleMs = 2000;

// Whether the transfer of the worker's kind still uses its event (the record's hSendEvent or
// hReceiveEvent refers to it), so the thread, which owns the event, must stay. Under the lock.
bool eventInUse(const ConnectionWorker &w)
{
    if (w.named == nullptr)
        return false;
    const ConnectionEntry &e = connectionTable[w.number];
    const uint32_t field = w.role == ConnectionWorkerRole::kSender ? e.hSendEvent : e.hReceiveEvent;
    return field != 0 && field == fnHandleToRecord(w.named);
}

// An idle worker lets go of its connection's slot and ends, unless a job came meanwhile, the
// connection let go of it already, or its event is still in use. Under the lock.
bool endWhenIdle(ConnectionWorker &w)
{
    if (w.job != nullptr || w.quit || eventInUse(w))
        return false;
    ConnectionWorker *&slot = fnConnectionRuntime(w.number).workers[static_cast<int>(w.role)];
    if (slot == &w)
        slot = nullptr;
    w.quit = true;
    return true;
}

void workerLoop(void *argument)
{
    ConnectionWorker *w = static_cast<ConnectionWorker *>(argument);
    for (;;) {
        ConnectionJob job = nullptr;
        unsigned char parameters[kConnectionJobParameterBytes];
        bool quit;
        {
            TableLock lock;
            job = w->job;
            w->job = nullptr;
            w->running = job != nullptr;
            std::memcpy(parameters, w->parameters, sizeof parameters);
            quit = w->quit;
        }
        if (job != nullptr) {
            job(parameters, w->scratch);
            continue;
        }
        if (quit)
            break;
        if (WaitForSingleObject(w->wake, kWorkerIdleMs) == WAIT_TIMEOUT) {
            TableLock lock;
            endWhenIdle(*w);
        }
    }
    CloseHandle(w->wake);
    CloseHandle(w->scratch);
    if (w->named != nullptr)
        CloseHandle(w->named);
    const uint16_t number = w->number;
    delete w;
    InterlockedDecrement(&alive);
    // The last thread of a released connection gives its number back.
    fnLetGoConnection(number);
}

// The connection's worker of `role`, started if need be; none for a number that is not in use (a
// released connection gets no new thread). Under the table lock.
ConnectionWorker *workerOf(uint16_t number, ConnectionWorkerRole role)
{
    ConnectionWorker *&slot = fnConnectionRuntime(number).workers[static_cast<int>(role)];
    if (slot != nullptr)
        return slot;
    if (connectionTable[number].nID != number)
        return nullptr;
    ConnectionWorker *w = new (std::nothrow) ConnectionWorker;
    if (w == nullptr)
        return nullptr;
    w->number = number;
    w->role = role;
    w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w->scratch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InterlockedIncrement(&alive);
    fnHoldConnectionEntry(number); // the thread's, let go when it ends
    HANDLE thread =
        w->wake != nullptr && w->scratch != nullptr ? fnStartLibraryThread(&workerLoop, w, kWorkerStackReserve) : nullptr;
    if (thread == nullptr) {
        fnLetGoConnection(number);
        InterlockedDecrement(&alive);
        if (w->wake != nullptr)
            CloseHandle(w->wake);
        if (w->scratch != nullptr)
            CloseHandle(w->scratch);
        delete w;
        return nullptr;
    }
    CloseHandle(thread);
    slot = w;
    return w;
}

} // namespace

bool fnRunOnConnectionWorker(uint16_t number, ConnectionWorkerRole role, ConnectionJob job, const void *parameters,
                             size_t size)
{
    if (number == 0 || number >= kConnectionEntries || size > kConnectionJobParameterBytes)
        return false;
    TableLock lock;
    ConnectionWorker *w = workerOf(number, role);
    if (w == nullptr || w->job != nullptr)
        return false;
    std::memset(w->parameters, 0, sizeof w->parameters);
    std::memcpy(w->parameters, parameters, size);
    w->job = job;
    SetEvent(w->wake);
    return true;
}

bool fnConnectionWorkerIdle(uint16_t number, ConnectionWorkerRole role)
{
    if (number == 0 || number >= kConnectionEntries)
        return false;
    TableLock lock;
    const ConnectionWorker *w = workerOf(number, role);
    return w != nullptr && w->job == nullptr && !w->running;
}

HANDLE fnConnectionWorkerEvent(uint16_t number, ConnectionWorkerRole role, bool reset)
{
    if (number == 0 || number >= kConnectionEntries)
        return nullptr;
    TableLock lock;
    ConnectionWorker *w = workerOf(number, role);
    if (w == nullptr)
        return nullptr;
    if (w->named == nullptr) {
        w->named = fnCreateConnectionEvent(
            role == ConnectionWorkerRole::kSender ? L"QORtransferFDWriteEvent" : L"QORtransferFDReadEvent", number);
    } else if (reset) {
        ResetEvent(w->named);
    }
    return w->named;
}

bool fnIsConnectionWorkerEvent(uint16_t number, uint32_t recordValue)
{
    if (number >= kConnectionEntries || recordValue == 0)
        return false;
    for (ConnectionWorker *w : fnConnectionRuntime(number).workers)
        if (w != nullptr && w->named != nullptr && fnHandleToRecord(w->named) == recordValue)
            return true;
    return false;
}

void fnEndConnectionWorkers(uint16_t number)
{
    if (number >= kConnectionEntries)
        return;
    TableLock lock;
    for (ConnectionWorker *&w : fnConnectionRuntime(number).workers) {
        if (w == nullptr)
            continue;
        w->quit = true;
        SetEvent(w->wake);
        // A job that waits on the connection's event (a reception waiting for its next read) wakes
        // now, finds its connection gone and ends; the thread then ends with it.
        if (w->named != nullptr)
            SetEvent(w->named);
        w = nullptr;
    }
}

long fnConnectionWorkersAlive() { return alive; }

} // namespace qortrans
