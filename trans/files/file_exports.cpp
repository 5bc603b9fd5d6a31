// The file and share services: a background copy that lets the target appear only when it is
// complete, a background check that share directories exist (creating the subdirectories below
// them), and the byte replacement in a host buffer.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "qortrans.h"
#include "trans/core/status.h"
#include "trans/core/text_fields.h"
#include "trans/core/workers.h"
#include "trans/files/file_services.h"

namespace qortrans {

namespace {

struct CopyFileParameters {
    wchar_t source[kFilePathChars];
    wchar_t target[kFilePathChars];
};
CopyFileParameters copyFileBlock;

struct ShareParameters {
    HWND notify;
    uint32_t value;
    wchar_t text[6][kFilePathChars]; // root 1, list 1, root 2, list 2, root 3, list 3
    bool present[3];                 // whether the host gave the pair's root
    bool fits[3];                    // whether both texts of the pair fitted their fields
};
ShareParameters shareBlock;

struct CopyJob {
    wchar_t temporary[kFilePathChars];
    const wchar_t *target;
};

int renameCopy(void *context)
{
    const CopyJob *job = static_cast<const CopyJob *>(context);
    // The run-time rename does not replace an existing target.
    return _wrename(job->temporary, job->target) == 0 ? 0 : errno;
}

void pause(unsigned ms, void *) { Sleep(ms); }

void fnCopyFileThread(void *block)
{
    CopyFileParameters p;
    fnTakeWorkerParameters(kCopyGate, block, &p, sizeof p);
    CopyJob job;
    job.target = p.target;
    if (!fnCopyTemporaryName(p.target, job.temporary, kFilePathChars))
        return;
    if (!CopyFileW(p.source, job.temporary, FALSE))
        return;
    // A failed rename leaves the complete copy under the temporary name.
    fnRenameWithRetry(&renameCopy, &pause, &job);
}

uint32_t createDirectory(const wchar_t *path, void *)
{
    return CreateDirectoryW(path, nullptr) ? 0 : GetLastError();
}

void notifyShare(const ShareParameters &p, int result)
{
    fnNotifyApplication(p.notify, fnNotifyWParam(result == 0 ? QOR_NOTIFY_SHARE_OK : QOR_NOTIFY_SHARE_FAILED, 0),
                        static_cast<LPARAM>(p.value));
}

void fnConnectUNCThread(void *block)
{
    static_assert(sizeof(ShareParameters) < 16 * 1024, "the share parameters fit on the stack");
    ShareParameters p;
    fnTakeWorkerParameters(kShareGate, block, &p, sizeof p);
    const ShareRequestPair pairs[3] = {
        {p.text[0], p.text[1], p.present[0], p.fits[0]},
        {p.text[2], p.text[3], p.present[1], p.fits[1]},
        {p.text[4], p.text[5], p.present[2], p.fits[2]},
    };
    notifyShare(p, fnRunShareRequest(pairs, &createDirectory, nullptr));
}

// A text that does not fit its field is not copied: the field is left empty and false returned.
bool copyText(const wchar_t *text, wchar_t *field)
{
    if (text == nullptr) {
        field[0] = L'\0';
        return true;
    }
    if (fnCopyWide(text, field, kFilePathChars))
        return true;
    field[0] = L'\0';
    return false;
}

} // namespace

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnCopyFileW(const WCHAR *szSource, const WCHAR *szTarget)
{
    CopyFileParameters p;
    // Paths that do not fit the block are refused; the copy is not reported either way.
    if (szSource == nullptr || szTarget == nullptr || !fnCopyWide(szSource, p.source, kFilePathChars) ||
        !fnCopyWide(szTarget, p.target, kFilePathChars))
        return 0;
    wchar_t temporary[kFilePathChars];
    if (!fnCopyTemporaryName(p.target, temporary, kFilePathChars))
        return 0;
    fnStartWorker(kCopyGate, &copyFileBlock, &p, sizeof p, &fnCopyFileThread);
    return 0;
}

extern "C" int __stdcall fnConnectUNCW(HWND hwndNotify, unsigned int nValue, const WCHAR *szRoot1,
                                       const WCHAR *szSubDirs1, const WCHAR *szRoot2, const WCHAR *szSubDirs2,
                                       const WCHAR *szRoot3, const WCHAR *szSubDirs3)
{
    static_assert(sizeof(ShareParameters) < 16 * 1024, "the share parameters fit on the stack");
    ShareParameters p;
    p.notify = hwndNotify;
    p.value = nValue;
    const WCHAR *texts[6] = {szRoot1, szSubDirs1, szRoot2, szSubDirs2, szRoot3, szSubDirs3};
    for (int pair = 0; pair < 3; ++pair) {
        const bool root = copyText(texts[2 * pair], p.text[2 * pair]);
        const bool list = copyText(texts[2 * pair + 1], p.text[2 * pair + 1]);
        // An overlong root is not empty: the pair fails in its turn.
        p.present[pair] = texts[2 * pair] != nullptr && texts[2 * pair][0] != L'\0';
        p.fits[pair] = root && list;
    }
    if (!fnStartWorker(kShareGate, &shareBlock, &p, sizeof p, &fnConnectUNCThread))
        notifyShare(p, -1);
    return 0;
}

extern "C" int __stdcall fnReplaceByte(unsigned char *pBuffer, unsigned int nBufferLength, unsigned int nFrom,
                                       unsigned int nTo)
{
    if (pBuffer == nullptr)
        return 0;
    fnReplaceBytes(pBuffer, nBufferLength, static_cast<unsigned char>(nFrom & 0xFFu),
                   static_cast<unsigned char>(nTo & 0xFFu));
    return 0;
}
