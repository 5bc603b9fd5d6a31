/*
 * Converts bytes to uppercase hexadecimal digits and back, for narrow text and for UTF-16LE text.
 * One digit table and one digit test serve the byte-at-a-time loops; with SSE2 the wide encoder
 * and decoder work in vector rounds and leave the tail to that scalar logic, so both builds give
 * the same bytes and results. The wide decoders stop at the first zero or non-ASCII character,
 * with the bytes before it already written. Nothing is kept between calls, so threads may work on
 * separate ranges at once.
 */
#include "util/cipher/hex.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorutil {
namespace {

const char kUpperDigits[] = "0123456789ABCDEF";

inline int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Lowercase letters end up here too. The value is negative so that it cannot be mistaken for
    // the digit 0.
    return -1;
}

} // namespace

void fnHexEncode(const unsigned char *bytes, size_t n, char *digits)
{
    for (size_t i = 0; i < n; ++i) {
        digits[2 * i] = kUpperDigits[bytes[i] >> 4];
        digits[2 * i + 1] = kUpperDigits[bytes[i] & 0x0F];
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
            // For "3F" the value goes from 0 to 3, then to 3 * 16 + 15 = 63.
            value = value * 16 + static_cast<unsigned>(d);
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
}

namespace {

// One character of UTF-16LE text.
inline unsigned unitAt(const unsigned char *text16, size_t i)
{
    // Built from single bytes, so the text needs no alignment.
    return text16[2 * i] | (unsigned(text16[2 * i + 1]) << 8);
}

// Characters [2 * from, 2 * to) one at a time, none read after a zero.
HexWideResult hexDecodeWideScalar(const unsigned char *text16, size_t from, size_t to, unsigned char *bytes)
{
    for (size_t i = from; i < to; ++i) {
        unsigned pair[2];
        for (unsigned k = 0; k < 2; ++k) {
            // Each character is tested before the next is fetched, which is what keeps the read
            // from passing a zero.
            const unsigned c = unitAt(text16, 2 * i + k);
            if (c == 0)
                return kHexHasZero;
            // This must come before the narrowing to char below: 0x0141 would otherwise shrink to
            // 0x41 and count as "A".
            if (c > 0x7F)
                return kHexNotAscii;
            pair[k] = c;
        }
        const unsigned hi = pair[0], lo = pair[1];
        const int dh = digitValue(static_cast<char>(hi));
        const int dl = digitValue(static_cast<char>(lo));
        // Same outcome as the lenient reader: "7F" gives 127, "7a" keeps 7, and a bad first
        // character gives 0 whatever follows it.
        bytes[i] = static_cast<unsigned char>(dh < 0 ? 0 : (dl < 0 ? dh : dh * 16 + dl));
    }
    return kHexAscii;
}

} // namespace

HexWideResult fnHexDecodeWideAsciiInOrder(const unsigned char *text16, size_t n, unsigned char *bytes)
{
    // Scalar in every build, because a vector round loads 32 bytes of text before it can look for
    // a zero.
    return hexDecodeWideScalar(text16, 0, n, bytes);
}

#if defined(__SSE2__)

// Sixteen bytes a round: the two halves of each byte side by side, made digits by adding '0' and
// 7 more above 9, widened to UTF-16 by interleaving zero bytes.
void fnHexEncodeWide(const unsigned char *bytes, size_t n, unsigned char *text16)
{
    const __m128i lowHalf = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9), zeroDigit = _mm_set1_epi8('0');
    const __m128i letterGap = _mm_set1_epi8('A' - '9' - 1), zero = _mm_setzero_si128();
    auto digits = [&](__m128i halves) {
        // The comparison yields an all-ones mask, so the gap is added only to letters: 12 becomes
        // 12 + 48 + 7 = 67, "C".
        return _mm_add_epi8(_mm_add_epi8(halves, zeroDigit), _mm_and_si128(_mm_cmpgt_epi8(halves, nine), letterGap));
    };
    size_t i = 0;
    // i never exceeds n, so the unsigned difference cannot wrap.
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        // SSE2 has no byte shift; the 16-bit shift drags in bits of the neighbouring byte, which
        // the mask removes.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), lowHalf), lo = _mm_and_si128(v, lowHalf);
        const __m128i first = digits(_mm_unpacklo_epi8(hi, lo)), second = digits(_mm_unpackhi_epi8(hi, lo));
        __m128i *out = reinterpret_cast<__m128i *>(text16 + 4 * i);
        _mm_storeu_si128(out, _mm_unpacklo_epi8(first, zero));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(first, zero));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi8(second, zero));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi8(second, zero));
    }
    for (; i < n; ++i) {
        text16[4 * i] = static_cast<unsigned char>(kUpperDigits[bytes[i] >> 4]);
        text16[4 * i + 1] = 0;
        text16[4 * i + 2] = static_cast<unsigned char>(kUpperDigits[bytes[i] & 0x0F]);
        text16[4 * i + 3] = 0;
    }
}

// Sixteen characters (eight bytes) a round while all of them are digits; a round with anything
// else, and the tail, go character by character.
HexWideResult fnHexDecodeWideAscii(const unsigned char *text16, size_t n, unsigned char *bytes)
{
    const __m128i belowZero = _mm_set1_epi16('0' - 1), aboveNine = _mm_set1_epi16('9' + 1);
    const __m128i belowA = _mm_set1_epi16('A' - 1), aboveF = _mm_set1_epi16('F' + 1);
    const __m128i nine = _mm_set1_epi16('9'), zeroDigit = _mm_set1_epi16('0');
    const __m128i letterGap = _mm_set1_epi16('A' - '9' - 1), lowByte = _mm_set1_epi16(0xFF);
    // Characters from 0x8000 on are negative here and so below '0': not digits.
    auto isDigit = [&](__m128i c) {
        // The bounds lie one outside the range because the comparisons are strict.
        const __m128i decimal = _mm_and_si128(_mm_cmpgt_epi16(c, belowZero), _mm_cmplt_epi16(c, aboveNine));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi16(c, belowA), _mm_cmplt_epi16(c, aboveF));
        return _mm_or_si128(decimal, letter);
    };
    auto values = [&](__m128i c) {
        return _mm_sub_epi16(_mm_sub_epi16(c, zeroDigit), _mm_and_si128(_mm_cmpgt_epi16(c, nine), letterGap));
    };
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text16 + 4 * i));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text16 + 4 * i + 16));
        if (_mm_movemask_epi8(_mm_and_si128(isDigit(c0), isDigit(c1))) != 0xFFFF) {
            // The scalar pass settles which offending character comes first. ASCII characters that
            // are not digits are no error, so the vector rounds then resume.
            const HexWideResult r = hexDecodeWideScalar(text16, i, i + 8, bytes);
            if (r != kHexAscii)
                return r;
            continue;
        }
        // Halves as bytes, high half first: each 16-bit lane holds high | low << 8.
        const __m128i halves = _mm_packus_epi16(values(c0), values(c1));
        // For "C5" the lane is 0x050C: 0x0C moves up to 0xC0, 0x05 comes down, and together they
        // make 0xC5.
        const __m128i joined = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(halves, lowByte), 4), _mm_srli_epi16(halves, 8));
        // Lanes are at most 0xFF, so packing does not clamp them; only the low eight bytes are
        // stored, keeping the write within this round's output.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes + i), _mm_packus_epi16(joined, joined));
    }
    // Fewer than eight bytes remain; with none left this returns kHexAscii.
    return hexDecodeWideScalar(text16, i, n, bytes);
}

#else

void fnHexEncodeWide(const unsigned char *bytes, size_t n, unsigned char *text16)
{
    for (size_t i = 0; i < n; ++i) {
        text16[4 * i] = static_cast<unsigned char>(kUpperDigits[bytes[i] >> 4]);
        text16[4 * i + 1] = 0;
        text16[4 * i + 2] = static_cast<unsigned char>(kUpperDigits[bytes[i] & 0x0F]);
        text16[4 * i + 3] = 0;
    }
}

HexWideResult fnHexDecodeWideAscii(const unsigned char *text16, size_t n, unsigned char *bytes)
{
    return hexDecodeWideScalar(text16, 0, n, bytes);
}

#endif

} // namespace qorutil
