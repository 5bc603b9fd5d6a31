// Granting an account the right to log on as a service, as an algorithm over the platform's
// policy, account and heap calls. Pure logic, no Win32: the glue passes the real calls in, the
// tests a scripted platform that can fail any step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/service/error_codes.h"

namespace qorutil {

class AccessRightPlatform {
public:
    virtual ~AccessRightPlatform() = default;
    // Policy calls return an LSA status (negative as a signed number: failure).
    virtual uint32_t openPolicy(void **policy) = 0;
    virtual uint32_t addServiceLogonRight(void *policy, const void *sid) = 0;
    virtual uint32_t closePolicy(void *policy) = 0;
    virtual uint32_t statusToError(uint32_t status) = 0;
    // The account lookup on the local computer. On failure lastError() tells why; with 122 the
    // two sizes hold what the lookup needs (identifier in bytes, domain in characters).
    virtual bool lookupAccount(const char16_t *account, void *sid, uint32_t *sidBytes, char16_t *domain,
                               uint32_t *domainChars) = 0;
    virtual uint32_t lastError() = 0;
    // The process heap: HeapReAlloc semantics (on failure the old block stays valid).
    virtual void *allocate(size_t bytes) = 0;
    virtual void *reallocate(void *block, size_t bytes) = 0;
    virtual void release(void *block) = 0;
};

// Start sizes of the lookup buffers, and how often they may grow before the lookup counts as
// failed (a platform that keeps asking for more would otherwise never end the call).
constexpr uint32_t kSidStartBytes = 128;
constexpr uint32_t kDomainStartChars = 16;
constexpr int kLookupRounds = 8;

// Opens the local policy, looks up the account, adds "SeServiceLogonRight" and closes the policy.
// Returns 0 or the Windows error code of the first step that failed (LSA statuses converted;
// 87 for a null name).
// The policy is closed and both buffers are released on every path.
uint32_t fnGrantServiceLogonRight(AccessRightPlatform &platform, const char16_t *account);

} // namespace qorutil
