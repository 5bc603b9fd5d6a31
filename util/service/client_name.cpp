/*
 * Queries once, copies within bounds, then frees any delivered buffer, even after a failed query.
 */
#include "util/service/client_name.h"

namespace qorutil {

int fnReadClientName(SessionQuery &session, char16_t *out)
{
    char16_t *buffer = nullptr;
    uint32_t bytes = 0;
    const bool ok = session.queryClientName(&buffer, &bytes);
    if (buffer == nullptr)
        return 0;
    int length = 0;
    if (ok && out != nullptr) {
        // Rounds down: 9 bytes give 4 units.
        const uint32_t units = bytes / 2;
        while (static_cast<uint32_t>(length) < units && static_cast<uint32_t>(length) < kClientNameLimit &&
               buffer[length] != 0) {
            out[length] = buffer[length];
            ++length;
        }
        // length can be 20 here, so out needs room for 21 characters.
        out[length] = 0;
    }
    session.freeMemory(buffer);
    return length;
}

} // namespace qorutil
