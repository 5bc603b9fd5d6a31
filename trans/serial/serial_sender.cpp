#include "trans/serial/serial.h"

namespace qortrans {

// Serial ports come with the serial subsystem; until then a serial send cannot start.
bool fnStartSerialSender(uint16_t) { return false; }

} // namespace qortrans
