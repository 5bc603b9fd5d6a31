// Reading the Windows product id: the order of the registry keys and views tried, and what is
// copied out. Pure logic, no Win32: the glue passes the registry in, the tests a scripted one
// (a 32-bit system has only one registry view, so the fallbacks need a registry that differs).
#pragma once

#include <cstdint>

#include "util/service/error_codes.h"

namespace qorutil {

enum : uint32_t {
    kKeyRead = 0x20019,
    kKeyWow64View64 = 0x0100,
};

// The caller's room for the product id: characters, the terminator included.
constexpr uint32_t kProductIdRoom = 128;
// What one read of the value may deliver, in bytes.
constexpr uint32_t kProductIdReadBytes = 256;

class RegistryReader {
public:
    virtual ~RegistryReader() = default;
    // Below HKEY_LOCAL_MACHINE; 0 or a Windows error code.
    virtual uint32_t open(const char16_t *path, uint32_t access, uintptr_t *key) = 0;
    // Reads the value into `data` (room: *bytes), leaving its size in *bytes.
    virtual uint32_t query(uintptr_t key, const char16_t *name, void *data, uint32_t *bytes) = 0;
    virtual void close(uintptr_t key) = 0;
};

// Reads "ProductId": the current-version key, then the same key in the 64-bit view if the first
// one opened but had no readable value; the Windows NT current-version key, then the same in the
// 64-bit view on the same condition. Every key opened is closed again. On success `out` receives
// the value's text up to its first zero, with a terminator (at most kProductIdRoom characters in
// all), and the result is 0; otherwise `out` is untouched and the result is the error code of
// the last step attempted (87 for a null `out`). The value's type is not checked; a value that
// leaves no room for its terminator counts as unreadable (234).
uint32_t fnReadProductId(RegistryReader &registry, char16_t *out);

} // namespace qorutil
