// Any bytes as a "QORPACK" container: the reader stays inside its buffers, ends, and reports a
// result of 0 or -1. The same bytes as a source also make a container that restores them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/native/container_memory.h"
#include "util/compress/container.h"

namespace {
// Counts what the reader writes without keeping it: damaged containers may expand a lot.
class CountingSink : public qorutil::ByteSink {
public:
    bool write(const uint8_t *, size_t n) override
    {
        total += n;
        return true;
    }
    uint64_t total = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    {
        qortest::MemorySource src(bytes);
        CountingSink sink;
        const int rc = qorutil::readContainer(src, sink);
        if (rc != 0 && rc != -1)
            __builtin_trap();
    }
    {
        qortest::MemorySource src(bytes);
        qortest::MemorySink container;
        if (qorutil::writeContainer(src, container) != 0)
            __builtin_trap();
        qortest::MemorySource packed(container.bytes);
        qortest::MemorySink restored;
        if (qorutil::readContainer(packed, restored) != 0 || restored.bytes != bytes)
            __builtin_trap();
    }
    return 0;
}
