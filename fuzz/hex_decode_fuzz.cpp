// Any text through the lenient hexadecimal decoder: it reads exactly the 2 x n characters it is
// given (the copy on the heap has no byte more, so the address checker sees any read beyond),
// and it agrees with the pairwise rule; upper-case encoding of the result reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/cipher/hex.h"

namespace {

int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t n = size / 2;
    std::unique_ptr<char[]> text(new char[2 * n]);
    std::memcpy(text.get(), data, 2 * n);
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[n]);
    qorutil::fnHexDecodeLenient(text.get(), n, bytes.get());

    for (size_t i = 0; i < n; ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        const int expected = hi < 0 ? 0 : (lo < 0 ? hi : hi * 16 + lo);
        if (bytes[i] != expected)
            __builtin_trap();
    }

    std::unique_ptr<char[]> upper(new char[2 * n]);
    qorutil::fnHexEncode(bytes.get(), n, upper.get());
    std::unique_ptr<unsigned char[]> again(new unsigned char[n]);
    qorutil::fnHexDecodeLenient(upper.get(), n, again.get());
    if (n > 0 && std::memcmp(bytes.get(), again.get(), n) != 0)
        __builtin_trap();
    return 0;
}
