#include "util/cipher/hex.h"

namespace qorutil {
namespace {

inline int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void fnHexEncode(const unsigned char *bytes, size_t n, char *digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        digits[2 * i] = kDigits[bytes[i] >> 4];
        digits[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

void fnHexDecodeLenient(const char *digits, size_t n, unsigned char *bytes)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k) {
            const int d = digitValue(digits[2 * i + k]);
            if (d < 0)
                break;
            value = value * 16 + static_cast<unsigned>(d);
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
}

} // namespace qorutil
