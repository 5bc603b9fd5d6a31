// Blowfish (64-bit blocks, 16 rounds, keys of 1 to 56 bytes) in CBC mode over big-endian blocks,
// without padding. Pure logic, no Win32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorutil {

constexpr size_t kBlowfishBlock = 8;
constexpr size_t kBlowfishMaxKey = 56;

extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];

struct Block64 {
    uint32_t left;
    uint32_t right;

    void set(uint32_t l, uint32_t r)
    {
        left = l;
        right = r;
    }
    void copyFrom(const Block64 &other) { *this = other; }
    void xorWith(const Block64 &other)
    {
        left ^= other.left;
        right ^= other.right;
    }
    // Bytes 0 to 3 are the left half, byte 0 most significant; 4 to 7 the right half.
    void load(const unsigned char *bytes);
    void store(unsigned char *bytes) const;
};

struct Blowfish {
    Block64 iv;
    Block64 chainStart; // each buffer operation starts its chain from here
    uint32_t P[18];
    uint32_t S[4][256];

    // Loads the initial tables and runs the key schedule over `keyLength` bytes (1 to 56; more
    // are cut to 56). Returns false, leaving the state unusable, for an empty key: the schedule
    // is not defined for it.
    bool setup(const Block64 &initVector, const unsigned char *key, size_t keyLength);

    void encipher(Block64 &block) const;
    void decipher(Block64 &block) const;

    // CBC over `n` bytes from `in` to `out` (which may be the same buffer). `n` must be a
    // multiple of 8; otherwise nothing is done and false is returned. 0 bytes is a valid, empty
    // run.
    bool encipherCBC(const unsigned char *in, unsigned char *out, size_t n) const;
    bool decipherCBC(const unsigned char *in, unsigned char *out, size_t n) const;

    // The same over whole blocks of a longer run, continuing from `chain`, which holds the last
    // cipher block afterwards: a run cut into parts gives the bytes of the whole. Bytes beyond
    // the last whole block are left alone.
    void encipherChain(const unsigned char *in, unsigned char *out, size_t n, Block64 &chain) const;
    void decipherChain(const unsigned char *in, unsigned char *out, size_t n, Block64 &chain) const;

    // Clears the key-dependent state.
    void wipe();
};

} // namespace qorutil
