// Names of the transfer library's notification codes, for printing.
#pragma once

#include <cstdint>

namespace qorhost {

// "connected", "file received", ...; nullptr for a code of the instructions configuration.
const char *notificationName(uint16_t code);

} // namespace qorhost
