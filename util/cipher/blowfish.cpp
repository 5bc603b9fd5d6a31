/*
 * Blowfish over 64-bit blocks: the key schedule, single-block calls and CBC runs of any number of
 * whole blocks. setup() fills P and S from the key and must succeed before any other cipher call,
 * since every round reads those tables. encipherCBC and decipherCBC check the length and start
 * from a copy of chainStart, then pass the work to encipherChain and decipherChain, which carry
 * the chain in and out through a parameter. The cipher calls are const and leave the object as
 * setup() left it. Enciphering must go block by block, while deciphering runs up to eight blocks
 * side by side.
 */
#include "util/cipher/blowfish.h"

#include <cstring>

#include "util/digest/wipe.h"

namespace qorutil {

// Gives the same byte order as loadBig below, so a block loaded here and passed to encipher()
// matches what the CBC runs compute. Bytes 01 02 03 04 05 06 07 08 become left 0x01020304 and
// right 0x05060708.
void Block64::load(const unsigned char *b)
{
    // The cast comes before the shift because an unsigned char promotes to a signed int, where a
    // byte of 0x80 or more shifted by 24 would reach the sign bit.
    left = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    right = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
}

// The exact inverse of load(): exactly 8 bytes are written, and each cast keeps only the low 8
// bits of the shifted half.
void Block64::store(unsigned char *b) const
{
    b[0] = static_cast<unsigned char>(left >> 24);
    b[1] = static_cast<unsigned char>(left >> 16);
    b[2] = static_cast<unsigned char>(left >> 8);
    b[3] = static_cast<unsigned char>(left);
    b[4] = static_cast<unsigned char>(right >> 24);
    b[5] = static_cast<unsigned char>(right >> 16);
    b[6] = static_cast<unsigned char>(right >> 8);
    b[7] = static_cast<unsigned char>(right);
}

namespace {

// The round function: the four bytes of x, highest first, each pick a word from their own table.
// For x = 0x01020304 these are S[0][1], S[1][2], S[2][3] and S[3][4]. The additions wrap modulo
// 2^32 and the XOR sits between them, so the operations cannot be regrouped without changing the
// cipher.
inline uint32_t feistel(const uint32_t (&S)[4][256], uint32_t x)
{
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
}

// Big-endian words of the data: one load and a byte swap where the processor is little-endian.
inline uint32_t loadBig(const unsigned char *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    // memcpy because `p` may have any alignment; the CBC buffers are plain byte pointers.
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
#else
    // Taken as well when the compiler does not define __BYTE_ORDER__. It gives the same value on
    // any machine, only byte by byte.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
#endif
}

inline void storeBig(unsigned char *p, uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // `v` is the function's own copy, so the swap does not disturb the caller's variable, which
    // encipherChain goes on using as its chain.
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
#else
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
#endif
}

} // namespace

// The rounds written out: a loop over them keeps the compiler from scheduling the S-box
// reads of one round against the key additions of the next.
#define QOR_BF_ROUND(a, b, n) ((a) ^= P[n], (b) ^= feistel(S, (a)))
// Two, four and eight blocks side by side, for deciphering: the S-box reads of one fill the waits
// of the others. (Four halves and more do not fit the registers of i686; the spills cost less
// than the waits they fill, up to eight blocks.)
#define QOR_BF_ROUND2(a, b, c, d, n) ((a) ^= P[n], (c) ^= P[n], (b) ^= feistel(S, (a)), (d) ^= feistel(S, (c)))
// The round macros take P and S by name from the enclosing scope, so they work only inside
// Blowfish's methods. They also evaluate their arguments more than once, so pass plain variables.
// All the `a` halves take the key word first, then each updates its own partner; no block reads
// another's halves.
#define QOR_BF_ROUND4(a, b, c, d, e, f, g, h, n)                                                                  \
    ((a) ^= P[n], (c) ^= P[n], (e) ^= P[n], (g) ^= P[n], (b) ^= feistel(S, (a)), (d) ^= feistel(S, (c)),              \
     (f) ^= feistel(S, (e)), (h) ^= feistel(S, (g)))

// The 16 rounds and the final key words over the two halves; the block is (r, l) afterwards.
#define QOR_BF_ENCIPHER(l, r)                                                                            \
    do {                                                                                                 \
        QOR_BF_ROUND(l, r, 0);                                                                           \
        QOR_BF_ROUND(r, l, 1);                                                                           \
        QOR_BF_ROUND(l, r, 2);                                                                           \
        QOR_BF_ROUND(r, l, 3);                                                                           \
        QOR_BF_ROUND(l, r, 4);                                                                           \
        QOR_BF_ROUND(r, l, 5);                                                                           \
        QOR_BF_ROUND(l, r, 6);                                                                           \
        QOR_BF_ROUND(r, l, 7);                                                                           \
        QOR_BF_ROUND(l, r, 8);                                                                           \
        QOR_BF_ROUND(r, l, 9);                                                                           \
        QOR_BF_ROUND(l, r, 10);                                                                          \
        QOR_BF_ROUND(r, l, 11);                                                                          \
        QOR_BF_ROUND(l, r, 12);                                                                          \
        QOR_BF_ROUND(r, l, 13);                                                                          \
        QOR_BF_ROUND(l, r, 14);                                                                          \
        QOR_BF_ROUND(r, l, 15);                                                                          \
        r ^= P[17];                                                                                      \
        l ^= P[16];                                                                                      \
    } while (0)
// The same rounds with the key words in reverse, 17 down to 2, then P[0] and P[1]. The round
// function needs no inverse: XORing the same feistel value a second time removes it. As in
// enciphering, the result is (r, l).
#define QOR_BF_DECIPHER(l, r)                                                                            \
    do {                                                                                                 \
        QOR_BF_ROUND(l, r, 17);                                                                          \
        QOR_BF_ROUND(r, l, 16);                                                                          \
        QOR_BF_ROUND(l, r, 15);                                                                          \
        QOR_BF_ROUND(r, l, 14);                                                                          \
        QOR_BF_ROUND(l, r, 13);                                                                          \
        QOR_BF_ROUND(r, l, 12);                                                                          \
        QOR_BF_ROUND(l, r, 11);                                                                          \
        QOR_BF_ROUND(r, l, 10);                                                                          \
        QOR_BF_ROUND(l, r, 9);                                                                           \
        QOR_BF_ROUND(r, l, 8);                                                                           \
        QOR_BF_ROUND(l, r, 7);                                                                           \
        QOR_BF_ROUND(r, l, 6);                                                                           \
        QOR_BF_ROUND(l, r, 5);                                                                           \
        QOR_BF_ROUND(r, l, 4);                                                                           \
        QOR_BF_ROUND(l, r, 3);                                                                           \
        QOR_BF_ROUND(r, l, 2);                                                                           \
        r ^= P[0];                                                                                       \
        l ^= P[1];                                                                                       \
    } while (0)
// Each pass does two rounds with the halves exchanged in the second, so nothing has to be swapped.
// n_ runs 17, 15, ... 3 and uses the words n_ and n_ - 1: eight passes, 16 rounds, ending with
// P[2]. P[0] and P[1] are applied after the loop, so each result is complete as (r, l).
#define QOR_BF_DECIPHER4(l, r, l2, r2, l3, r3, l4, r4)                                                   \
    do {                                                                                                 \
        for (int n_ = 17; n_ > 1; n_ -= 2) {                                                             \
            QOR_BF_ROUND4(l, r, l2, r2, l3, r3, l4, r4, n_);                                             \
            QOR_BF_ROUND4(r, l, r2, l2, r3, l3, r4, l4, n_ - 1);                                         \
        }                                                                                                \
        r ^= P[0];                                                                                       \
        l ^= P[1];                                                                                       \
        r2 ^= P[0];                                                                                      \
        l2 ^= P[1];                                                                                      \
        r3 ^= P[0];                                                                                      \
        l3 ^= P[1];                                                                                      \
        r4 ^= P[0];                                                                                      \
        l4 ^= P[1];                                                                                      \
    } while (0)
// The two-block form, with the same key order and the same (r, l) result for each pair.
#define QOR_BF_DECIPHER2(l, r, l2, r2)                                                                   \
    do {                                                                                                 \
        for (int n_ = 17; n_ > 1; n_ -= 2) {                                                             \
            QOR_BF_ROUND2(l, r, l2, r2, n_);                                                             \
            QOR_BF_ROUND2(r, l, r2, l2, n_ - 1);                                                         \
        }                                                                                                \
        r ^= P[0];                                                                                       \
        l ^= P[1];                                                                                       \
        r2 ^= P[0];                                                                                      \
        l2 ^= P[1];                                                                                      \
    } while (0)

// Works in place on one block, without chaining. The halves are stored crosswise because the macro
// never swaps them: the left output is the half that took P[17] last.
void Blowfish::encipher(Block64 &block) const
{
    uint32_t l = block.left, r = block.right;
    QOR_BF_ENCIPHER(l, r);
    block.left = r;
    block.right = l;
}

// Undoes encipher() with the same tables: its first round XORs P[17] into the left half, which
// removes the last key word that encipher() put there.
void Blowfish::decipher(Block64 &block) const
{
    uint32_t l = block.left, r = block.right;
    QOR_BF_DECIPHER(l, r);
    block.left = r;
    block.right = l;
}

// Derives P and S by running the cipher on its own tables, so a change to encipher() changes every
// key's tables as well. The steps must keep their order: initial tables, key mixed into P, then P
// replaced, then S. None of the cipher methods tests whether setup succeeded, so a caller has to
// heed a false result.
bool Blowfish::setup(const Block64 &initVector, const unsigned char *key, size_t keyLength)
{
    iv.copyFrom(initVector);
    // Later calls copy this start value and never advance it, so enciphering the same data twice
    // with encipherCBC gives the same bytes.
    chainStart.copyFrom(initVector);
    // Loaded afresh on each call because the schedule overwrites both tables; a second setup()
    // therefore does not depend on the key before it.
    std::memcpy(P, kBlowfishInitP, sizeof P);
    std::memcpy(S, kBlowfishInitS, sizeof S);
    if (keyLength == 0 || key == nullptr)
        return false;
    // The cut has to come before the mixing loop, which wraps at keyLength: bytes past 56 have no
    // influence at all.
    if (keyLength > kBlowfishMaxKey)
        keyLength = kBlowfishMaxKey;

    // `j` runs on across the words, so the key repeats cyclically over the 72 bytes of P. With a
    // 3-byte key k0 k1 k2, P[0] takes k0 k1 k2 k0 and P[1] takes k1 k2 k0 k1. Even a 56-byte key
    // starts over, at P[14].
    size_t j = 0;
    for (int i = 0; i < 18; ++i) {
        uint32_t data = 0;
        for (int k = 0; k < 4; ++k) {
            data = (data << 8) | key[j];
            if (++j == keyLength)
                j = 0;
        }
        P[i] ^= data;
    }
    // Starts at zero and is never reset: each run enciphers the result of the one before, through
    // the last pair written to S.
    Block64 block{0, 0};
    for (int i = 0; i < 18; i += 2) {
        // Reads P while P is being replaced: the second run already uses the new P[0] and P[1].
        // Computing all the words first and storing them afterwards would give different tables.
        encipher(block);
        P[i] = block.left;
        P[i + 1] = block.right;
    }
    // 128 runs for each of the four tables, 512 in all after the 9 for P. Every pair goes into S
    // at once, so the following runs may already read it.
    for (auto &box : S) {
        for (int i = 0; i < 256; i += 2) {
            encipher(block);
            box[i] = block.left;
            box[i + 1] = block.right;
        }
    }
    // The block still holds the last two words of S[3], which depend on the key.
    fnWipe(&block, sizeof block);
    return true;
}

// One complete message per call. To encipher a message in parts, use encipherChain, as a second
// call here would start the chain over.
bool Blowfish::encipherCBC(const unsigned char *in, unsigned char *out, size_t n) const
{
    // Tested before anything is written: 12 bytes leave `out` untouched, 16 give two blocks, and 0
    // passes and writes nothing.
    if (n % kBlowfishBlock != 0)
        return false;
    // A copy, because encipherChain writes the last cipher block back into its chain argument.
    Block64 chain = chainStart;
    encipherChain(in, out, n, chain);
    return true;
}

// The counterpart of encipherCBC, with the same length rule and the same start value; the result
// is the plain text only if both used the same key and initial vector.
bool Blowfish::decipherCBC(const unsigned char *in, unsigned char *out, size_t n) const
{
    if (n % kBlowfishBlock != 0)
        return false;
    Block64 chain = chainStart;
    decipherChain(in, out, n, chain);
    return true;
}

void Blowfish::encipherChain(const unsigned char *in, unsigned char *out, size_t n, Block64 &chain) const
{
    // Each block waits for the one before it: the chain is the whole cost, kept in registers.
    uint32_t chainLeft = chain.left, chainRight = chain.right;
    // The bound stops before a partial block: with n = 20 the blocks at 0 and 8 are done and the
    // last 4 bytes are neither read nor written.
    for (size_t off = 0; off + kBlowfishBlock <= n; off += kBlowfishBlock) {
        // Both halves are loaded before either is stored, which is what lets `out` be the same
        // buffer as `in`.
        uint32_t l = loadBig(in + off) ^ chainLeft;
        uint32_t r = loadBig(in + off + 4) ^ chainRight;
        QOR_BF_ENCIPHER(l, r);
        // The finished block is (r, l), so the halves cross over here. It is both the output and
        // the value XORed into the next block.
        chainLeft = r;
        chainRight = l;
        storeBig(out + off, chainLeft);
        storeBig(out + off + 4, chainRight);
    }
    // Hands the last cipher block to the caller for the next part. When n held no whole block, the
    // chain goes back unchanged.
    chain.set(chainLeft, chainRight);
}

// Each plain block is the deciphered block XORed with the cipher block before it. The groups
// shrink from eight to four, two and one; the chain variables carry the last cipher block from one
// group to the next, so the split does not show in the output.
void Blowfish::decipherChain(const unsigned char *in, unsigned char *out, size_t n, Block64 &chain) const
{
    // With whole blocks only, the remainder tests below are exact. For n = 125 this leaves 120
    // bytes, 15 blocks, done as 8 + 4 + 2 + 1.
    n -= n % kBlowfishBlock;
    // Deciphering a block needs only cipher blocks, so eight (at the end four, two) go through the
    // rounds side by side. Each group is read completely before it is written, so `out` may be
    // `in`.
    uint32_t chainLeft = chain.left, chainRight = chain.right;
    size_t off = 0;
    // Written as n - off, which cannot wrap because `off` never passes n.
    for (; n - off >= 8 * kBlowfishBlock; off += 8 * kBlowfishBlock) {
        // The halves in variables of their own: an array of them would stay in memory.
        const unsigned char *c = in + off;
        uint32_t l1 = loadBig(c), r1 = loadBig(c + 4), l2 = loadBig(c + 8), r2 = loadBig(c + 12);
        uint32_t l3 = loadBig(c + 16), r3 = loadBig(c + 20), l4 = loadBig(c + 24), r4 = loadBig(c + 28);
        uint32_t l5 = loadBig(c + 32), r5 = loadBig(c + 36), l6 = loadBig(c + 40), r6 = loadBig(c + 44);
        uint32_t l7 = loadBig(c + 48), r7 = loadBig(c + 52), l8 = loadBig(c + 56), r8 = loadBig(c + 60);
        // Two groups of four advance in step, both finishing a round before either starts the
        // next. The loop ends after P[2]; P[0] and P[1] are still to be applied and are folded
        // into the stores below.
        for (int i = 17; i > 1; i -= 2) {
            QOR_BF_ROUND4(l1, r1, l2, r2, l3, r3, l4, r4, i);
            QOR_BF_ROUND4(l5, r5, l6, r6, l7, r7, l8, r8, i);
            QOR_BF_ROUND4(r1, l1, r2, l2, r3, l3, r4, l4, i - 1);
            QOR_BF_ROUND4(r5, l5, r6, l6, r7, l7, r8, l8, i - 1);
        }
        // Block k is (r_k ^ P[0], l_k ^ P[1]) now; its chain is the cipher block before it, read
        // again from `in` before anything of the group is written (`out` may be `in`).
        const uint32_t lastLeft = loadBig(c + 56), lastRight = loadBig(c + 60);
        // The 14 words are the cipher halves of blocks 1 to 7, the predecessors of blocks 2 to 8;
        // block 8 is kept in lastLeft and lastRight for the next group. Within this loop the array
        // hides the parameter of the same name, which is set only at the end of the method.
        uint32_t chain[14];
        for (int k = 0; k < 14; ++k)
            chain[k] = loadBig(c + 4 * k);
        unsigned char *o = out + off;
        // The first block of a group chains to the last cipher block of the group before, or to
        // the caller's chain in the first group. The left output comes from r, because the rounds
        // leave the halves crossed.
        storeBig(o, r1 ^ P[0] ^ chainLeft);
        storeBig(o + 4, l1 ^ P[1] ^ chainRight);
        storeBig(o + 8, r2 ^ P[0] ^ chain[0]);
        storeBig(o + 12, l2 ^ P[1] ^ chain[1]);
        storeBig(o + 16, r3 ^ P[0] ^ chain[2]);
        storeBig(o + 20, l3 ^ P[1] ^ chain[3]);
        storeBig(o + 24, r4 ^ P[0] ^ chain[4]);
        storeBig(o + 28, l4 ^ P[1] ^ chain[5]);
        storeBig(o + 32, r5 ^ P[0] ^ chain[6]);
        storeBig(o + 36, l5 ^ P[1] ^ chain[7]);
        storeBig(o + 40, r6 ^ P[0] ^ chain[8]);
        storeBig(o + 44, l6 ^ P[1] ^ chain[9]);
        storeBig(o + 48, r7 ^ P[0] ^ chain[10]);
        storeBig(o + 52, l7 ^ P[1] ^ chain[11]);
        storeBig(o + 56, r8 ^ P[0] ^ chain[12]);
        storeBig(o + 60, l8 ^ P[1] ^ chain[13]);
        // Must be the cipher words saved before the stores: when `out` is `in`, the buffer now
        // holds plain text.
        chainLeft = lastLeft;
        chainRight = lastRight;
    }
    // At most seven blocks remain, so each of the sizes four, two and one is needed at most once
    // and an `if` is enough.
    if (n - off >= 4 * kBlowfishBlock) {
        // The cipher words stay in constants of their own because the rounds overwrite the working
        // halves, and each block's words are needed again to chain the next one.
        const uint32_t c1l = loadBig(in + off), c1r = loadBig(in + off + 4);
        const uint32_t c2l = loadBig(in + off + 8), c2r = loadBig(in + off + 12);
        const uint32_t c3l = loadBig(in + off + 16), c3r = loadBig(in + off + 20);
        const uint32_t c4l = loadBig(in + off + 24), c4r = loadBig(in + off + 28);
        uint32_t l = c1l, r = c1r, l2 = c2l, r2 = c2r, l3 = c3l, r3 = c3r, l4 = c4l, r4 = c4r;
        QOR_BF_DECIPHER4(l, r, l2, r2, l3, r3, l4, r4);
        // Unlike in the group of eight, the macro has already applied P[0] and P[1], so only the
        // chain is left to XOR.
        storeBig(out + off, r ^ chainLeft);
        storeBig(out + off + 4, l ^ chainRight);
        storeBig(out + off + 8, r2 ^ c1l);
        storeBig(out + off + 12, l2 ^ c1r);
        storeBig(out + off + 16, r3 ^ c2l);
        storeBig(out + off + 20, l3 ^ c2r);
        storeBig(out + off + 24, r4 ^ c3l);
        storeBig(out + off + 28, l4 ^ c3r);
        chainLeft = c4l;
        chainRight = c4r;
        off += 4 * kBlowfishBlock;
    }
    // Two or three blocks are left when this is taken; a third goes on to the single-block step.
    if (n - off >= 2 * kBlowfishBlock) {
        const uint32_t c1l = loadBig(in + off), c1r = loadBig(in + off + 4);
        const uint32_t c2l = loadBig(in + off + 8), c2r = loadBig(in + off + 12);
        uint32_t l = c1l, r = c1r, l2 = c2l, r2 = c2r;
        QOR_BF_DECIPHER2(l, r, l2, r2);
        storeBig(out + off, r ^ chainLeft);
        storeBig(out + off + 4, l ^ chainRight);
        storeBig(out + off + 8, r2 ^ c1l);
        storeBig(out + off + 12, l2 ^ c1r);
        chainLeft = c2l;
        chainRight = c2r;
        off += 2 * kBlowfishBlock;
    }
    // Exactly one block can remain here, since n is a multiple of 8 and the larger groups are
    // done.
    if (off < n) {
        const uint32_t cl = loadBig(in + off), cr = loadBig(in + off + 4);
        uint32_t l = cl, r = cr;
        QOR_BF_DECIPHER(l, r);
        storeBig(out + off, r ^ chainLeft);
        storeBig(out + off + 4, l ^ chainRight);
        chainLeft = cl;
        chainRight = cr;
    }
    // Returns the last cipher block, not the last plain one, so that the next part deciphers as if
    // the run had not been cut.
    chain.set(chainLeft, chainRight);
}

#undef QOR_BF_ROUND
#undef QOR_BF_ROUND2
#undef QOR_BF_ROUND4
#undef QOR_BF_ENCIPHER
#undef QOR_BF_DECIPHER
#undef QOR_BF_DECIPHER2
#undef QOR_BF_DECIPHER4

// Covers the whole object, so iv and chainStart go along with P and S; setup() has to run again
// before the next use. Passing sizeof *this is enough because the struct holds its tables inline,
// with no pointers to follow.
void Blowfish::wipe() { fnWipe(this, sizeof *this); }

} // namespace qorutil
