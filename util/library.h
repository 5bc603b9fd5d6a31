// The QORutil library instance: created when the DLL is attached to a process and destroyed at
// detach. Every export is an operation of this instance and runs on the caller's thread with its
// own buffers, so the instance itself holds no per-call state; each family declares its
// operations in its own section below and implements them in its own folder.
#pragma once

#include <windows.h>

namespace qorutil {

class UtilLibrary {
public:
    UtilLibrary() = default;
    ~UtilLibrary() = default;
    UtilLibrary(const UtilLibrary &) = delete;
    UtilLibrary &operator=(const UtilLibrary &) = delete;

    // --- digests (MD5, HMAC-MD5), Base64, search: util/digest ---

    // --- cipher (Blowfish-CBC): util/cipher ---

    // --- compression (LZ77 container): util/compress ---

    // --- service host and system functions: util/service ---
};

// The instance of this process; valid between process attach and detach.
UtilLibrary &library();

} // namespace qorutil
