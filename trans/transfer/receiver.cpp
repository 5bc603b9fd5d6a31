#include "trans/transfer/receiver.h"

namespace qortrans {

// Receptions come with the transfer subsystem; until then read events need no action.
void fnHandleReadEvent(SOCKET) {}

} // namespace qortrans
