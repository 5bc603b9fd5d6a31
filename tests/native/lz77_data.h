// Deterministic test data for the LZ77 coder and the container: the kinds of input whose match
// structure differs (text, binary records, runs, periodic patterns, small alphabets, noise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qortest::lz77data {

using Bytes = std::vector<uint8_t>;

// Uses nothing but unsigned 64-bit arithmetic, so a seed gives the same bytes on every platform,
// which the standard library's distributions do not promise. Changing a draw or the order of draws
// changes all data generated after it.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next()
    {
        // The state only advances by a constant, wrapping modulo 2^64; the shifts and
        // multiplications scramble a copy of it.
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Yields 0 to n - 1. n must not be 0, as the remainder would divide by zero.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t s_;
};

// Draws from `alphabet` consecutive byte values starting at `first`: (2, 'a') gives only 'a' and
// 'b'. Sums above 255 wrap to a byte.
inline Bytes random(size_t n, uint64_t seed, uint32_t alphabet = 256, uint8_t first = 0)
{
    Rng rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(first + rng.below(alphabet));
    return out;
}

// Sentences of common words: many short and medium matches at all distances.
inline Bytes text(size_t n, uint64_t seed)
{
    // Every word must start with a lower-case letter, because the capital at the start of a
    // sentence is computed from it.
    static const char *const words[] = {
        "the",      "of",     "and",       "to",       "in",      "a",       "is",      "that",
        "for",      "it",     "as",        "was",      "with",    "be",      "by",      "on",
        "not",      "he",     "this",      "are",      "or",      "his",     "from",    "at",
        "which",    "but",    "have",      "an",       "had",     "they",    "you",     "were",
        "connection", "transfer", "receive", "directory", "instruction", "container", "block",
        "position", "window", "reference", "literal",  "length",  "distance", "pattern", "host",
        "library",  "service", "message",  "notification", "serial", "port",   "server",  "file"};
    Rng rng(seed);
    std::string s;
    size_t sentence = 0;
    while (s.size() < n) {
        const char *w = words[rng.below(sizeof words / sizeof words[0])];
        if (sentence == 0) {
            s += static_cast<char>(w[0] - 'a' + 'A');
            s += w + 1;
        } else {
            s += w;
        }
        // The bound is drawn anew after each word and lies between 4 and 15, so a sentence has at
        // least 5 and at most 16 words.
        if (++sentence > 4 + rng.below(12)) {
            s += rng.below(5) == 0 ? ".\r\n" : ". ";
            sentence = 0;
        } else {
            s += rng.below(9) == 0 ? ", " : " ";
        }
    }
    // The loop overshoots by up to a word and its separator; the cut gives exactly n bytes,
    // possibly in the middle of a word.
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Fixed-size records with counters, small integers, flags and names, as binary files hold them.
inline Bytes binary(size_t n, uint64_t seed)
{
    Rng rng(seed);
    Bytes out;
    uint32_t counter = 1000;
    // A record is 20 bytes: counter 4, value 4, flag 1, zero 1, name 4 and tail 6. The constant
    // size makes similar fields recur at multiples of 20.
    while (out.size() < n) {
        counter += 1 + rng.below(3);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(counter >> (8 * i)));
        // Three values in four are below 100, which leaves their upper three bytes zero.
        const uint32_t value = rng.below(4) == 0 ? rng.below(1u << 31) : rng.below(100);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        out.push_back(static_cast<uint8_t>(rng.below(4)));
        out.push_back(0);
        // All names have four characters and are written without a terminator; another length
        // would break the fixed record size.
        static const char *const names[] = {"COM5", "LPT1", "sock", "pipe", "file"};
        for (const char *c = names[rng.below(5)]; *c; ++c)
            out.push_back(static_cast<uint8_t>(*c));
        for (int i = 0; i < 6; ++i)
            out.push_back(rng.below(8) == 0 ? static_cast<uint8_t>(rng.below(256)) : 0);
    }
    out.resize(n);
    return out;
}

// Runs of random bytes with random lengths, short and long.
inline Bytes runs(size_t n, uint64_t seed)
{
    Rng rng(seed);
    Bytes out;
    while (out.size() < n) {
        const uint8_t b = static_cast<uint8_t>(rng.below(256));
        // A third of the runs have 1 to 3 bytes; the others split evenly between up to 40 and up
        // to 3000. No length is 0, so the loop always advances.
        const uint32_t len = rng.below(3) == 0 ? 1 + rng.below(3) : 1 + rng.below(rng.below(2) ? 40 : 3000);
        out.insert(out.end(), len, b);
    }
    out.resize(n);
    return out;
}

// Runs of a few byte values, each 1 to `longest` long, now and then a few random bytes between
// them: runs of one byte in many lengths close by, ending in different bytes (the padding of
// programs is of this kind).
inline Bytes shortRuns(size_t n, uint64_t seed, uint32_t alphabet, uint32_t longest)
{
    Rng rng(seed);
    Bytes out;
    while (out.size() < n) {
        if (rng.below(4) == 0) {
            for (uint32_t i = 1 + rng.below(4); i > 0; --i)
                out.push_back(static_cast<uint8_t>(rng.below(256)));
        } else {
            out.insert(out.end(), 1 + rng.below(longest), static_cast<uint8_t>(rng.below(alphabet)));
        }
    }
    out.resize(n);
    return out;
}

// A random pattern of `period` bytes repeated.
inline Bytes periodic(size_t n, size_t period, uint64_t seed)
{
    // The period must not be 0 when n is above 0, because the index is taken modulo it.
    const Bytes unit = random(period, seed);
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = unit[i % period];
    return out;
}

inline Bytes repeated(size_t n, uint8_t b) { return Bytes(n, b); }

// "0123456789" over and over.
inline Bytes digits(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>('0' + i % 10);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace qortest::lz77data
