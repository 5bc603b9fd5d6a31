// The set-up of a COM server when its data connection is made: the control connection is opened
// and the settings exchanged on a thread of their own, so a device that answers slowly or not at
// all holds up only its own connect, never the control thread and the other connections' events.
// The connect is decided once the set-up has ended; until then the connection stays connecting,
// and the events of its data socket wait for the decision.
#pragma once

#include <cstdint>

#include "trans/core/connection_parts.h"

namespace qortrans {

// Called by the connect event of a COM-server connection (any non-zero mode) whose data connect
// succeeded. True when the set-up decides the connect (or the connection is gone); false when no
// thread could be started, and the caller fails the connect itself.
bool fnStartComServerSetup(uint16_t number, uint32_t generation);

// The dispatch asks for every read, connect and close event of a data socket: true when the
// connection's set-up runs and the event waits for it (a read or the peer's close, handled again
// once the connect has succeeded) or is dropped (the connect reported a second time). A close
// event of a connection the host is closing never comes here.
bool fnComServerSetupHolds(uint16_t number, uint32_t generation, long event);

// A new connection's part for its set-up (trans/core/connection_parts.h); the core's hook.
ConnectionPart *fnMakeComServerSetupPart();

} // namespace qortrans
