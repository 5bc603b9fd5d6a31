#include "util/compress/lz77.h"

#include <cstring>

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

template <unsigned Bits> inline uint32_t hash3(const uint8_t *p)
{
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    return (v * 2654435761u) >> (32 - Bits);
}

template <unsigned Bits> inline uint32_t hash8(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - Bits));
}

// Number of equal bytes at a and b, at most `limit`; both ranges lie inside the block.
inline uint32_t matchLength(const uint8_t *a, const uint8_t *b, uint32_t limit)
{
    uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + static_cast<uint32_t>(__builtin_ctzll(x ^ y) >> 3);
        i += 8;
    }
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
inline uint32_t Lz77Coder::walk(const uint8_t *in, const uint32_t *prev, uint32_t c1, uint32_t lowest,
                                const uint8_t *cur, uint32_t minLen, uint32_t cap, uint32_t budget,
                                uint32_t &bestLen, uint32_t &bestPos)
{
    if (bestLen >= cap)
        return 0;
    for (; c1 > lowest; c1 = prev[(c1 - 1) % kRing]) {
        if (budget-- == 0)
            return c1;
        const uint8_t *cand = in + (c1 - 1);
        // Only a candidate that also matches at bestLen can be longer (bestLen < cap <= n - p).
        if (cand[bestLen] != cur[bestLen])
            continue;
        const uint32_t len = matchLength(cand, cur, cap);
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
    uint32_t inserted = 0, insertedLong = 0; // positions below these are in the chains
    std::memset(head_, 0, sizeof head_);
    std::memset(headLong_, 0, sizeof headLong_);

    while (p < n) {
        adjustWidths(p, k, l);
        const uint32_t longest = (1u << l) - 1;
        const uint32_t maxLen = n - p < longest ? n - p : longest;
        uint32_t bestLen = 0, bestPos = 0;
        if (maxLen >= kMinMatch) {
            const uint32_t reach = (1u << k) - 1; // at most kWindow, since k <= 12
            const uint32_t lowest = p > reach ? p - reach : 0;
            const uint8_t *cur = in + p;
            // Every earlier position starts a whole 3-byte prefix, since p + 3 <= n.
            for (; inserted < p; ++inserted)
                link(head_, prev_, hash3<kHashBits>(in + inserted), inserted);
            uint32_t resume = walk(in, prev_, head_[hash3<kHashBits>(cur)], lowest, cur, kMinMatch, maxLen,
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
                    walk(in, prevLong_, headLong_[hash8<kHashBits>(cur)], lowest, cur, kLongPrefix, maxLen, UINT32_MAX,
                         longLen, longPos);
                    if (longLen >= kLongPrefix) {
                        bestLen = longLen;
                        bestPos = longPos;
                        resume = 0;
                    }
                }
                // Otherwise no match is longer than 7: the rest of the 3-byte chain, up to the
                // first match of 7 (or of the rest of the block).
                const uint32_t cap = maxLen < kLongPrefix - 1 ? maxLen : kLongPrefix - 1;
                if (resume != 0)
                    walk(in, prev_, resume, lowest, cur, kMinMatch, cap, UINT32_MAX, bestLen, bestPos);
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
