#include "util/compress/lz77.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorutil {
namespace {

// Both sides widen the distance field before every item, as far as the position demands.
inline void adjustWidths(uint32_t p, unsigned &k, unsigned &l)
{
    while (l > 4 && p >= (1u << k)) {
        ++k;
        --l;
    }
}

inline uint32_t load32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The first 3 bytes at p as a number; `wide` says that a fourth byte may be read too, which on a
// little-endian processor makes it one load.
inline uint32_t prefix3(const uint8_t *p, bool wide)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (wide) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v & 0xFFFFFFu;
    }
#endif
    (void)wide;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

template <unsigned Bits> inline uint32_t hash3(uint32_t v) { return (v * 2654435761u) >> (32 - Bits); }

// 32-bit steps only: the i686 build has no 64-bit multiplication.
template <unsigned Bits> inline uint32_t hash8(const uint8_t *p)
{
    uint32_t w[2];
    std::memcpy(w, p, 8); // bytes in memory order, whatever that makes of them: only a hash
    const uint32_t h = w[0] * 2654435761u ^ ((w[1] * 0x85EBCA77u) >> 15 | (w[1] * 0x85EBCA77u) << 17);
    return (h * 0x27D4EB2Fu) >> (32 - Bits);
}

template <unsigned Bits> inline uint32_t hash4(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4); // bytes in memory order, whatever that makes of them: only a hash
    return (v * 2654435761u) >> (32 - Bits);
}

// Number of equal bytes at a and b, at most `limit`; both ranges lie inside the block, which ends
// at `end` (a is before b). Sixteen bytes at a time where they are all inside the block.
inline uint32_t matchLength(const uint8_t *a, const uint8_t *b, uint32_t limit, const uint8_t *end)
{
    uint32_t i = 0;
#if defined(__SSE2__)
    while (i < limit && end - (b + i) >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFF;
        if (differ != 0) {
            i += static_cast<uint32_t>(__builtin_ctz(differ));
            return i < limit ? i : limit;
        }
        i += 16;
    }
    if (i >= limit)
        return limit;
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    (void)end;
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + static_cast<uint32_t>(__builtin_ctzll(x ^ y) >> 3);
        i += 8;
    }
#else
    (void)end;
#endif
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

} // namespace

inline void Lz77Coder::link(uint32_t *head, uint32_t *prev, uint32_t h, uint32_t pos)
{
    prev[pos % kRing] = head[h];
    head[h] = pos + 1;
}

// Walks one chain nearest first from position c1 - 1 down to `lowest`. Only candidates sharing at
// least `minLen` bytes with `cur` count (the others merely share a hash), and of equally long
// ones the first, that is the nearest, stays; the walk ends at the first one of `cap` bytes.
// Result: the link where the walk stopped after `budget` candidates, or 0 once it is complete.
inline uint32_t Lz77Coder::walk(const uint8_t *in, const uint8_t *end, const uint32_t *prev, uint32_t c1,
                                uint32_t lowest, const uint8_t *cur, uint32_t minLen, uint32_t cap, uint32_t budget,
                                uint32_t &bestLen, uint32_t &bestPos)
{
    if (bestLen >= cap)
        return 0;
#if defined(__SSE2__)
    if (end - cur >= 16) {
        // Every candidate compared on 16 bytes at once, the best kept without a branch: which
        // candidate wins is not predictable, and a wrong guess costs more than the comparison.
        // The first 16 bytes of each candidate lie inside the block, since the candidate is
        // before cur.
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur));
        uint32_t floor = bestLen >= minLen ? bestLen : minLen - 1; // a match must beat this
        for (; c1 > lowest; c1 = prev[(c1 - 1) % kRing]) {
            if (budget-- == 0)
                return c1;
            const uint8_t *cand = in + (c1 - 1);
            const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cand));
            const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, there))) & 0xFFFFu;
            uint32_t len = differ != 0 ? static_cast<uint32_t>(__builtin_ctz(differ))
                                       : 16 + matchLength(cand + 16, cur + 16, cap > 16 ? cap - 16 : 0, end);
            len = len < cap ? len : cap;
            const bool better = len > floor;
            floor = better ? len : floor;
            bestLen = better ? len : bestLen;
            bestPos = better ? c1 - 1 : bestPos;
            if (len == cap)
                return 0;
        }
        return 0;
    }
#endif
    for (; c1 > lowest; c1 = prev[(c1 - 1) % kRing]) {
        if (budget-- == 0)
            return c1;
        const uint8_t *cand = in + (c1 - 1);
        // Only a candidate that also matches at bestLen can be longer (bestLen < cap <= n - p).
        if (cand[bestLen] != cur[bestLen])
            continue;
        const uint32_t len = matchLength(cand, cur, cap, end);
        if (len > bestLen && len >= minLen) {
            bestLen = len;
            bestPos = c1 - 1;
            if (len == cap)
                return 0;
        }
    }
    return 0;
}

uint32_t Lz77Coder::encode(const uint8_t *in, uint32_t n, uint8_t *out, size_t outCapacity)
{
    if (outCapacity < encodeBound(n))
        return 0;
    store32(out, n);
    out[4] = 0;
    size_t count = 5;
    size_t flagAt = 4;
    unsigned j = 0;
    unsigned k = 0, l = 16;
    uint32_t p = 0;
    uint32_t inserted = 0, insertedLong = 0, insertedMid = 0; // positions below these are in the chains
    std::memset(head_, 0, sizeof head_);
    std::memset(headLong_, 0, sizeof headLong_);
    std::memset(headMid_, 0, sizeof headMid_);
    // The 4-byte chains pay where the rest of 3-byte chains is long and holds no match of 4
    // (runs of zeros in programs), and only cost their linking elsewhere (text). They are used
    // for the rest of the block once long walks have cost more than that linking would have:
    // `walkCredit` counts the candidates of long walks against the positions passed since.
    bool useMid = false;
    int64_t walkCredit = 0;
    uint32_t creditedUpTo = 0;

    while (p < n) {
        adjustWidths(p, k, l);
        const uint32_t longest = (1u << l) - 1;
        const uint32_t maxLen = n - p < longest ? n - p : longest;
        uint32_t bestLen = 0, bestPos = 0;
        if (maxLen >= kMinMatch) {
            const uint32_t reach = (1u << k) - 1; // at most kWindow, since k <= 12
            const uint32_t lowest = p > reach ? p - reach : 0;
            const uint8_t *cur = in + p;
            // Every earlier position starts a whole 3-byte prefix and a fourth byte, since p + 3 <= n.
            for (; inserted < p; ++inserted)
                link(head_, prev_, hash3<kHashBits>(prefix3(in + inserted, true)), inserted);
            const uint32_t h = hash3<kHashBits>(prefix3(cur, n - p >= 4));
            uint32_t resume = walk(in, in + n, prev_, head_[h], lowest, cur, kMinMatch, maxLen,
                                   kShortWalk, bestLen, bestPos);
            if (resume != 0) {
                // A long chain of 3-byte matches. If any candidate shares 8 bytes, the longest
                // match is among those, and the chains over 8-byte prefixes hold all of them
                // (and some that merely share the hash); the walk so far does not matter then.
                if (maxLen >= kLongPrefix) {
                    if (insertedLong < lowest)
                        insertedLong = lowest;
                    for (; insertedLong < p; ++insertedLong)
                        link(headLong_, prevLong_, hash8<kHashBits>(in + insertedLong), insertedLong);
                    uint32_t longLen = 0, longPos = 0;
                    walk(in, in + n, prevLong_, headLong_[hash8<kHashBits>(cur)], lowest, cur, kLongPrefix, maxLen, UINT32_MAX,
                         longLen, longPos);
                    if (longLen >= kLongPrefix) {
                        bestLen = longLen;
                        bestPos = longPos;
                        resume = 0;
                    }
                }
                // Otherwise no match is longer than 7. If any candidate shares 4 bytes, the
                // longest is on the 4-byte chains, up to the first of 7 (or of the rest of the
                // block); if none does, the nearest match of 3 is the answer.
                uint32_t cap = maxLen < kLongPrefix - 1 ? maxLen : kLongPrefix - 1;
                if (resume != 0 && useMid && maxLen >= kMidPrefix && bestLen < cap) {
                    if (insertedMid < lowest)
                        insertedMid = lowest;
                    for (; insertedMid < p; ++insertedMid)
                        link(headMid_, prevMid_, hash4<kMidHashBits>(in + insertedMid), insertedMid);
                    uint32_t midLen = bestLen, midPos = bestPos;
                    walk(in, in + n, prevMid_, headMid_[hash4<kMidHashBits>(cur)], lowest, cur, kMidPrefix, cap,
                         UINT32_MAX, midLen, midPos);
                    if (midLen >= kMidPrefix) {
                        bestLen = midLen;
                        bestPos = midPos;
                        resume = 0;
                    } else {
                        cap = kMidPrefix - 1;
                    }
                }
                // The rest of the 3-byte chain, up to the first match of `cap`.
                if (resume != 0) {
                    uint32_t walked = 0;
                    for (; resume != 0 && walked < kMaxWalkCount; walked += kLongWalk)
                        resume = walk(in, in + n, prev_, resume, lowest, cur, kMinMatch, cap, kLongWalk, bestLen,
                                      bestPos);
                    if (resume != 0)
                        walk(in, in + n, prev_, resume, lowest, cur, kMinMatch, cap, UINT32_MAX, bestLen, bestPos);
                    if (!useMid && walked > kLongWalk) {
                        // A candidate walked costs about what linking a position does.
                        walkCredit += int64_t{walked} - int64_t{p - creditedUpTo};
                        if (walkCredit < 0)
                            walkCredit = 0;
                        creditedUpTo = p;
                        useMid = walkCredit > 1024;
                    }
                }
            }
        }
        if (bestLen >= kMinMatch) {
            const uint32_t token = ((p - bestPos - 1) << l) + bestLen;
            out[count] = static_cast<uint8_t>(token);
            out[count + 1] = static_cast<uint8_t>(token >> 8);
            out[flagAt] = static_cast<uint8_t>(out[flagAt] | (1u << j));
            count += 2;
            p += bestLen;
        } else {
            out[count++] = in[p];
            ++p;
        }
        if (++j == 8) {
            flagAt = count;
            out[count++] = 0;
            j = 0;
        }
        if (count >= n)
            return 0;
    }
    return static_cast<uint32_t>(count);
}

bool Lz77Coder::peekLength(const uint8_t *in, size_t inSize, uint32_t &n)
{
    if (inSize < kHeaderSize)
        return false;
    n = load32(in);
    return true;
}

namespace {

// Copies that may write up to 16 bytes beyond what they are asked for; the decoder uses them only
// where the output has that much room left. The source is read whole before the destination is
// written.
inline void copy8(uint8_t *dst, const uint8_t *src)
{
    uint8_t t[8];
    std::memcpy(t, src, 8);
    std::memcpy(dst, t, 8);
}

inline void copy16(uint8_t *dst, const uint8_t *src)
{
    uint8_t t[16];
    std::memcpy(t, src, 16);
    std::memcpy(dst, t, 16);
}

// Room a group of eight items needs for the fast decoding below: in the output, eight references
// of at most 15 bytes and the 16 bytes the last copy may write; in the input, the items, the
// eight bytes a run of literals may read and the next flag byte.
constexpr uint32_t kFastOutRoom = 8 * 15 + 16;
constexpr size_t kFastInRoom = 8 * 2 + 8 + 1;
// From here on a reference cannot reach before the block, and its fields are 12 and 4 bits wide.
constexpr uint32_t kFastFrom = 4096;

} // namespace

long long Lz77Coder::decode(uint8_t *out, size_t outCapacity, const uint8_t *in, size_t inSize,
                            uint32_t &decodedLength)
{
    uint32_t n;
    if (!peekLength(in, inSize, n) || n > outCapacity || inSize < 5)
        return -1;
    decodedLength = n;
    unsigned flags = in[4];
    size_t r = 5;
    uint32_t p = 0;
    unsigned j = 0;
    unsigned k = 0, l = 16;

    while (p < n) {
        if (j == 0 && p >= kFastFrom && n - p >= kFastOutRoom && inSize - r >= kFastInRoom) {
            // A whole group with room to spare: no bounds to check (a 12-bit distance stays inside
            // the block, a 4-bit length inside the room), literals between references copied as
            // one run, short references with one copy.
            unsigned f = flags, left = 8;
            while (left != 0) {
                const unsigned literals = f == 0 ? left : static_cast<unsigned>(__builtin_ctz(f));
                if (literals != 0) {
                    copy8(out + p, in + r);
                    p += literals;
                    r += literals;
                    f >>= literals;
                    left -= literals;
                    if (left == 0)
                        break;
                }
                const uint32_t t = uint32_t{in[r]} | uint32_t{in[r + 1]} << 8;
                const uint32_t len = t & 15;
                const uint32_t dist = (t >> 4) + 1;
                uint8_t *dst = out + p;
                const uint8_t *src = dst - dist;
                if (dist >= len) {
                    copy16(dst, src);
                } else {
                    for (uint32_t i = 0; i < len; ++i) // forward, so an overlap repeats its pattern
                        dst[i] = src[i];
                }
                p += len;
                r += 2;
                f >>= 1;
                --left;
            }
            flags = in[r++];
            k = 12;
            l = 4;
            continue;
        }
        if (r >= inSize)
            return -1; // the stream ends before the block is complete
        adjustWidths(p, k, l);
        if (flags & (1u << j)) {
            if (inSize - r < 2)
                return -1;
            const uint32_t t = uint32_t{in[r]} | uint32_t{in[r + 1]} << 8;
            const uint32_t len = t & ((1u << l) - 1);
            const uint32_t dist = (t >> l) + 1;
            if (dist > p || len > n - p)
                return -1;
            uint8_t *dst = out + p;
            const uint8_t *src = dst - dist;
            if (dist >= len) {
                std::memcpy(dst, src, len);
            } else {
                for (uint32_t i = 0; i < len; ++i) // forward, so an overlap repeats its pattern
                    dst[i] = src[i];
            }
            p += len;
            r += 2;
        } else {
            out[p++] = in[r++];
        }
        if (++j == 8) {
            if (r >= inSize)
                return -1; // the trailing flag byte the encoder always writes is missing
            flags = in[r++];
            j = 0;
        }
    }
    return static_cast<long long>(r);
}

} // namespace qorutil
