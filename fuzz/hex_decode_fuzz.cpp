// Any text through the lenient hexadecimal decoders: each reads exactly the 2 x n characters it
// is given (the copy on the heap has no byte more, so the address checker sees any read beyond),
// and agrees with the pairwise rule; upper-case encoding of the result reads back the same. The
// same bytes as UTF-16LE text go through the wide decoder, which must agree with the narrow one
// on ASCII text and name the first zero or non-ASCII character otherwise, and through the
// in-order one, which must say the same and read nothing past the first zero character.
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

    const size_t w = size / 4; // bytes the wide text spells: four bytes of text each
    std::unique_ptr<unsigned char[]> text16(new unsigned char[4 * w]);
    std::memcpy(text16.get(), data, 4 * w);
    std::unique_ptr<unsigned char[]> wideBytes(new unsigned char[w]);
    const qorutil::HexWideResult r = qorutil::fnHexDecodeWideAscii(text16.get(), w, wideBytes.get());
    std::unique_ptr<char[]> narrow(new char[2 * w]);
    qorutil::HexWideResult expected = qorutil::kHexAscii;
    for (size_t i = 0; i < 2 * w; ++i) {
        const unsigned c = data[2 * i] | (unsigned(data[2 * i + 1]) << 8);
        if (c == 0 || c > 0x7F) {
            expected = c == 0 ? qorutil::kHexHasZero : qorutil::kHexNotAscii;
            break;
        }
        narrow[i] = static_cast<char>(c);
    }
    if (r != expected)
        __builtin_trap();

    // The in-order reader gives the same, and on a copy that ends with its first zero character
    // (a text shorter than announced) it reads nothing beyond that zero.
    std::unique_ptr<unsigned char[]> inOrder(new unsigned char[w]);
    if (qorutil::fnHexDecodeWideAsciiInOrder(text16.get(), w, inOrder.get()) != r)
        __builtin_trap();
    if (r == qorutil::kHexAscii && w > 0 && std::memcmp(inOrder.get(), wideBytes.get(), w) != 0)
        __builtin_trap();
    size_t end = 0;
    while (end < 2 * w && (data[2 * end] | data[2 * end + 1]) != 0)
        ++end;
    if (end < 2 * w) {
        std::unique_ptr<unsigned char[]> cut(new unsigned char[2 * end + 2]);
        std::memcpy(cut.get(), data, 2 * end + 2);
        std::unique_ptr<unsigned char[]> cutBytes(new unsigned char[w]);
        const qorutil::HexWideResult c = qorutil::fnHexDecodeWideAsciiInOrder(cut.get(), w, cutBytes.get());
        if (c != r)
            __builtin_trap();
    }
    if (r == qorutil::kHexAscii) {
        std::unique_ptr<unsigned char[]> narrowBytes(new unsigned char[w]);
        qorutil::fnHexDecodeLenient(narrow.get(), w, narrowBytes.get());
        if (w > 0 && std::memcmp(wideBytes.get(), narrowBytes.get(), w) != 0)
            __builtin_trap();
        std::unique_ptr<unsigned char[]> reencoded(new unsigned char[4 * w]);
        qorutil::fnHexEncodeWide(wideBytes.get(), w, reencoded.get());
        std::unique_ptr<char[]> upperNarrow(new char[2 * w]);
        qorutil::fnHexEncode(wideBytes.get(), w, upperNarrow.get());
        for (size_t i = 0; i < 2 * w; ++i) {
            if (reencoded[2 * i] != static_cast<unsigned char>(upperNarrow[i]) || reencoded[2 * i + 1] != 0)
                __builtin_trap();
        }
    }
    return 0;
}
