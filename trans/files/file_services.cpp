/*
 * Carries out the rules for copies, share directories and byte replacement through function
 * pointers supplied by the caller. Each callback receives the caller's `context` unchanged, and
 * its returned error number decides whether to go on, retry or fail.
 */
#include "trans/files/file_services.h"

#include <cwchar>

namespace qortrans {

namespace {

// The pair's directories below its root; -1 at the first that cannot be made.
int createBelow(const wchar_t *root, const wchar_t *subDirs, CreateDirectoryCall create, void *context)
{
    // Holds the growing path. The parts nest: root R with list "a\b" creates R\a and then R\a\b.
    wchar_t path[kSharePathChars];
    size_t length = wcslen(root);
    if (length >= kSharePathChars)
        return -1;
    wmemcpy(path, root, length + 1);
    const wchar_t *p = subDirs;
    while (*p != L'\0') {
        while (*p == L'\\')
            ++p;
        const wchar_t *end = p;
        while (*end != L'\0' && *end != L'\\')
            ++end;
        const size_t part = static_cast<size_t>(end - p);
        if (part > 0) {
            // Counts the separator and the terminator: after a root of 1000 characters, a part of
            // 23 just fits 1025.
            if (length + 1 + part + 1 > kSharePathChars)
                return -1;
            path[length] = L'\\';
            wmemcpy(path + length + 1, p, part);
            length += 1 + part;
            path[length] = L'\0';
            // Each level is created before the next, since CreateDirectoryW makes only the last
            // component.
            const uint32_t error = create(path, context);
            if (error != 0 && error != kErrorAlreadyExists)
                return -1;
        }
        p = end;
    }
    return 0;
}

} // namespace

bool fnCopyTemporaryName(const wchar_t *target, wchar_t *out, size_t chars)
{
    static const wchar_t kSuffix[] = L".tmp";
    const size_t suffix = sizeof kSuffix / sizeof kSuffix[0]; // terminator included
    // A null target is given length `chars`, so it fails the fit test below.
    const size_t length = target != nullptr ? wcsnlen(target, chars) : chars;
    if (chars == 0)
        return false;
    // With 1024 characters the longest target is 1019, as the suffix takes 5.
    if (length + suffix > chars) {
        out[0] = L'\0';
        return false;
    }
    wmemcpy(out, target, length);
    wmemcpy(out + length, kSuffix, suffix);
    return true;
}

bool fnRenameWithRetry(RenameCall rename, PauseCall pause, void *context)
{
    for (int attempt = 1;; ++attempt) {
        const int error = rename(context);
        if (error == 0)
            return true;
        // Tested before the pause, so the last failure returns at once: 102 attempts have 101
        // pauses, about 10.1 seconds.
        if (error != kRenameAccessDenied || attempt >= kRenameAttempts)
            return false;
        pause(kRenamePauseMs, context);
    }
}

int fnRunShareRequest(const ShareRequestPair (&pairs)[3], CreateDirectoryCall create, void *context)
{
    for (const ShareRequestPair &pair : pairs) {
        if (!pair.present)
            continue;
        if (!pair.fits)
            return -1;
        // The root must exist already: only "already exists" lets it pass. A root that this test
        // created stays, but the request fails.
        if (create(pair.root, context) != kErrorAlreadyExists)
            return -1;
        if (pair.subDirs != nullptr && createBelow(pair.root, pair.subDirs, create, context) != 0)
            return -1;
    }
    return 0;
}

void fnReplaceBytes(unsigned char *buffer, uint32_t length, unsigned char from, unsigned char to)
{
    for (uint32_t i = 0; i < length; ++i)
        if (buffer[i] == from)
            buffer[i] = to;
}

} // namespace qortrans
