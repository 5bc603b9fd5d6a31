#include "trans/codec/byte_notation.h"

#include <cstring>

namespace qortrans {
namespace {

bool isScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads an unsigned decimal number the way sscanf's %u does: leading white space and one sign
// are accepted, at least one digit is required, a minus negates modulo 2^32, and the value wraps
// modulo 2^32 (so the emitted byte is always the written number modulo 256).
bool scanUnsigned(const char *p, const char *end, unsigned int &value)
{
    while (p < end && isScanSpace(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9')
        return false;
    unsigned int v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10u + static_cast<unsigned int>(*p - '0');
        ++p;
    }
    value = negative ? 0u - v : v;
    return true;
}

} // namespace

int fnDecodeByteNotation(unsigned char *out, size_t outSize, const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    const size_t length = strnlen(text, kByteNotationMaxText + 1);
    if (length > kByteNotationMaxText)
        return -1;

    // First pass counts, so that a buffer that is too small is refused before anything is written.
    // The second pass writes. Both run the same walk.
    auto walk = [&](unsigned char *dst) -> size_t {
        const char *end = text + length;
        size_t n = 0;
        for (const char *p = text; p < end;) {
            if (*p != '<') {
                if (dst)
                    dst[n] = static_cast<unsigned char>(*p);
                ++n;
                ++p;
                continue;
            }
            const char *close = static_cast<const char *>(std::memchr(p + 1, '>', static_cast<size_t>(end - p - 1)));
            if (close == nullptr)
                break; // an unterminated "<" swallows the rest of the text
            unsigned int value = 0;
            if (scanUnsigned(p + 1, close, value)) {
                if (dst)
                    dst[n] = static_cast<unsigned char>(value & 0xFFu);
                ++n;
            }
            p = close + 1;
        }
        return n;
    };

    const size_t decoded = walk(nullptr);
    if (out == nullptr || decoded + 1 > outSize)
        return -1;
    walk(out);
    out[decoded] = 0;
    return static_cast<int>(decoded);
}

size_t fnDecodeByteNotationField(unsigned char *out, size_t outSize, const char *field, size_t fieldSize)
{
    // Copied so that a field filled to its last byte still ends, and cut to the longest text the
    // decoder takes.
    char text[kByteNotationMaxText + 1];
    size_t n = strnlen(field, fieldSize);
    if (n > kByteNotationMaxText)
        n = kByteNotationMaxText;
    std::memcpy(text, field, n);
    text[n] = '\0';
    const int decoded = fnDecodeByteNotation(out, outSize, text);
    return decoded > 0 ? static_cast<size_t>(decoded) : 0;
}

} // namespace qortrans
