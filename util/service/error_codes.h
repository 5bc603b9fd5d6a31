// The Windows error codes the service host and system functions produce themselves, with the
// platform's numbers, for code that does not see the platform's headers.
#pragma once

#include <cstdint>

namespace qorutil {

enum : uint32_t {
    kErrorNotEnoughMemory = 8,
    kErrorInvalidParameter = 87,
    kErrorInsufficientBuffer = 122,
    kErrorMoreData = 234,
};

} // namespace qorutil
