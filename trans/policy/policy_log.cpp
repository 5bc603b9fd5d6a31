#include "trans/policy/policy_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "trans/core/status.h"
#include "trans/core/workers.h"

namespace qortrans {

namespace {

// A flood of refused peers queues an entry for each; the writer drains them as fast as the disk
// takes them, and what does not fit meanwhile is counted instead of held.
constexpr unsigned kQueuedEntries = 256;
constexpr unsigned kEntryChars = 320;

wchar_t queue[kQueuedEntries][kEntryChars];
unsigned queueHead = 0;  // the oldest entry
unsigned queueCount = 0;
unsigned droppedEntries = 0;
bool writerRunning = false;
// Entries queued and entries written so far, so a caller of fnWritePolicyLog with nothing of its
// own waiting returns at once.
unsigned long long queuedEntries = 0;
unsigned long long writtenEntries = 0;
SRWLOCK queueLock = SRWLOCK_INIT;
// Held while entries are written, so that a caller of fnWritePolicyLog returns only once an entry
// that the writer thread took before it is in the file too.
SRWLOCK writeLock = SRWLOCK_INIT;

// Takes the oldest entry into `out`; false when none is queued. Reports what was dropped first
// (`queued` false for that report).
bool takeEntry(wchar_t (&out)[kEntryChars], bool &queued)
{
    queued = false;
    AcquireSRWLockExclusive(&queueLock);
    bool taken = false;
    if (droppedEntries != 0) {
        _snwprintf(out, kEntryChars - 1, L"%u Einträge der Empfangsregeln nicht protokolliert (zu viele auf einmal)!",
                   droppedEntries);
        out[kEntryChars - 1] = L'\0';
        droppedEntries = 0;
        taken = true;
    } else if (queueCount != 0) {
        std::wmemcpy(out, queue[queueHead], kEntryChars);
        queueHead = (queueHead + 1) % kQueuedEntries;
        --queueCount;
        taken = true;
        queued = true;
    }
    ReleaseSRWLockExclusive(&queueLock);
    return taken;
}

void writeQueued()
{
    AcquireSRWLockExclusive(&writeLock);
    wchar_t entry[kEntryChars];
    bool queued = false;
    while (takeEntry(entry, queued)) {
        fnAppendErrorLog(entry);
        if (!queued)
            continue;
        AcquireSRWLockExclusive(&queueLock);
        ++writtenEntries;
        ReleaseSRWLockExclusive(&queueLock);
    }
    ReleaseSRWLockExclusive(&writeLock);
}

void writerThread(void *)
{
    for (;;) {
        writeQueued();
        AcquireSRWLockExclusive(&queueLock);
        const bool done = queueCount == 0 && droppedEntries == 0;
        if (done)
            writerRunning = false;
        ReleaseSRWLockExclusive(&queueLock);
        if (done)
            return;
    }
}

} // namespace

void fnPolicyReport(const wchar_t *format, ...)
{
    wchar_t text[kEntryChars];
    va_list args;
    va_start(args, format);
    _vsnwprintf(text, kEntryChars - 1, format, args);
    va_end(args);
    text[kEntryChars - 1] = L'\0';
    fnSetStatus(L"%s", text);

    AcquireSRWLockExclusive(&queueLock);
    if (queueCount < kQueuedEntries) {
        std::wmemcpy(queue[(queueHead + queueCount) % kQueuedEntries], text, kEntryChars);
        ++queueCount;
        ++queuedEntries;
    } else {
        ++droppedEntries;
    }
    const bool start = !writerRunning;
    writerRunning = true;
    ReleaseSRWLockExclusive(&queueLock);
    if (!start)
        return;
    HANDLE thread = fnStartLibraryThread(&writerThread, nullptr, 64 * 1024);
    if (thread != nullptr) {
        CloseHandle(thread);
        return;
    }
    // No thread: the next entry tries again, and a worker's fnWritePolicyLog writes them.
    AcquireSRWLockExclusive(&queueLock);
    writerRunning = false;
    ReleaseSRWLockExclusive(&queueLock);
}

void fnWritePolicyLog()
{
    AcquireSRWLockShared(&queueLock);
    const bool pending = writtenEntries < queuedEntries;
    ReleaseSRWLockShared(&queueLock);
    if (pending)
        writeQueued();
}

} // namespace qortrans
