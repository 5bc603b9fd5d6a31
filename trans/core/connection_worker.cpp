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
    HANDLE wake = nullptr; // auto-reset: a wake-up given while a job runs is not lost
    // Under the table lock: the job waiting to run, and whether the connection let go.
    ConnectionJob job = nullptr;
    unsigned char parameters[kConnectionJobParameterBytes] = {};
    bool quit = false;
};

namespace {

volatile LONG alive = 0;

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
            std::memcpy(parameters, w->parameters, sizeof parameters);
            quit = w->quit;
        }
        if (job != nullptr) {
            job(parameters);
            continue;
        }
        if (quit)
            break;
        WaitForSingleObject(w->wake, INFINITE);
    }
    CloseHandle(w->wake);
    delete w;
    InterlockedDecrement(&alive);
}

} // namespace

bool fnRunOnConnectionWorker(uint16_t number, ConnectionWorkerRole role, ConnectionJob job, const void *parameters,
                             size_t size)
{
    if (number == 0 || number >= kConnectionEntries || size > kConnectionJobParameterBytes)
        return false;
    TableLock lock;
    ConnectionWorker *&slot = fnConnectionRuntime(number).workers[static_cast<int>(role)];
    if (slot == nullptr) {
        ConnectionWorker *w = new (std::nothrow) ConnectionWorker;
        if (w == nullptr)
            return false;
        w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        InterlockedIncrement(&alive);
        HANDLE thread = w->wake != nullptr ? fnStartLibraryThread(&workerLoop, w) : nullptr;
        if (thread == nullptr) {
            InterlockedDecrement(&alive);
            if (w->wake != nullptr)
                CloseHandle(w->wake);
            delete w;
            return false;
        }
        CloseHandle(thread);
        slot = w;
    }
    if (slot->job != nullptr)
        return false;
    std::memset(slot->parameters, 0, sizeof slot->parameters);
    std::memcpy(slot->parameters, parameters, size);
    slot->job = job;
    SetEvent(slot->wake);
    return true;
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
        w = nullptr;
    }
}

long fnConnectionWorkersAlive() { return alive; }

} // namespace qortrans
