#include "trans/policy/policy_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"

namespace qortrans {

namespace {

// A flood of refused peers queues an entry for each; the writer drains them as fast as the disk
// takes them, and what does not fit meanwhile is counted instead of held.
constexpr unsigned kQueuedEntries = 256;
constexpr unsigned kEntryChars = 320;

// A notification that waits for its entry to be written (number 0: none).
struct HeldNotice {
    uint16_t number = 0;
    HWND target = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

wchar_t queue[kQueuedEntries][kEntryChars];
HeldNotice notices[kQueuedEntries]; // beside each entry of `queue`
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
bool takeEntry(wchar_t (&out)[kEntryChars], bool &queued, HeldNotice &notice)
{
    queued = false;
    notice = HeldNotice{};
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
        notice = notices[queueHead];
        queueHead = (queueHead + 1) % kQueuedEntries;
        --queueCount;
        taken = true;
        queued = true;
    }
    ReleaseSRWLockExclusive(&queueLock);
    return taken;
}

void post(const HeldNotice &notice)
{
    if (notice.number == 0)
        return;
    fnNotifyApplication(notice.target, notice.wParam, notice.lParam);
    fnLetGoConnection(notice.number);
}

void writeQueued()
{
    AcquireSRWLockExclusive(&writeLock);
    wchar_t entry[kEntryChars];
    bool queued = false;
    HeldNotice notice;
    while (takeEntry(entry, queued, notice)) {
        fnAppendErrorLog(entry);
        post(notice);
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

void queueEntry(const wchar_t *format, va_list args, const HeldNotice &notice)
{
    wchar_t text[kEntryChars];
    _vsnwprintf(text, kEntryChars - 1, format, args);
    text[kEntryChars - 1] = L'\0';
    fnSetStatus(L"%s", text);

    bool dropped = false;
    AcquireSRWLockExclusive(&queueLock);
    if (queueCount < kQueuedEntries) {
        const unsigned at = (queueHead + queueCount) % kQueuedEntries;
        std::wmemcpy(queue[at], text, kEntryChars);
        notices[at] = notice;
        ++queueCount;
        ++queuedEntries;
    } else {
        ++droppedEntries;
        dropped = true;
    }
    const bool start = !writerRunning;
    writerRunning = true;
    ReleaseSRWLockExclusive(&queueLock);
    if (dropped)
        post(notice); // the host is told now; the count of dropped entries is logged later
    if (!start)
        return;
    HANDLE thread = fnStartLibraryThread(&writerThread, nullptr, 64 * 1024);
    if (thread != nullptr) {
        CloseHandle(thread);
        return;
    }
    // No thread: the next entry tries again, and a worker's fnWritePolicyLog writes them. An entry
    // that a notification waits for is written here, so the host is not left without its end.
    AcquireSRWLockExclusive(&queueLock);
    writerRunning = false;
    ReleaseSRWLockExclusive(&queueLock);
    if (notice.number != 0 && !dropped)
        writeQueued();
}

} // namespace

void fnPolicyReport(const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    queueEntry(format, args, HeldNotice{});
    va_end(args);
}

void fnPolicyReportBeforeNotice(uint16_t number, HWND target, WPARAM wParam, LPARAM lParam, const wchar_t *format,
                                ...)
{
    va_list args;
    va_start(args, format);
    queueEntry(format, args, HeldNotice{number, target, wParam, lParam});
    va_end(args);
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
