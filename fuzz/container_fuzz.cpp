// Any bytes as a "QORPACK" container: the reader stays inside its buffers, ends, and reports a
// result of 0 or -1. The same bytes as a source also make a container that restores them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/native/container_memory.h"
#include "util/compress/container.h"

namespace {
// Counts what the reader writes without keeping it: damaged containers may expand a lot, but a
// block never past the container's block size and the whole never past what the format describes.
class CountingSink : public qorutil::ByteSink {
public:
    explicit CountingSink(uint64_t blockSize) : blockSize_(blockSize) {}
    bool write(const uint8_t *, size_t n) override
    {
        if (n > blockSize_)
            __builtin_trap();
        total += n;
        if (total > qorutil::qorpack::kMaxSourceSize)
            __builtin_trap();
        return true;
    }
    uint64_t total = 0;

private:
    uint64_t blockSize_;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    {
        qortest::MemorySource src(bytes);
        // The block size the header declares (any, while the header is cut off: then nothing is written).
        const uint64_t blockSize = size >= 11 ? (uint64_t{data[7]} | uint64_t{data[8]} << 8 | uint64_t{data[9]} << 16 |
                                                 uint64_t{data[10]} << 24)
                                              : UINT64_MAX;
        CountingSink sink(blockSize);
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
