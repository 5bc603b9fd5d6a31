/*
 * Finds the lowest offset i from `from` to `last`, both included, where hay[i + off1] is b1 and
 * hay[i + off2] is b2, or returns kNoBytePair. With SSE2 the search tests many offsets at once;
 * otherwise it goes to the portable version, which lets memchr find b1 and then checks b2. The
 * caller must keep hay readable up to last plus the larger of the two offsets.
 */
#include "util/digest/byte_pair_scan.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorutil {

size_t fnFindBytePairPortable(const unsigned char *hay, size_t from, size_t last, unsigned char b1, size_t off1,
                              unsigned char b2, size_t off2)
{
    size_t i = from;
    while (i <= last) {
        // The count last - i + 1 keeps a hit's offset at or below `last`.
        const void *hit = std::memchr(hay + i + off1, b1, last - i + 1);
        if (hit == nullptr)
            return kNoBytePair;
        i = static_cast<size_t>(static_cast<const unsigned char *>(hit) - hay) - off1;
        if (hay[i + off2] == b2)
            return i;
        ++i;
    }
    return kNoBytePair;
}

#if defined(__SSE2__)

size_t fnFindBytePair(const unsigned char *hay, size_t from, size_t last, unsigned char b1, size_t off1,
                      unsigned char b2, size_t off2)
{
    if (from > last)
        return kNoBytePair;
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2));
    const unsigned char *const p1 = hay + off1;
    const unsigned char *const p2 = hay + off2;
    // Byte n of the result is 0xFF only where offset i + n matches both bytes, so bit n of its
    // movemask stands for that offset.
    auto at = [&](size_t i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p2 + i));
        return _mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2));
    };
    size_t i = from;
    // 64 offsets a round while they are all at most `last`; one test of the four masks together.
    for (; i <= last && last - i >= 63; i += 64) {
        const __m128i m0 = at(i), m1 = at(i + 16), m2 = at(i + 32), m3 = at(i + 48);
        const __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
        if (_mm_movemask_epi8(any) == 0)
            continue;
        const unsigned masks[4] = {static_cast<unsigned>(_mm_movemask_epi8(m0)),
                                   static_cast<unsigned>(_mm_movemask_epi8(m1)),
                                   static_cast<unsigned>(_mm_movemask_epi8(m2)),
                                   static_cast<unsigned>(_mm_movemask_epi8(m3))};
        // Lowest mask first, then its lowest set bit, so the earliest match wins.
        for (size_t k = 0; k < 4; ++k) {
            if (masks[k] != 0)
                return i + 16 * k + static_cast<size_t>(__builtin_ctz(masks[k]));
        }
    }
    // With from 0 and last 99, the loop above covers 0 to 63, this one 64 to 95, and the bytewise
    // loop 96 to 99, so no load passes `last`.
    for (; i <= last && last - i >= 15; i += 16) {
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(at(i)));
        if (mask != 0)
            return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    for (; i <= last; ++i) {
        if (p1[i] == b1 && p2[i] == b2)
            return i;
    }
    return kNoBytePair;
}

#else

size_t fnFindBytePair(const unsigned char *hay, size_t from, size_t last, unsigned char b1, size_t off1,
                      unsigned char b2, size_t off2)
{
    return fnFindBytePairPortable(hay, from, last, b1, off1, b2, off2);
}

#endif

} // namespace qorutil
