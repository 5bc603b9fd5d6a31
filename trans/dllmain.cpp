// The module entry point of QORtrans.dll.
#include <winsock2.h>
#include <windows.h>

#include "trans/core/lifecycle.h"

// Thread notifications do nothing. The attach routine returns no result, so TRUE is answered for
// every reason, attach included.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        qortrans::fnOnProcessAttach(instance);
        break;
    case DLL_PROCESS_DETACH:
        qortrans::fnOnProcessDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
