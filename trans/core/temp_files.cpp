/*
 * Builds a temporary file's full path from the system's temporary directory, a prefix, the owner
 * and a number; nothing is created on disk.
 */
#include "trans/core/temp_files.h"

#include <windows.h>

#include <cstdio>

namespace qortrans {

bool fnTempFileName(wchar_t *out, size_t chars, const wchar_t *prefix, uint32_t owner, uint16_t number)
{
    wchar_t directory[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, directory);
    if (n == 0 || n > MAX_PATH)
        return false;
    // Owner 0xFFFFFFFE becomes 18446744073709551614, while 66051 stays 66051.
    const unsigned long long ownerValue = static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(owner)));
    const int written = _snwprintf(out, chars, L"%s%s_%I64u_%d.tmp", directory, prefix, ownerValue, static_cast<int>(number));
    // A result equal to `chars` leaves no terminator, so it counts as not fitting.
    if (written < 0 || static_cast<size_t>(written) >= chars) {
        out[0] = L'\0';
        return false;
    }
    return true;
}

} // namespace qortrans
