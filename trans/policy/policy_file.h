// The listening policy of the library, read from "QORtransPolicy.cfg" in the process's current
// directory at every application registration (beside the instructions configuration) and
// consulted by the hooks at accept, at each read and on the idle timer.
#pragma once

#include <cstdint>

#include "trans/policy/listen_policy.h"

namespace qortrans {

constexpr wchar_t kPolicyFileName[] = L"QORtransPolicy.cfg";

// Reads the file into the policy in force: 0 when read (every malformed line has been written to
// the error log, with its number), -9 when there is no file (the policy stays as it was: none
// before the first successful load).
int fnLoadListenPolicy();

// The settings in force on a listening port.
PolicySettings fnListenPolicyForPort(uint16_t port);

} // namespace qortrans
