// Exports of the service host and system function family: each one is an operation of the
// library instance.
#include "qorutil.h"
#include "util/library.h"

using qorutil::library;

extern "C" int __stdcall fnSetServiceNameW(const WCHAR *szName) { return library().SetServiceNameW(szName); }

extern "C" int __stdcall fnSetServiceNameA(const char *szName) { return library().SetServiceNameA(szName); }

extern "C" HWND __stdcall fnSetServiceWindow(HWND hwndHost) { return library().SetServiceWindow(hwndHost); }

extern "C" int __stdcall fnStartServiceCtrlDispatcher(void) { return library().StartServiceDispatcher(); }

extern "C" BOOL __stdcall fnStartServiceCtrlDispatcherThreadW(void) { return library().RunServiceDispatcher(); }

// The arguments the service control manager passes are of no use to the library.
extern "C" void __stdcall fnQORTransferServiceMainW(DWORD, LPWSTR *) { library().ServiceMain(); }

extern "C" SERVICE_STATUS_HANDLE __stdcall fnReturnTransferHandler(void) { return library().ServiceStatusHandle(); }

extern "C" int __stdcall fnSetAccessRightW(const WCHAR *szAccount) { return library().SetAccessRightW(szAccount); }

extern "C" int __stdcall fnSetAccessRightA(const char *szAccount) { return library().SetAccessRightA(szAccount); }

extern "C" int __stdcall fnGetProductIdW(WCHAR *szBuffer) { return library().GetProductIdW(szBuffer); }

extern "C" int __stdcall fnGetProductIdA(char *szBuffer) { return library().GetProductIdA(szBuffer); }

extern "C" int __stdcall fnSystemRun(const WCHAR *szCommandLine) { return library().SystemRun(szCommandLine); }

extern "C" int __stdcall fnGetWTSClientNameW(WCHAR *szBuffer) { return library().GetWTSClientNameW(szBuffer); }
