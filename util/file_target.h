// The target of an export that writes one file from another (compression, Base64): opened so
// that the source can never be emptied through another of its names.
#pragma once

#include <windows.h>

namespace qorutil {

// How opening a target went.
enum class TargetOpen {
    kOpened,   // open for writing and emptied (a file on disk) or open as it is (a device)
    kIsSource, // the target is the source file itself; nothing of either was changed
    kFailed,   // it could not be opened, created or emptied
};

// Whether two open handles reach one file on disk. Handles of anything else (devices, pipes,
// consoles) are never the same file as anything.
bool sameFile(HANDLE a, HANDLE b);

// Opens the target for writing with full sharing, created if it is not there, and empties it,
// unless it is the file behind `source` (which may be a standard stream's handle). Returns the
// handle with `outcome` kOpened, or INVALID_HANDLE_VALUE with the reason.
HANDLE createTarget(const WCHAR *path, HANDLE source, TargetOpen &outcome);

} // namespace qorutil
