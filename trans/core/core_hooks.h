// What the core calls in the subsystems above it. The core knows only the tables, the threads and
// the control window; the subsystems (TCP, serial, transfers, conversion) hand it these routines
// once at load (trans/library.cpp), so the core's release and registration steps reach them
// without depending on them.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qortrans.h"
#include "trans/core/connection_parts.h"

namespace qortrans {

struct CoreHooks {
    // The window procedure of the control window.
    WNDPROC controlWindowProcedure = nullptr;
    // A connection is being released, before its settings are cleared; `resetComServer` asks
    // for the reset of its COM server. Under the table lock.
    void (*releasing)(uint16_t number, const ConnectionEntry &entry, bool resetComServer) = nullptr;
    // A claimed send side of a TCP connection was released: the read events it held back are
    // asked for again. Under the table lock.
    void (*sendSideReleased)(uint16_t number) = nullptr;
    // The makers of the parts a connection carries for the subsystems (connection_parts.h), called
    // by every claim under the table lock; a kind without a maker stays null.
    ConnectionPartMaker makePart[kConnectionPartKinds] = {};
    // A number that was in use is free again. Under the table lock.
    void (*numberFreed)() = nullptr;
    // An application registered: the per-registration files are read. Under the registration
    // lock.
    void (*applicationRegistered)() = nullptr;
};

void fnInstallCoreHooks(const CoreHooks &hooks);
const CoreHooks &fnCoreHooks();

} // namespace qortrans
