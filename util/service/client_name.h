// The client name of the remote desktop session: copying what the session query delivers and
// giving its buffer back. Pure logic, no Win32: the glue passes the session calls in, the tests
// scripted ones (the platform here answers the query without a buffer).
#pragma once

#include <cstdint>

namespace qorutil {

class SessionQuery {
public:
    virtual ~SessionQuery() = default;
    // The client name of the current session: the platform's buffer and its size in bytes.
    virtual bool queryClientName(char16_t **buffer, uint32_t *bytes) = 0;
    virtual void freeMemory(void *buffer) = 0;
};

// The longest client name the platform gives, in characters without the terminator.
constexpr uint32_t kClientNameLimit = 20;

// Copies the client name with a terminator into `out` and returns its length in characters;
// 0 when the query fails or the name is empty (an empty name still writes the terminator; a
// failed query leaves `out` untouched). The copy ends at the first zero, at the reported size or
// at kClientNameLimit characters, whichever comes first, and always carries a terminator. A
// delivered buffer is freed on every path.
int fnReadClientName(SessionQuery &session, char16_t *out);

} // namespace qorutil
