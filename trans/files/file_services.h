// The decisions of the file and share services, apart from the file system: the name of a copy's
// temporary file, the rename rule, which directories a share request tests and creates, and the
// byte replacement. Pure logic, no Win32: the glue passes the system calls in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

// Fields of the parameter blocks, in characters, terminator included.
constexpr size_t kFilePathChars = 1024;
// A root plus the parts appended to it.
constexpr size_t kSharePathChars = 1025;

// "<target>.tmp" into `out` (of `chars` characters); false, with `out` empty, if it does not fit.
bool fnCopyTemporaryName(const wchar_t *target, wchar_t *out, size_t chars);

// The rename of a finished copy. `rename` returns 0 or the run-time error number; while it fails
// with access denied (13), the worker pauses 100 ms and tries again, 102 attempts in all.
// Returns true once the rename succeeded.
constexpr int kRenameAttempts = 102;
constexpr unsigned kRenamePauseMs = 100;
constexpr int kRenameAccessDenied = 13;
using RenameCall = int (*)(void *context);
using PauseCall = void (*)(unsigned ms, void *context);
bool fnRenameWithRetry(RenameCall rename, PauseCall pause, void *context);

// Creates one directory: 0 on success, else the system error (183 = it exists already).
constexpr uint32_t kErrorAlreadyExists = 183;
using CreateDirectoryCall = uint32_t (*)(const wchar_t *path, void *context);

struct ShareRequestPair {
    const wchar_t *root;
    const wchar_t *subDirs; // parts separated by backslashes; empty parts are skipped
    bool present;           // the host gave a root (an empty root skips its pair)
    bool fits;              // both texts fitted their fields; if not, the pair fails
};

// Runs the pairs in order while the result is 0: a root passes only if creating it fails because
// it exists; then every part of the list is appended and created (existing counts as created).
// Returns 0 or -1. A path that would not fit kSharePathChars fails the pair.
int fnRunShareRequest(const ShareRequestPair (&pairs)[3], CreateDirectoryCall create, void *context);

// Replaces every byte equal to `from` with `to`.
void fnReplaceBytes(unsigned char *buffer, uint32_t length, unsigned char from, unsigned char to);

} // namespace qortrans
