/* A C host linked against the import libraries: __stdcall exports of both DLLs with arguments
 * (the decorated symbols must resolve to the plain export names), the one __cdecl export, and a
 * registration with a window of its own. Prints one line per check; exit code 0 when all hold. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "qortrans.h"
#include "qorutil.h"

static int failures = 0;

static void check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        ++failures;
}

int main(void)
{
    char digest[33];
    unsigned char bytes[4];
    WNDCLASSA wc;
    HWND window;

    memset(digest, 0, sizeof digest);
    check(fnMD5StringA("abc", digest) == 0 && strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0,
          "fnMD5StringA(\"abc\")");

    memcpy(bytes, "aXa", 4);
    check(fnReplaceByte(bytes, 3, 'a', 'b') == 0 && strcmp((const char *)bytes, "bXb") == 0, "fnReplaceByte");
    /* A connection number above 255 touches nothing and gives -9 (the cdecl export). */
    check(fnConvertFile(0x100, L"none") == -9, "fnConvertFile (cdecl)");
    check(fnGetQORConnSendStatus(1) == 0, "fnGetQORConnSendStatus of a free connection");

    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "QorPackageHost";
    RegisterClassA(&wc);
    window = CreateWindowExA(0, "QorPackageHost", "package host", WS_OVERLAPPED, 0, 0, 100, 100, NULL, NULL,
                             wc.hInstance, NULL);
    check(window != NULL, "host window");
    check(fnInitTransferControl(window, 5000, 2000, 1000, 0) == 0, "fnInitTransferControl");
    check(fnGetQORListenStatus(window, 1) == 0, "fnGetQORListenStatus");
    check(fnShutdownTransferControl(window) == 0, "fnShutdownTransferControl");
    DestroyWindow(window);

    printf("%s\n", failures == 0 ? "package host: all checks passed" : "package host: checks failed");
    return failures == 0 ? 0 : 1;
}
