// Serial connections (type 4): COM ports and their sender and receiver.
#pragma once

#include <cstdint>

namespace qortrans {

// Starts the serial sender for a send the send export has prepared; false if it cannot start.
bool fnStartSerialSender(uint16_t number);

} // namespace qortrans
