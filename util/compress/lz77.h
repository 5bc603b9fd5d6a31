// Lz77Coder: one block of bytes in memory to a self-describing LZ77 stream and back.
//
// Stream of a block of N bytes (little-endian): N as 32 bits, then groups of up to eight items,
// each group preceded by a flag byte (bit j set = item j is a back-reference). A literal is the
// byte itself; a back-reference is a 16-bit token ((distance - 1) << L) + length, where the split
// between the k distance bits and the L = 16 - k length bits widens with the position P in the
// block (k is the smallest width with 2^k > P, at most 12). References are at least 3 bytes long
// and reach back at most 4095 bytes; they may overlap the bytes they produce.
//
// The encoder always finds, at every item, the longest match in the window and of equally long
// ones the nearest, and gives up (result 0) as soon as its output is no longer smaller than the
// block. Its match finder keeps hash chains over 3-byte, 8-byte and (in blocks where the 3-byte
// chains get long, such as the zero runs of programs) 4-byte prefixes, walked nearest first
// without a chain limit, so its output is exactly that of a plain backward scan of the window at
// a small part of its cost. From position 2048 on (references of at most 15 bytes, 4095 back)
// one 16-byte comparison measures a candidate, and a walk passes over the inside of runs of one
// byte that cannot beat the run's last candidate (see walk in lz77.cpp).
//
// Limits: blocks of up to 2^31 - 1 bytes (the container gives at most 65536); the chain tables
// (about 200 KiB) are scratch of the instance, cleared when it is made and every 2^32 coded
// bytes; one instance codes one block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorutil {

class Lz77Coder {
public:
    // Farthest distance a reference reaches; the 12-bit field could say 4096, the format never does.
    static constexpr uint32_t kWindow = 4095;
    static constexpr uint32_t kMinMatch = 3;
    static constexpr uint32_t kHeaderSize = 4;

    // Room `encode` needs for a block of n bytes. The encoder checks its progress only after each
    // item, so an item and the flag byte behind it may take it two bytes past n before it gives
    // up; a block of up to four bytes still takes its header, a flag byte and a literal.
    static constexpr size_t encodeBound(uint32_t n) { return n + size_t{2} > 6 ? n + size_t{2} : 6; }

    Lz77Coder();

    // Codes the n bytes at `in` into `out`. Result: the length of the stream, header and flag
    // bytes included, or 0 when coding does not pay (nothing useful is left in `out`) or when
    // `outCapacity` is below encodeBound(n) (then nothing is written at all).
    uint32_t encode(const uint8_t *in, uint32_t n, uint8_t *out, size_t outCapacity);

    // Reads N from the first four bytes of a stream; false when fewer than four are there.
    static bool peekLength(const uint8_t *in, size_t inSize, uint32_t &n);

    // Decodes the stream of `inSize` bytes at `in` into `out`, which holds `outCapacity` bytes.
    // Result: the number of coded bytes consumed (header and a trailing flag byte included), with
    // N in `decodedLength`; or -1 for a stream that is damaged: N larger than `outCapacity`, the
    // stream ending before N bytes are produced (a cut header, item, token or trailing flag byte),
    // a reference to before the start of the block or one that runs past N. Whatever the bytes,
    // nothing is read outside `in` and nothing written outside the first N bytes of `out`.
    static long long decode(uint8_t *out, size_t outCapacity, const uint8_t *in, size_t inSize,
                            uint32_t &decodedLength);

private:
    static constexpr unsigned kHashBits = 14;
    static constexpr uint32_t kRing = 4096; // > kWindow: a chain link is read only inside the window
    static constexpr uint32_t kLongPrefix = 8;
    static constexpr uint32_t kMidPrefix = 4;
    static constexpr unsigned kMidHashBits = 12;
    // Candidates of the 3-byte chain walked before the 8-byte chains are consulted. Text rarely
    // needs more; data of few distinct bytes has most of the window on one 3-byte chain.
    static constexpr uint32_t kShortWalk = 4;
    // The rest of a 3-byte chain is walked in steps of this many candidates and counted up to
    // kMaxWalkCount; it is long when it takes more than one step.
    static constexpr uint32_t kLongWalk = 16;
    static constexpr uint32_t kMaxWalkCount = 256;

    struct Match {
        uint32_t len;
        uint32_t pos;
    };
    // The progress of one `encode` call's match finder: the block, the positions below which each
    // set of chains is linked, and whether (and why) the 4-byte chains are used.
    struct Search {
        const uint8_t *in;
        uint32_t n;
        uint32_t first; // the link of position 0
        uint32_t inserted, insertedLong, insertedMid;
        bool useMid;
        int64_t walkCredit;
        uint32_t creditedUpTo;
    };

    // What one search compares: the block, the position searched from, the window's first
    // position (and the link below it's), the link of position 0 and the run that cur starts
    // with (runLen 0: none worth passing over).
    struct Probe {
        const uint8_t *in, *end, *cur;
        uint32_t lowest, lowestLink, first;
        uint32_t runLen;
        uint8_t runByte;
    };

    static void link(uint32_t *head, uint32_t *prev, uint32_t h, uint32_t linkValue);
    void clearChains();
    template <bool Fixed, bool PassRuns, bool Budget>
    static uint32_t walk(const Probe &probe, const uint32_t *prev, uint32_t c1, uint32_t minLen, uint32_t cap,
                         uint32_t budget, Match &best);
    template <bool Fixed> Match find(Search &s, uint32_t p, uint32_t maxLen, uint32_t lowest);

    // Three sets of hash chains, over 3-byte, 8-byte and 4-byte prefixes: links (0 = none), the
    // latest link of each hash and for every link of the window the one before it with the same
    // hash. A link is a position plus the link of the block's position 0, which lies above every
    // link of the blocks coded before: their links are older than any window, so the tables
    // need no clearing between blocks. The 3-byte chains are kept up to date; the others are
    // linked only when a search needs them, and only over the window. Scratch of `encode`.
    uint32_t head_[1u << kHashBits];
    uint32_t prev_[kRing];
    uint32_t headLong_[1u << kHashBits];
    uint32_t prevLong_[kRing];
    uint32_t headMid_[1u << kMidHashBits];
    uint32_t prevMid_[kRing];
    uint32_t linkBase_; // the last link given out
};

} // namespace qorutil
