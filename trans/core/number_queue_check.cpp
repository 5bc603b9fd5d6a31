/*
 * Records steps in a fixed ring in memory and turns to the disk only when a rule is reported
 * broken. A report writes its own line first, then walks the ring from oldest to newest and adds
 * the steps of the number concerned. Neither routine takes a lock, so the ring and both counters
 * rely on the caller's.
 */
#include "trans/core/number_queue_check.h"

#if defined(QOR_CHECK_NUMBER_QUEUE)

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace qortrans {

namespace {

struct Step {
    DWORD tick;
    DWORD thread;
    char step;
    uint16_t number;
    NumberStepState state;
    void *caller;
};

// The last steps of all numbers, oldest overwritten first. Under the table lock.
constexpr unsigned kHistory = 8192;
Step history[kHistory];
// Counts on without being reset; the slot is its remainder by kHistory, and since 8192 divides
// 2^32, a wrap to 0 continues at the right slot.
unsigned nextStep = 0;
// The reports that came with a history (the first few); later ones are a line each.
int detailedReports = 0;
constexpr int kDetailedReports = 6;

void append(const char *text)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"QOR_CHECK_FILE", path, MAX_PATH);
    // Unset gives 0, and a path too long for the buffer gives the size needed; either way there is
    // no usable path and the report is dropped.
    if (length == 0 || length >= MAX_PATH)
        return;
    // With append access alone every write lands at the end of the file, so processes sharing it
    // do not overwrite each other's lines.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
}

// The caller as an offset into this module, for addr2line on QORtrans.dll.debug.
unsigned long offsetInModule(const void *address)
{
    HMODULE module = nullptr;
    // The reference count stays unchanged, so no FreeLibrary is owed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(address), &module);
    return static_cast<unsigned long>(reinterpret_cast<const char *>(address) - reinterpret_cast<const char *>(module));
}

} // namespace

void fnCheckNoteStep(char step, uint16_t number, const NumberStepState &state, void *caller)
{
    history[nextStep++ % kHistory] = Step{GetTickCount(), GetCurrentThreadId(), step, number, state, caller};
}

void fnCheckReport(const char *what, uint16_t number, const NumberStepState &state)
{
    char line[320];
    std::snprintf(line, sizeof line, "NUMBER-CHECK process %lu, tick %lu: %s; number %u (nID %u, holds %d, %s)\n",
                  GetCurrentProcessId(), GetTickCount(), what, number, state.nID, state.holds,
                  state.queued ? "queued" : "not queued");
    append(line);
    // Number 0 leaves before the increment and so uses up none of the six detailed reports.
    if (number == 0 || ++detailedReports > kDetailedReports)
        return;
    for (unsigned k = 0; k < kHistory; ++k) {
        // The next slot to be overwritten is the oldest: after 8195 steps the walk starts at slot
        // 3 and ends at slot 2.
        const Step &s = history[(nextStep + k) % kHistory];
        // A step of 0 marks a slot not filled yet.
        if (s.step == 0 || s.number != number)
            continue;
        std::snprintf(line, sizeof line, "  tick %lu thread %lu %c: nID %u, holds %d, %s; caller QORtrans.dll+0x%lx\n",
                      s.tick, s.thread, s.step, s.state.nID, s.state.holds, s.state.queued ? "queued" : "not queued",
                      offsetInModule(s.caller));
        append(line);
    }
}

} // namespace qortrans

#else

namespace qortrans {

void fnCheckNoteStep(char, uint16_t, const NumberStepState &, void *) {}
void fnCheckReport(const char *, uint16_t, const NumberStepState &) {}

} // namespace qortrans

#endif
