#include "util/compress/lz77.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__GNUC__)
#define QOR_LZ77_INLINE __attribute__((always_inline)) inline
#else
#define QOR_LZ77_INLINE inline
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
    return (w[0] * 2654435761u ^ w[1] * 0x85EBCA77u) >> (32 - Bits);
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

// The ring slot goes by the link, not the position: a walk then saves a step per candidate.
inline void Lz77Coder::link(uint32_t *head, uint32_t *prev, uint32_t h, uint32_t linkValue)
{
    prev[linkValue % kRing] = head[h];
    head[h] = linkValue;
}

#if defined(__SSE2__)
// Sixteen bytes b. (From a word in a register: the compilers' own way for i686 stores the byte
// and loads it as a word, which stalls.)
inline __m128i splat(uint8_t b) { return _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(b * 0x01010101u)), 0); }

// The first position of the run of bytes `b` that ends with position q - 1 (q itself where
// in[q - 1] is not b), but not below `lowest`.
inline uint32_t runStart(const uint8_t *in, uint32_t q, uint32_t lowest, uint8_t b)
{
    const __m128i all = splat(b);
    while (q - lowest >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + q - 16));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, all))) & 0xFFFFu;
        if (other != 0)
            return q - 16 + (32 - static_cast<uint32_t>(__builtin_clz(other))); // behind the last other byte
        q -= 16;
    }
    while (q > lowest && in[q - 1] == b)
        --q;
    return q;
}
#endif

// Walks one chain nearest first from position c1 - 1 down to `lowest`. Only candidates sharing at
// least `minLen` bytes with `cur` count (the others merely share a hash), and of equally long
// ones the first, that is the nearest, stays; the walk ends at the first one of `cap` bytes.
// Result: the link where the walk stopped after `budget` candidates (`Budget`; otherwise the walk
// has no limit), or 0 once it is complete.
//
// `Fixed`: the fixed widths from position 2048 on with at least 16 bytes left in the block, so
// `cap` is 15 and one 16-byte comparison gives a candidate's whole length. `PassRuns` (only with
// `Fixed`): the walk passes over runs: where `cur` starts with z < cap bytes b (probe.runLen,
// probe.runByte) and a candidate q matches exactly z with a b at q + z, q lies in a run of b
// longer than z. Every
// position from the start of that run to q matches exactly z too (a b at z, where cur has none),
// so none of them can beat q, which came first. Where the chain's prefix is at most z + 1 bytes
// long, they all start with the same prefix as q and so are the chain's next links: the walk goes
// on before the run.
template <bool Fixed, bool PassRuns, bool Budget>
QOR_LZ77_INLINE uint32_t Lz77Coder::walk(const Probe &probe, const uint32_t *prev, uint32_t c1, uint32_t minLen,
                                         uint32_t cap, uint32_t budget, Match &best)
{
    const uint8_t *in = probe.in, *end = probe.end, *cur = probe.cur;
    const uint32_t lowest = probe.lowestLink, first = probe.first;
    if (best.len >= cap)
        return 0;
#if defined(__SSE2__)
    if (Fixed || end - cur >= 16) {
        // Every candidate compared on 16 bytes at once, the best kept without a branch: which
        // candidate wins is not predictable, and a wrong guess costs more than the comparison.
        // The first 16 bytes of each candidate lie inside the block, since the candidate is
        // before cur.
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur));
        // Few registers on i686: the loop keeps links only, the address of a link's bytes is one
        // addition away, and a match must be longer than `floor`, the length of the best so far.
        const uintptr_t bytesOfLink = reinterpret_cast<uintptr_t>(in) - first;
        const uint32_t start = best.len >= minLen ? best.len : minLen - 1;
        uint32_t floor = start, bestLink = best.pos + first;
        for (; c1 > lowest; c1 = prev[c1 % kRing]) {
            if (Budget && budget-- == 0)
                break;
            const uint8_t *cand = reinterpret_cast<const uint8_t *>(bytesOfLink + c1);
            const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cand));
            const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, there))) & 0xFFFFu;
            uint32_t len;
            if (Fixed) {
                len = static_cast<uint32_t>(__builtin_ctz(differ | 0x8000u)); // at most 15, the cap
            } else {
                len = differ != 0 ? static_cast<uint32_t>(__builtin_ctz(differ))
                                  : 16 + matchLength(cand + 16, cur + 16, cap > 16 ? cap - 16 : 0, end);
                len = len < cap ? len : cap;
            }
            const bool better = len > floor;
            floor = better ? len : floor;
            bestLink = better ? c1 : bestLink;
            if (len == cap) {
                c1 = 0;
                break;
            }
            if constexpr (Fixed && PassRuns) {
                // Whether the candidate has a b at its first difference, from the same bytes: the
                // test is a branch only where it passes.
                const unsigned bAt =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(there, splat(probe.runByte))));
                if (((len == probe.runLen) & (bAt >> len)) != 0)
                    c1 = runStart(in, c1 - first, probe.lowest, probe.runByte) + first; // its link leads before the run
            }
        }
        best.len = floor != start ? floor : best.len;
        best.pos = bestLink - first; // unchanged where nothing was better
        return c1 > lowest ? c1 : 0;
    }
#endif
    for (; c1 > lowest; c1 = prev[c1 % kRing]) {
        if (Budget && budget-- == 0)
            return c1;
        const uint8_t *cand = in + (c1 - first);
        // Only a candidate that also matches at best.len can be longer (best.len < cap <= n - p).
        if (cand[best.len] != cur[best.len])
            continue;
        const uint32_t len = matchLength(cand, cur, cap, end);
        if (len > best.len && len >= minLen) {
            best.len = len;
            best.pos = c1 - first;
            if (len == cap)
                return 0;
        }
    }
    return 0;
}

// The longest match at p of at most maxLen bytes, nearest of equally long ones, starting no
// further back than `lowest`; a length below 3 where there is none.
template <bool Fixed>
QOR_LZ77_INLINE Lz77Coder::Match Lz77Coder::find(Search &s, uint32_t p, uint32_t maxLen, uint32_t lowest)
{
    const uint8_t *in = s.in;
    Probe probe{in, in + s.n, in + p, lowest, s.first + lowest - 1, s.first, 0, in[p]};
    const uint8_t *cur = probe.cur, *end = probe.end;
    Match best{0, 0};
    // Every earlier position starts a whole 3-byte prefix and a fourth byte, since p + 3 <= n.
    // While the 8-byte chains are up to date (they were needed within the window), they are
    // linked in the same pass.
    // (Locals: the tables' stores could otherwise change any uint32_t the loop reads.)
    const uint32_t first = s.first, from = s.inserted;
    uint32_t *const head = head_, *const prev = prev_;
    if (s.insertedLong == from && maxLen >= kLongPrefix) {
        uint32_t *const headLong = headLong_, *const prevLong = prevLong_;
        for (uint32_t i = from; i < p; ++i) {
            link(head, prev, hash3<kHashBits>(prefix3(in + i, true)), first + i);
            link(headLong, prevLong, hash8<kHashBits>(in + i), first + i);
        }
        s.insertedLong = p;
    } else {
        for (uint32_t i = from; i < p; ++i)
            link(head, prev, hash3<kHashBits>(prefix3(in + i, true)), first + i);
    }
    s.inserted = p;
    const uint32_t h = hash3<kHashBits>(prefix3(cur, Fixed || end - cur >= 4));
    // The runs are passed over only in the long walks, on chains whose prefix fits in z + 1.
    const auto walkOn = [&](const uint32_t *prev, uint32_t c1, uint32_t minLen, uint32_t cap, uint32_t budget,
                            Match &m) {
        if (budget != UINT32_MAX) {
            if (probe.runLen + 1 >= minLen)
                return walk<Fixed, true, true>(probe, prev, c1, minLen, cap, budget, m);
            return walk<Fixed, false, true>(probe, prev, c1, minLen, cap, budget, m);
        }
        if (probe.runLen + 1 >= minLen)
            return walk<Fixed, true, false>(probe, prev, c1, minLen, cap, budget, m);
        return walk<Fixed, false, false>(probe, prev, c1, minLen, cap, budget, m);
    };
    uint32_t resume = walk<Fixed, false, true>(probe, prev_, head_[h], kMinMatch, maxLen, kShortWalk, best);
    if (resume == 0)
        return best;
#if defined(__SSE2__)
    if (Fixed) {
        // For the long walks: the run of cur's first byte, where it is shorter than the cap
        // (otherwise a walk stops at the first candidate that matches the cap anyway).
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(probe.cur));
        const unsigned other = ~static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(here, splat(probe.runByte))));
        const uint32_t run = static_cast<uint32_t>(__builtin_ctz(other | 0x8000u));
        probe.runLen = run < 15 ? run : 0;
    }
#endif
    // A long chain of 3-byte matches. If any candidate shares 8 bytes, the longest match is
    // among those, and the chains over 8-byte prefixes hold all of them (and some that merely
    // share the hash); the walk so far does not matter then.
    if (maxLen >= kLongPrefix) {
        if (s.insertedLong < lowest)
            s.insertedLong = lowest;
        uint32_t *const headLong = headLong_, *const prevLong = prevLong_;
        for (uint32_t i = s.insertedLong; i < p; ++i)
            link(headLong, prevLong, hash8<kHashBits>(in + i), first + i);
        s.insertedLong = p;
        Match longest{0, 0};
        walkOn(prevLong_, headLong_[hash8<kHashBits>(cur)], kLongPrefix, maxLen, UINT32_MAX, longest);
        if (longest.len >= kLongPrefix)
            return longest;
    }
    // Otherwise no match is longer than 7. If any candidate shares 4 bytes, the longest is on
    // the 4-byte chains, up to the first of 7 (or of the rest of the block); if none does, the
    // nearest match of 3 is the answer.
    uint32_t cap = maxLen < kLongPrefix - 1 ? maxLen : kLongPrefix - 1;
    if (s.useMid && maxLen >= kMidPrefix && best.len < cap) {
        if (s.insertedMid < lowest)
            s.insertedMid = lowest;
        uint32_t *const headMid = headMid_, *const prevMid = prevMid_;
        for (uint32_t i = s.insertedMid; i < p; ++i)
            link(headMid, prevMid, hash4<kMidHashBits>(in + i), first + i);
        s.insertedMid = p;
        Match mid = best;
        walkOn(prevMid_, headMid_[hash4<kMidHashBits>(cur)], kMidPrefix, cap, UINT32_MAX, mid);
        if (mid.len >= kMidPrefix)
            return mid;
        cap = kMidPrefix - 1;
    }
    // The rest of the 3-byte chain, up to the first match of `cap`.
    uint32_t walked = 0;
    for (; resume != 0 && walked < kMaxWalkCount; walked += kLongWalk)
        resume = walkOn(prev_, resume, kMinMatch, cap, kLongWalk, best);
    if (resume != 0)
        walkOn(prev_, resume, kMinMatch, cap, UINT32_MAX, best);
    if (!s.useMid && walked > kLongWalk) {
        // A candidate walked costs about what linking a position does.
        s.walkCredit += int64_t{walked} - int64_t{p - s.creditedUpTo};
        if (s.walkCredit < 0)
            s.walkCredit = 0;
        s.creditedUpTo = p;
        s.useMid = s.walkCredit > 1024;
    }
    return best;
}

namespace {

// The coded stream as it is written: the output count, the current flag byte and its item index.
struct StreamOut {
    uint8_t *out;
    size_t count;
    size_t flagAt;
    unsigned j;

    void literal(uint8_t byte) { out[count++] = byte; }
    void reference(uint32_t token)
    {
        out[count] = static_cast<uint8_t>(token);
        out[count + 1] = static_cast<uint8_t>(token >> 8);
        out[flagAt] = static_cast<uint8_t>(out[flagAt] | (1u << j));
        count += 2;
    }
    // After each item: a new flag byte behind every eighth.
    void itemDone()
    {
        if (++j == 8) {
            flagAt = count;
            out[count++] = 0;
            j = 0;
        }
    }
};

} // namespace

Lz77Coder::Lz77Coder() { clearChains(); }

void Lz77Coder::clearChains()
{
    std::memset(head_, 0, sizeof head_);
    std::memset(headLong_, 0, sizeof headLong_);
    std::memset(headMid_, 0, sizeof headMid_);
    linkBase_ = 0;
}

uint32_t Lz77Coder::encode(const uint8_t *in, uint32_t n, uint8_t *out, size_t outCapacity)
{
    if (outCapacity < encodeBound(n))
        return 0;
    store32(out, n);
    out[4] = 0;
    StreamOut o{out, 5, 4, 0};
    // This block's links follow those of the blocks before, which all lie below its window.
    if (n > UINT32_MAX - 1 - linkBase_)
        clearChains();
    Search s{in, n, linkBase_ + 1, 0, 0, 0, false, 0, 0};
    linkBase_ += n;

    // Positions below 2048, where the widths change, and the last 15 bytes of the block, where a
    // match may be cut by its end: every item as the format describes it.
    unsigned k = 0, l = 16;
    uint32_t p = 0;
    const auto generalItem = [&] {
        adjustWidths(p, k, l);
        const uint32_t longest = (1u << l) - 1;
        const uint32_t maxLen = n - p < longest ? n - p : longest;
        Match m{0, 0};
        if (maxLen >= kMinMatch) {
            const uint32_t reach = (1u << k) - 1; // at most kWindow, since k <= 12
            m = find<false>(s, p, maxLen, p > reach ? p - reach : 0);
        }
        if (m.len >= kMinMatch) {
            o.reference(((p - m.pos - 1) << l) + m.len);
            p += m.len;
        } else {
            o.literal(in[p]);
            ++p;
        }
        o.itemDone();
    };
    const uint32_t fixedFrom = 2048;
    while (p < n && p < fixedFrom) {
        generalItem();
        if (o.count >= n)
            return 0;
    }
    // From 2048 on the distance field is 12 bits and the length field 4: every reference is at
    // most 15 bytes and reaches at most kWindow back. With 16 bytes left, one comparison measures
    // a candidate.
    if (p < n) {
        adjustWidths(p, k, l);
        const uint32_t fixedTo = n >= 16 ? n - 15 : 0;
        while (p < fixedTo) {
            const Match m = find<true>(s, p, 15, p > kWindow ? p - kWindow : 0);
            // Literal or reference without a branch: which one comes is not predictable. Both
            // are written; the count keeps one byte of the literal or two of the token.
            const bool isRef = m.len >= kMinMatch;
            const uint32_t token = ((p - m.pos - 1) << 4) + m.len;
            o.out[o.count] = isRef ? static_cast<uint8_t>(token) : in[p];
            o.out[o.count + 1] = static_cast<uint8_t>(token >> 8);
            o.out[o.flagAt] = static_cast<uint8_t>(o.out[o.flagAt] | (unsigned{isRef} << o.j));
            o.count += 1 + size_t{isRef};
            p += isRef ? m.len : 1;
            o.itemDone();
            if (o.count >= n)
                return 0;
        }
    }
    while (p < n) {
        generalItem();
        if (o.count >= n)
            return 0;
    }
    return static_cast<uint32_t>(o.count);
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
