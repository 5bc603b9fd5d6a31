// Handing a completed reception to the host, shared by the TCP and the serial receivers: an
// instruction that a pattern of the instructions table recognises arrives as that pattern's code
// and number, anything else as a file (310).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trans/core/status.h"

namespace qortrans {

// Hands a completed reception to the host: a matching instruction as its configured code, anything
// else as a file (310); the notification is left in `notice` for the caller to post once it has
// reset the receive state. Shared by the TCP and the serial receivers. Returns 0.
int fnDeliverReception(uint16_t number, PendingNotification &notice);
// The same for a reception whose first bytes (up to 1024 of them, `n`) are at hand, as they are in
// its file: an instruction is matched without reading the file back. `fileStays` (if given) tells
// whether the delivery leaves the file on disk (a file, or an instruction whose pattern keeps it)
// or lets the reset delete it.
int fnDeliverReceivedText(uint16_t number, const void *start, size_t n, PendingNotification &notice,
                          bool *fileStays = nullptr);

} // namespace qortrans
