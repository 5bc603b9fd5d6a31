// The reference LZ77 encoder: the plain backward scan over the window, byte by byte, exactly as
// the stream format describes the search. Slow on purpose; the product's encoder must produce the
// same bytes on every input, and the tests, fuzzers and benchmarks hold it against this one.
// Beside it the reference decoder: one item at a time, with the product's rejections of damaged
// streams, for the product's decoder and its fast path to be held against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorutil::reference {

// The coded stream of `n` bytes, or an empty vector where the encoder gives up (result 0).
inline std::vector<uint8_t> lz77Encode(const uint8_t *in, uint32_t n)
{
    std::vector<uint8_t> out;
    out.reserve(size_t{n} + 8);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.push_back(0);
    size_t flagAt = 4;
    unsigned j = 0, k = 0, l = 16;
    uint32_t p = 0;
    while (p < n) {
        while (l > 4 && p >= (1u << k)) {
            ++k;
            --l;
        }
        const uint32_t longest = (1u << l) - 1;
        const uint32_t farthest = (1u << k) - 1;
        uint32_t best = 0, bestAt = 0;
        for (uint32_t d = 1; d <= p && d <= farthest; ++d) {
            const uint32_t c = p - d;
            uint32_t count = 0;
            while (p + count < n && in[c + count] == in[p + count])
                ++count;
            if (count > best) {
                best = count;
                bestAt = c;
            }
            if (count >= longest)
                break;
        }
        if (best > longest)
            best = longest;
        if (best >= 3) {
            const uint32_t token = ((p - bestAt - 1) << l) + best;
            out.push_back(static_cast<uint8_t>(token));
            out.push_back(static_cast<uint8_t>(token >> 8));
            out[flagAt] = static_cast<uint8_t>(out[flagAt] | (1u << j));
            p += best;
        } else {
            out.push_back(in[p]);
            ++p;
        }
        if (++j == 8) {
            flagAt = out.size();
            out.push_back(0);
            j = 0;
        }
        if (out.size() >= n)
            return {};
    }
    return out;
}

inline std::vector<uint8_t> lz77Encode(const std::vector<uint8_t> &in)
{
    return lz77Encode(in.data(), static_cast<uint32_t>(in.size()));
}

// Decodes `size` coded bytes into `out` (resized to N). Result: the bytes consumed, or -1 where
// the product's decoder rejects the stream: N above `capacity`, the stream ending before N bytes
// (a cut header, item, token or trailing flag byte), a reference before the block or past N.
inline long long lz77Decode(const uint8_t *in, size_t size, size_t capacity, std::vector<uint8_t> &out)
{
    if (size < 5)
        return -1;
    const uint32_t n = in[0] | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
    if (n > capacity)
        return -1;
    out.assign(n, 0);
    unsigned flags = in[4], j = 0, k = 0, l = 16;
    size_t r = 5;
    uint32_t p = 0;
    while (p < n) {
        if (r >= size)
            return -1;
        while (l > 4 && p >= (1u << k)) {
            ++k;
            --l;
        }
        if (flags & (1u << j)) {
            if (size - r < 2)
                return -1;
            const uint32_t t = in[r] | uint32_t{in[r + 1]} << 8;
            const uint32_t len = t & ((1u << l) - 1), dist = (t >> l) + 1;
            if (dist > p || len > n - p)
                return -1;
            for (uint32_t i = 0; i < len; ++i, ++p)
                out[p] = out[p - dist];
            r += 2;
        } else {
            out[p++] = in[r++];
        }
        if (++j == 8) {
            if (r >= size)
                return -1;
            flags = in[r++];
            j = 0;
        }
    }
    return static_cast<long long>(r);
}

} // namespace qorutil::reference
