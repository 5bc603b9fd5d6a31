// The module entry point of QORtrans.dll and the A-to-W wrappers of its exports. The W exports
// are defined beside their subsystems; QORtrans.def is the export table.
#include <winsock2.h>
#include <windows.h>

#include "qortrans.h"
#include "trans/core/lifecycle.h"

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
