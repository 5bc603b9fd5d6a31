/*
 * qorutil.h - the public C interface of QORutil.dll, the utility library.
 *
 * Self-contained services for the host: MD5 and HMAC-MD5, Base64 files, a byte search in a
 * file, Blowfish-CBC over UTF-16 text, LZ77 file compression ("QORPACK" container), hosting the
 * process as a Windows service, and a few system functions.
 *
 * Conventions
 *  - Every export uses __stdcall (the callee removes the arguments); all arguments and results are
 *    32 bits wide.
 *  - Every export runs on the caller's thread with its own buffers; the only process-wide state is
 *    the service host's. The library writes no log and shows no message; its result is its report.
 *  - The service host posts QOR_WM_SERVICE_NOTIFY (0x0401) with wParam QOR_NOTIFY_SERVICE_STOP
 *    (1000) and lParam the control code (1 stop, 5 shutdown) to the host window when the service
 *    control manager stops the service.
 *
 * The header compiles cleanly as C89, C99, C11 and C++98 to C++20 (-Wall -Wextra -pedantic). The
 * DLL is 32-bit x86 only: a 64-bit Windows build stops here with an #error.
 */
#ifndef QORUTIL_H
#define QORUTIL_H

#if defined(_WIN64)
#error "QORutil.dll is a 32-bit DLL: build the host for 32-bit x86 (i686-w64-mingw32, cmake -A Win32)"
#else

#ifdef _WIN32
/* Without WIN32_LEAN_AND_MEAN, windows.h brings the old winsock.h, and a winsock2.h that the host
 * includes after this header then clashes with it (a warning, an error with some SDKs). So where
 * windows.h is not there yet, winsock2.h comes first: it includes windows.h itself and keeps
 * winsock.h out, and the host may include winsock2.h before or after this header. (A host that
 * includes windows.h itself before this header decides alone; winsock2.h then has to come before
 * windows.h, as the SDK asks anyway.) */
#if !defined(WIN32_LEAN_AND_MEAN) && !defined(_INC_WINDOWS) && !defined(_WINDOWS_)
#include <winsock2.h>
#endif
#include <windows.h>

#ifdef __cplusplus
#define QORUTIL_EXTERN_C extern "C"
#else
#define QORUTIL_EXTERN_C extern
#endif

#if !defined(QORUTIL_BUILD) && defined(QORUTIL_IMPORT)
#define QORUTIL_API QORUTIL_EXTERN_C __declspec(dllimport)
#else
#define QORUTIL_API QORUTIL_EXTERN_C
#endif

#define QOR_WM_SERVICE_NOTIFY 0x0401 /* WM_USER + 1, the same number QORtrans uses */
#define QOR_NOTIFY_SERVICE_STOP 1000

/* Each export is declared with its prototype and a pointer type PFN_<name> for GetProcAddress. */
#define QORUTIL_EXPORT(ret, name, args) \
    QORUTIL_API ret __stdcall name args; \
    typedef ret(__stdcall *PFN_##name) args;

/* Digests: 32 lowercase hex digits written to the output, no terminator. 0 ok, -1 failure (the
 * output untouched). An HMAC key of more than 64 bytes is replaced by the 32 hex digits of its MD5
 * (RFC 2104 takes the 16 digest bytes). */
QORUTIL_EXPORT(int, fnMD5StringA, (const char *szText, char *szDigest32))
QORUTIL_EXPORT(int, fnMD5StringW, (const WCHAR *szText, WCHAR *szDigest32))
QORUTIL_EXPORT(int, fnMD5FileA, (const char *szPath, char *szDigest32))
QORUTIL_EXPORT(int, fnMD5FileW, (const WCHAR *szPath, WCHAR *szDigest32))
QORUTIL_EXPORT(int, fnHMACMD5FileA, (const char *szPath, const char *szKey, char *szDigest32))
QORUTIL_EXPORT(int, fnHMACMD5FileW, (const WCHAR *szPath, const WCHAR *szKey, WCHAR *szDigest32))

/* Base64 files (a null path means the standard stream). 0 done, 2 input not opened or output not
 * created, 3 read, write or close error, 6 a narrow path does not convert, 7 the output is the
 * input file itself under whatever name (neither file is touched). */
#define QOR_B64_DONE 0
#define QOR_B64_OPEN_ERROR 2
#define QOR_B64_IO_ERROR 3
#define QOR_B64_PATH_ERROR 6
#define QOR_B64_SAME_FILE 7
QORUTIL_EXPORT(int, fnEncodeBase64A, (const char *szInput, const char *szOutput, int nLineSize))
QORUTIL_EXPORT(int, fnEncodeBase64W, (const WCHAR *szInput, const WCHAR *szOutput, int nLineSize))
QORUTIL_EXPORT(int, fnDecodeBase64A, (const char *szInput, const char *szOutput))
QORUTIL_EXPORT(int, fnDecodeBase64W, (const WCHAR *szInput, const WCHAR *szOutput))

/* Search in a file: offset + 1 of the first occurrence, 0 none, negative on failure. */
QORUTIL_EXPORT(int, fnSearchStringA, (const char *szPath, const char *szText, unsigned int nWide))
QORUTIL_EXPORT(int, fnSearchStringW, (const WCHAR *szPath, const WCHAR *szText, unsigned int nWide))

/* Blowfish-CBC over bytes (normally UTF-16 text), hexadecimal cipher text. nCipherLen counts the
 * bytes of the UTF-16 digits (2 x wcslen, 4 per cipher byte), nSecretLen the key's characters. */
QORUTIL_EXPORT(int, fnEncodeBFW,
               (WCHAR *szOutput, const void *pPlain, unsigned int nPlainLen, const WCHAR *szSecret,
                unsigned int nSecretLen, unsigned int nLeftIV, unsigned int nRightIV))
QORUTIL_EXPORT(int, fnDecodeBFW,
               (const WCHAR *szCipher, unsigned int nCipherLen, void *pOutput, const WCHAR *szSecret,
                unsigned int nSecretLen, unsigned int nLeftIV, unsigned int nRightIV))
QORUTIL_EXPORT(int, fnEncodeBFA, (void *a, void *b, void *c)) /* no narrow variant: -1 */
QORUTIL_EXPORT(int, fnDecodeBFA, (void *a, void *b, void *c)) /* no narrow variant: -1 */

/* Compressed file container "QORPACK". 0 ok, -1 failure (also for a target that is the source
 * itself under whatever name: it is left untouched). */
QORUTIL_EXPORT(int, fnCompressFileA, (const char *szSource, const char *szTarget))
QORUTIL_EXPORT(int, fnCompressFileW, (const WCHAR *szSource, const WCHAR *szTarget))
QORUTIL_EXPORT(int, fnDecompressFileA, (const char *szContainer, const char *szTarget))
QORUTIL_EXPORT(int, fnDecompressFileW, (const WCHAR *szContainer, const WCHAR *szTarget))

/* Service host. */
QORUTIL_EXPORT(void, fnQORTransferServiceMainW, (DWORD dwArgc, LPWSTR *lpszArgv))
QORUTIL_EXPORT(int, fnStartServiceCtrlDispatcher, (void))
QORUTIL_EXPORT(BOOL, fnStartServiceCtrlDispatcherThreadW, (void))
QORUTIL_EXPORT(HWND, fnSetServiceWindow, (HWND hwndHost))
QORUTIL_EXPORT(int, fnSetServiceNameA, (const char *szName))
QORUTIL_EXPORT(int, fnSetServiceNameW, (const WCHAR *szName))
QORUTIL_EXPORT(SERVICE_STATUS_HANDLE, fnReturnTransferHandler, (void))

/* System functions. */
QORUTIL_EXPORT(int, fnSetAccessRightA, (const char *szAccount))
QORUTIL_EXPORT(int, fnSetAccessRightW, (const WCHAR *szAccount))
QORUTIL_EXPORT(int, fnGetProductIdA, (char *szBuffer))
QORUTIL_EXPORT(int, fnGetProductIdW, (WCHAR *szBuffer))
QORUTIL_EXPORT(int, fnSystemRun, (const WCHAR *szCommandLine))
QORUTIL_EXPORT(int, fnGetWTSClientNameW, (WCHAR *szBuffer))

#undef QORUTIL_EXPORT
#endif /* _WIN32 */

#endif /* _WIN64 */
#endif /* QORUTIL_H */
