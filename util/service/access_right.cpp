#include "util/service/access_right.h"

namespace qorutil {
namespace {

bool failed(uint32_t status) { return static_cast<int32_t>(status) < 0; }

// The two lookup buffers; whatever happens, both go back to the heap with this object.
class LookupBuffers {
public:
    explicit LookupBuffers(AccessRightPlatform &platform) : m_platform(platform) {}
    ~LookupBuffers()
    {
        if (m_sid != nullptr)
            m_platform.release(m_sid);
        if (m_domain != nullptr)
            m_platform.release(m_domain);
    }
    LookupBuffers(const LookupBuffers &) = delete;
    LookupBuffers &operator=(const LookupBuffers &) = delete;

    bool allocate()
    {
        m_sid = m_platform.allocate(kSidStartBytes);
        m_domain = static_cast<char16_t *>(m_platform.allocate(kDomainStartChars * sizeof(char16_t)));
        if (m_sid == nullptr || m_domain == nullptr)
            return false;
        m_sidBytes = kSidStartBytes;
        m_domainChars = kDomainStartChars;
        return true;
    }

    // Grows each buffer to the size the lookup asked for, never shrinking one. False when the
    // heap refuses; the old block is kept then and released with the others.
    bool grow(uint32_t sidBytes, uint32_t domainChars)
    {
        if (sidBytes > m_sidBytes) {
            void *p = m_platform.reallocate(m_sid, sidBytes);
            if (p == nullptr)
                return false;
            m_sid = p;
            m_sidBytes = sidBytes;
        }
        if (domainChars > m_domainChars) {
            const size_t bytes = static_cast<size_t>(domainChars) * sizeof(char16_t);
            if (bytes / sizeof(char16_t) != domainChars)
                return false;
            void *p = m_platform.reallocate(m_domain, bytes);
            if (p == nullptr)
                return false;
            m_domain = static_cast<char16_t *>(p);
            m_domainChars = domainChars;
        }
        return true;
    }

    void *sid() const { return m_sid; }
    char16_t *domain() const { return m_domain; }
    uint32_t sidBytes() const { return m_sidBytes; }
    uint32_t domainChars() const { return m_domainChars; }

private:
    AccessRightPlatform &m_platform;
    void *m_sid = nullptr;
    char16_t *m_domain = nullptr;
    uint32_t m_sidBytes = 0;
    uint32_t m_domainChars = 0;
};

// Looks the account up, growing the buffers while the lookup asks for more room. 0 or the
// error code of the failure.
uint32_t lookUp(AccessRightPlatform &platform, LookupBuffers &buffers, const char16_t *account)
{
    if (!buffers.allocate())
        return kErrorNotEnoughMemory;
    for (int round = 0;; ++round) {
        uint32_t sidBytes = buffers.sidBytes();
        uint32_t domainChars = buffers.domainChars();
        if (platform.lookupAccount(account, buffers.sid(), &sidBytes, buffers.domain(), &domainChars))
            return 0;
        const uint32_t error = platform.lastError();
        if (error != kErrorInsufficientBuffer)
            // A failure must never read as success, even if the platform forgot to say why.
            return error != 0 ? error : kErrorInvalidParameter;
        // Asking again for no more room, or for ever more, would never end the call.
        if (round + 1 >= kLookupRounds)
            return kErrorInsufficientBuffer;
        if (sidBytes <= buffers.sidBytes() && domainChars <= buffers.domainChars())
            return kErrorInsufficientBuffer;
        if (!buffers.grow(sidBytes, domainChars))
            return kErrorNotEnoughMemory;
    }
}

} // namespace

uint32_t fnGrantServiceLogonRight(AccessRightPlatform &platform, const char16_t *account)
{
    if (account == nullptr)
        return kErrorInvalidParameter;

    void *policy = nullptr;
    const uint32_t opened = platform.openPolicy(&policy);
    if (failed(opened))
        return platform.statusToError(opened);

    uint32_t result = 0;
    {
        LookupBuffers buffers(platform);
        result = lookUp(platform, buffers, account);
        if (result == 0) {
            const uint32_t added = platform.addServiceLogonRight(policy, buffers.sid());
            if (failed(added))
                result = platform.statusToError(added);
        }
    }
    // Closed on every path; its failure is the result only when nothing failed before.
    const uint32_t closed = platform.closePolicy(policy);
    if (result == 0 && failed(closed))
        result = platform.statusToError(closed);
    return result;
}

} // namespace qorutil
