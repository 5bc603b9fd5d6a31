#include "trans/policy/policy_file.h"

#include <windows.h>

#include <cstdio>

#include "trans/core/status.h"

namespace qortrans {

namespace {

ListenPolicy policyInForce;
ListenPolicy policyRead; // filled outside the lock, then copied in
// Loads run on host threads; the control thread reads the settings at every accept.
SRWLOCK policyLock = SRWLOCK_INIT;
SRWLOCK loadLock = SRWLOCK_INIT; // one load at a time (policyRead is shared)

int readFileChar(void *context) { return std::fgetc(static_cast<FILE *>(context)); }

void logMalformedLine(void *, int, const char *text)
{
    wchar_t wide[600];
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 600);
    if (n <= 0)
        return;
    wchar_t entry[700];
    _snwprintf(entry, 699, L"%s, %s", kPolicyFileName, wide);
    entry[699] = L'\0';
    fnAppendErrorLog(entry);
}

} // namespace

int fnLoadListenPolicy()
{
    // Binary mode: a Ctrl-Z in the file must not end it early; the reader takes CR LF itself.
    FILE *file = _wfopen(kPolicyFileName, L"rb");
    if (file == nullptr)
        return -9;
    AcquireSRWLockExclusive(&loadLock);
    fnParseListenPolicy(policyRead, &readFileChar, file, &logMalformedLine, nullptr);
    std::fclose(file);
    AcquireSRWLockExclusive(&policyLock);
    policyInForce = policyRead;
    ReleaseSRWLockExclusive(&policyLock);
    const unsigned malformed = policyRead.malformedLines;
    ReleaseSRWLockExclusive(&loadLock);
    if (malformed > 0)
        fnSetStatus(L"Warnung: %d fehlerhafte Zeile(n) in %s ignoriert (siehe QORtransError.txt)!",
                    static_cast<int>(malformed), kPolicyFileName);
    return 0;
}

PolicySettings fnListenPolicyForPort(uint16_t port)
{
    AcquireSRWLockShared(&policyLock);
    const PolicySettings settings = fnPolicyForPort(policyInForce, port);
    ReleaseSRWLockShared(&policyLock);
    return settings;
}

} // namespace qortrans
