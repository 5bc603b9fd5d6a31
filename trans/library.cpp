// The load and the unload of the library: the subsystems hand the core the routines it calls in
// them (core_hooks.h), then the core attaches.
#include <winsock2.h>
#include <windows.h>

#include "trans/control_window.h"
#include "trans/convert/instructions.h"
#include "trans/core/core_hooks.h"
#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/policy/policy_file.h"
#include "trans/policy/policy_hooks.h"
#include "trans/serial/com_server.h"
#include "trans/serial/com_server_setup.h"
#include "trans/tcp/tcp.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

namespace {

void releasing(uint16_t, const ConnectionEntry &entry, bool resetComServer)
{
    if (resetComServer)
        fnStartComServerReset(entry);
}

void applicationRegistered()
{
    if (fnLoadInstructions() == -9)
        fnSetStatus(L"Warnung: Keine Instructions-Config gefunden!");
    fnLoadListenPolicy();
}

} // namespace

void fnOnProcessAttach(HINSTANCE instance)
{
    CoreHooks hooks;
    hooks.controlWindowProcedure = &fnTransferControlWndProc;
    hooks.releasing = &releasing;
    hooks.sendSideReleased = &fnSendSideReleased;
    hooks.numberFreed = &fnNoteConnectionFreed;
    hooks.makePart[kReceivePart] = &fnMakeReceivePart;
    hooks.makePart[kListenPolicyPart] = &fnMakeListenPolicyPart;
    hooks.makePart[kComServerSetupPart] = &fnMakeComServerSetupPart;
    hooks.applicationRegistered = &applicationRegistered;
    fnInstallCoreHooks(hooks);
    fnAttachCore(instance);
}

void fnOnProcessDetach() { fnDetachCore(); }

} // namespace qortrans
