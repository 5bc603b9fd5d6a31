// Opening the target of a file-to-file export. The check is by file identity because paths
// cannot tell: other spellings, short names, hard links and drive mappings all lead to the same
// file, and truncating the source would destroy the data that is still to be read.
#include "util/file_target.h"

namespace qorutil {
namespace {

constexpr DWORD kFullSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool sameTime(const FILETIME &p, const FILETIME &q)
{
    return p.dwLowDateTime == q.dwLowDateTime && p.dwHighDateTime == q.dwHighDateTime;
}

} // namespace

// The volume serial and the file index name a file. One volume reachable under two drive
// letters may report two serials (Wine gives every drive letter its own), so an equal index with
// equal size and times counts as the same file too: a refusal too many costs the host a result
// code, a truncated source its data. Only files on disk have an index worth comparing; what
// the system reports for a pipe or a console is no identity.
bool sameFile(HANDLE a, HANDLE b)
{
    if (GetFileType(a) != FILE_TYPE_DISK || GetFileType(b) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION x, y;
    if (!GetFileInformationByHandle(a, &x) || !GetFileInformationByHandle(b, &y))
        return false;
    if (x.nFileIndexHigh != y.nFileIndexHigh || x.nFileIndexLow != y.nFileIndexLow)
        return false;
    if (x.dwVolumeSerialNumber == y.dwVolumeSerialNumber)
        return true;
    return x.nFileSizeHigh == y.nFileSizeHigh && x.nFileSizeLow == y.nFileSizeLow &&
           sameTime(x.ftCreationTime, y.ftCreationTime) && sameTime(x.ftLastWriteTime, y.ftLastWriteTime);
}

// Opening first (without truncating) and emptying after the check leaves no moment in which
// another name of the source could be truncated. The attributes right is what the identity
// check reads; nothing of the target is ever read.
HANDLE createTarget(const WCHAR *path, HANDLE source, TargetOpen &outcome)
{
    outcome = TargetOpen::kFailed;
    HANDLE h = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kFullSharing, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    if (sameFile(source, h)) {
        CloseHandle(h);
        outcome = TargetOpen::kIsSource;
        return INVALID_HANDLE_VALUE;
    }
    // A device such as NUL has no end to set; a file on disk is emptied from its start.
    if (GetFileType(h) == FILE_TYPE_DISK && !SetEndOfFile(h)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    outcome = TargetOpen::kOpened;
    return h;
}

} // namespace qorutil
