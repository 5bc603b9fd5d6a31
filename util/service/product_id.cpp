#include "util/service/product_id.h"

#include <cstring>

namespace qorutil {
namespace {

constexpr char16_t kValueName[] = u"ProductId";
constexpr char16_t kWindowsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr char16_t kWindowsNtKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kWindowsNtKey64[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion";

// A zero-filled work area of 1024 bytes; the value is read into its start, so a text without a
// terminator, or with an odd byte count, still ends in zeros within the area.
struct WorkArea {
    char16_t text[512];
};

struct Attempt {
    uint32_t result;
    bool opened;
    uint32_t length; // characters before the terminator, on success
};

Attempt readValue(RegistryReader &registry, const char16_t *path, uint32_t access, WorkArea &work)
{
    uintptr_t key = 0;
    const uint32_t opened = registry.open(path, access, &key);
    if (opened != 0)
        return {opened, false, 0};
    std::memset(&work, 0, sizeof work);
    uint32_t bytes = kProductIdReadBytes;
    const uint32_t read = registry.query(key, kValueName, work.text, &bytes);
    registry.close(key);
    if (read != 0)
        return {read, true, 0};
    if (bytes > kProductIdReadBytes)
        bytes = kProductIdReadBytes;
    const uint32_t units = (bytes + 1) / 2;
    uint32_t length = 0;
    while (length < units && work.text[length] != 0)
        ++length;
    if (length >= kProductIdRoom)
        return {kErrorMoreData, true, 0};
    return {0, true, length};
}

} // namespace

uint32_t fnReadProductId(RegistryReader &registry, char16_t *out)
{
    if (out == nullptr)
        return kErrorInvalidParameter;
    WorkArea work;
    Attempt step = readValue(registry, kWindowsKey, kKeyRead, work);
    if (step.result != 0 && step.opened)
        step = readValue(registry, kWindowsKey, kKeyRead | kKeyWow64View64, work);
    if (step.result != 0) {
        step = readValue(registry, kWindowsNtKey, kKeyRead, work);
        if (step.result != 0 && step.opened)
            step = readValue(registry, kWindowsNtKey64, kKeyRead | kKeyWow64View64, work);
    }
    if (step.result != 0)
        return step.result;
    std::memcpy(out, work.text, step.length * sizeof(char16_t));
    out[step.length] = 0;
    return 0;
}

} // namespace qorutil
