// Any bytes as an LZ77 stream: the decoder reads only the bytes it is given, writes only the N
// bytes of its area, and either rejects the stream or accounts for what it consumed; it agrees
// with the plain decoder of the tests (one item at a time) on the result and on every byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/native/lz77_reference.h"
#include "util/compress/lz77.h"

using qorutil::Lz77Coder;

namespace {
// Large enough for every block the container accepts; a larger N is offered less room.
constexpr uint32_t kMaxArea = 1u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly `size` bytes, so a read past the input is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(in.get(), data, size);
    uint32_t n = 0;
    if (!Lz77Coder::peekLength(in.get(), size, n)) {
        uint8_t dummy[1];
        if (Lz77Coder::decode(dummy, 0, in.get(), size, n) != -1)
            __builtin_trap();
        return 0;
    }
    const size_t area = n < kMaxArea ? n : kMaxArea;
    std::unique_ptr<uint8_t[]> out(new uint8_t[area ? area : 1]);
    uint32_t decoded = 0;
    const long long used = Lz77Coder::decode(out.get(), area, in.get(), size, decoded);
    std::vector<uint8_t> expected;
    if (used != qorutil::reference::lz77Decode(in.get(), size, area, expected))
        __builtin_trap();
    if (used == -1)
        return 0;
    if (n > 0 && std::memcmp(out.get(), expected.data(), n) != 0)
        __builtin_trap();
    if (used < 5 || static_cast<size_t>(used) > size || decoded != n || n > area)
        __builtin_trap();
    // The stream ends where the decoder says: the same bytes without what follows decode alike.
    std::unique_ptr<uint8_t[]> again(new uint8_t[area ? area : 1]);
    if (Lz77Coder::decode(again.get(), area, in.get(), static_cast<size_t>(used), decoded) != used ||
        std::memcmp(out.get(), again.get(), n) != 0)
        __builtin_trap();
    return 0;
}
