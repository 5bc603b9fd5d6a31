/* The few Win32 names that qortrans.h and qorutil.h use, for compiling them for the MSVC ABI
 * where no Windows SDK is installed (the MinGW headers do not serve that target). The layouts are
 * the SDK's: every type is 32 bits wide on x86. */
#ifndef QOR_PROBE_WINDOWS_H
#define QOR_PROBE_WINDOWS_H
#define _INC_WINDOWS
#define _WINDOWS_
typedef void *HWND;
typedef void *HANDLE;
#ifdef __cplusplus
typedef wchar_t WCHAR; /* as the SDK has it: a C++ L"" is wchar_t */
#else
typedef unsigned short WCHAR;
#endif
typedef WCHAR *LPWSTR;
typedef unsigned long DWORD;
typedef int BOOL;
typedef struct SERVICE_STATUS_HANDLE__ *SERVICE_STATUS_HANDLE;
#endif
