/* A host compiled for the MSVC ABI (clang --target=i686-pc-windows-msvc) through the installed
 * headers, as C and as C++, linked with lld-link against the MSVC import libraries QORtrans.lib
 * and QORutil.lib and a kernel32 import library, without a C runtime. It calls __stdcall exports
 * of both DLLs (QORutil's through __declspec(dllimport), QORtrans's through the import thunks)
 * and the one __cdecl export, each many times: an import that named the wrong symbol would not
 * link (the C++ host links only where the headers declare the exports extern "C"), and a calling
 * convention that did not match would move the stack pointer on every call. The exit code is the
 * number of failed checks; one line per check goes to the standard output. */
#define QORUTIL_IMPORT
#include "qortrans.h"
#include "qorutil.h"

#ifdef __cplusplus
#define PROBE_C extern "C"
#else
#define PROBE_C
#endif

PROBE_C __declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD nStdHandle);
PROBE_C __declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void *buffer, DWORD size, DWORD *written, void *overlapped);
PROBE_C __declspec(dllimport) void __stdcall ExitProcess(unsigned code);

static unsigned failures;

static void say(const char *text)
{
    DWORD length = 0, written;
    while (text[length] != 0)
        ++length;
    WriteFile(GetStdHandle((DWORD)-11), text, length, &written, 0);
}

static void check(int ok, const char *what)
{
    say(ok ? "ok: " : "FAILED: ");
    say(what);
    say("\n");
    if (!ok)
        ++failures;
}

static int same(const char *a, const char *b, int n)
{
    int i;
    for (i = 0; i < n; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

PROBE_C void __cdecl qorProbeMain(void)
{
    char digest[33];
    unsigned char bytes[4] = {'a', 'X', 'a', 0};
    int i, ok = 1;
    digest[32] = 0;
    for (i = 0; i < 1000 && ok; ++i)
        ok = fnMD5StringA("abc", digest) == 0 && same(digest, "900150983cd24fb0d6963f7d28e17f72", 32);
    check(ok, "fnMD5StringA(\"abc\"), __stdcall through __imp_, 1000 calls");
    for (i = 0, ok = 1; i < 1000 && ok; ++i)
        ok = fnConvertFile(0x100, L"none") == -9;
    check(ok, "fnConvertFile, __cdecl, 1000 calls");
    for (i = 0, ok = 1; i < 1000 && ok; ++i)
        ok = fnGetQORConnSendStatus(1) == 0 && fnReplaceByte(bytes, 3, 'a', 'b') == 0;
    check(ok && same((const char *)bytes, "bXb", 4), "fnReplaceByte and fnGetQORConnSendStatus, __stdcall through thunks");
    say(failures == 0 ? "msvc host: all checks passed\n" : "msvc host: checks failed\n");
    ExitProcess(failures);
}
