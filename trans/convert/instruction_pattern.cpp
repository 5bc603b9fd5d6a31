#include "trans/convert/instruction_pattern.h"

#include <cstddef>
#include <cstdint>

namespace qortrans {
namespace {

// The C locale's white space; bytes above 0x7F are never white space, whatever a signed char
// would make of them.
bool isScanSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Parses the conversion that starts at the "%" in `p` (not a "%%"). Accepts only "%s" and "%Ns"
// with N >= 1; stores the effective width and the position after the conversion.
bool parseStringConversion(const unsigned char *p, size_t &width, const unsigned char *&after)
{
    const unsigned char *q = p + 1;
    size_t w = 0;
    bool haveWidth = false;
    while (isDigit(*q)) {
        haveWidth = true;
        // Saturate instead of overflowing: every width above the cap means the cap.
        if (w <= static_cast<size_t>(kInstructionCaptureMax))
            w = w * 10 + static_cast<size_t>(*q - '0');
        ++q;
    }
    if (*q != 's')
        return false;
    if (haveWidth && w == 0)
        return false;
    if (!haveWidth || w > static_cast<size_t>(kInstructionCaptureMax))
        w = static_cast<size_t>(kInstructionCaptureMax);
    width = w;
    after = q + 1;
    return true;
}

// "%d" over the captured bytes [p, end): no white space can occur in them, so only a sign and the
// digits count. The value wraps modulo 2^32 like a plain 32-bit accumulator.
bool scanDecimal(const unsigned char *p, const unsigned char *end, int &number)
{
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    if (p >= end || !isDigit(*p))
        return false;
    uint32_t v = 0;
    while (p < end && isDigit(*p)) {
        v = v * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (negative)
        v = 0u - v;
    number = static_cast<int32_t>(v); // two's complement on every target of this project
    return true;
}

} // namespace

bool fnMatchInstruction(const char *pattern, const char *text, int &number)
{
    if (pattern == nullptr || text == nullptr)
        return false;
    const unsigned char *const pat = reinterpret_cast<const unsigned char *>(pattern);

    // The whole pattern is checked first, so that a pattern the matcher does not support never
    // matches, also when its unsupported part lies behind the text's end or behind the capture.
    const unsigned char *conversion = nullptr;
    const unsigned char *afterConversion = nullptr;
    size_t width = 0;
    for (const unsigned char *p = pat; *p != 0;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        if (conversion != nullptr)
            return false; // a second conversion of any kind
        if (!parseStringConversion(p, width, afterConversion))
            return false;
        conversion = p;
        p = afterConversion;
    }
    if (conversion == nullptr)
        return false;

    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    for (const unsigned char *p = pat; p != conversion;) {
        if (isScanSpace(*p)) {
            while (isScanSpace(*t))
                ++t;
            ++p;
        } else if (*p == '%') { // "%%", the only other directive before the conversion
            if (*t != '%')
                return false;
            ++t;
            p += 2;
        } else {
            if (*t != *p)
                return false; // also at the end of the text, since *p is never 0 here
            ++t;
            ++p;
        }
    }

    while (isScanSpace(*t))
        ++t;
    const unsigned char *const captured = t;
    size_t n = 0;
    while (n < width && *t != 0 && !isScanSpace(*t)) {
        ++t;
        ++n;
    }
    if (n == 0)
        return false; // the text ended before anything could be captured
    return scanDecimal(captured, captured + n, number);
}

} // namespace qortrans
