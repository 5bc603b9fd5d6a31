// Any bytes as a block: the fast encoder writes exactly the stream of the plain backward scan,
// stays inside encodeBound, and its stream decodes back to the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/native/lz77_reference.h"
#include "util/compress/lz77.h"

using qorutil::Lz77Coder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    static Lz77Coder *coder = new Lz77Coder;
    const uint32_t n = static_cast<uint32_t>(size);
    std::unique_ptr<uint8_t[]> area(new uint8_t[Lz77Coder::encodeBound(n)]);
    const uint32_t len = coder->encode(data, n, area.get(), Lz77Coder::encodeBound(n));
    const std::vector<uint8_t> expected = qorutil::reference::lz77Encode(data, n);
    if (len != expected.size() || (len && std::memcmp(area.get(), expected.data(), len) != 0))
        __builtin_trap();
    if (len == 0)
        return 0;
    if (len >= n && n != 0)
        __builtin_trap();
    std::unique_ptr<uint8_t[]> back(new uint8_t[size ? size : 1]);
    uint32_t decoded = 0;
    if (Lz77Coder::decode(back.get(), size, area.get(), len, decoded) != len || decoded != n ||
        (n && std::memcmp(back.get(), data, n) != 0))
        __builtin_trap();
    return 0;
}
