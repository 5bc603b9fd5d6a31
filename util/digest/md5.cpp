/*
 * Computes MD5 digests from memory or from a byte source, and writes a digest as hexadecimal text.
 * The context is used in a fixed order: init, any number of updates, finalize, then the digest is
 * read and the context wiped. Updates gather input into 64-byte blocks, and transform mixes each
 * block into the four state words. Finalize feeds the padding and the message length through the
 * same update path, so the last block needs no code of its own. The one-call helpers run that
 * whole sequence on a local context and copy the digest out before wiping it.
 */
#include "util/digest/md5.h"

#include <cassert>
#include <cstring>

#include "util/digest/wipe.h"

namespace qorutil {
namespace {

// Words to bytes, little-endian; the lengths are always whole words.
void encode(unsigned char *output, const uint32_t *input, size_t nLength)
{
    assert(nLength % 4 == 0);
    // Low byte first: the word 0x67452301 is written as 01 23 45 67.
    for (size_t i = 0, j = 0; j < nLength; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i]);
        output[j + 1] = static_cast<unsigned char>(input[i] >> 8);
        output[j + 2] = static_cast<unsigned char>(input[i] >> 16);
        output[j + 3] = static_cast<unsigned char>(input[i] >> 24);
    }
}

// n must stay within 1 to 31, because a shift by 32 is undefined for a 32-bit value; the rounds
// use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The message words straight from the block, little-endian: one load each where the processor
// is little-endian too.
inline uint32_t fnWord(const unsigned char *block, int i)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A copy instead of a pointer cast, since update passes blocks at arbitrary positions of the
    // caller's input, which need not be aligned for a uint32_t.
    uint32_t v;
    std::memcpy(&v, block + 4 * i, 4);
    return v;
#else
    const unsigned char *p = block + 4 * i;
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
#endif
}

// Each step adds the message word and the constant first: that sum does not depend on the
// previous step, and the empty statement keeps the compiler from folding it into the chain
// through b. G adds its two halves, whose bits never overlap, instead of or-ing them, so that
// they too are independent of each other.
#define QOR_MD5_PRE(a, i, ac)                                \
    uint32_t t_ = (a) + fnWord(block, (i)) + uint32_t(ac);  \
    __asm__("" : "+r"(t_))
// Selects bits of c where b is 1 and of d where b is 0, the same as (b & c) | (~b & d) with one
// operation fewer.
#define QOR_MD5_F(a, b, c, d, i, s, ac)                      \
    do {                                                     \
        QOR_MD5_PRE(a, i, ac);                               \
        (a) = t_ + ((d) ^ ((b) & ((c) ^ (d))));              \
        (a) = rotl((a), (s)) + (b);                          \
    } while (0)
// Selects bits of b where d is 1 and of c where d is 0. The halves share no set bit, so the
// additions give the same sum as adding their OR.
#define QOR_MD5_G(a, b, c, d, i, s, ac)                      \
    do {                                                     \
        QOR_MD5_PRE(a, i, ac);                               \
        t_ += ~(d) & (c);                                    \
        (a) = t_ + ((d) & (b));                              \
        (a) = rotl((a), (s)) + (b);                          \
    } while (0)
#define QOR_MD5_H(a, b, c, d, i, s, ac)                      \
    do {                                                     \
        QOR_MD5_PRE(a, i, ac);                               \
        (a) = t_ + ((b) ^ (c) ^ (d));                        \
        (a) = rotl((a), (s)) + (b);                          \
    } while (0)
#define QOR_MD5_I(a, b, c, d, i, s, ac)                      \
    do {                                                     \
        QOR_MD5_PRE(a, i, ac);                               \
        (a) = t_ + ((c) ^ ((b) | ~(d)));                     \
        (a) = rotl((a), (s)) + (b);                          \
    } while (0)

// Mixes one block into the state in four rounds of 16 steps. The arguments rotate from step to
// step instead of the values: the variable a step writes is the next step's b, so the order of the
// lines matters.
void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    QOR_MD5_F(a, b, c, d, 0, 7, 0xd76aa478);
    QOR_MD5_F(d, a, b, c, 1, 12, 0xe8c7b756);
    QOR_MD5_F(c, d, a, b, 2, 17, 0x242070db);
    QOR_MD5_F(b, c, d, a, 3, 22, 0xc1bdceee);
    QOR_MD5_F(a, b, c, d, 4, 7, 0xf57c0faf);
    QOR_MD5_F(d, a, b, c, 5, 12, 0x4787c62a);
    QOR_MD5_F(c, d, a, b, 6, 17, 0xa8304613);
    QOR_MD5_F(b, c, d, a, 7, 22, 0xfd469501);
    QOR_MD5_F(a, b, c, d, 8, 7, 0x698098d8);
    QOR_MD5_F(d, a, b, c, 9, 12, 0x8b44f7af);
    QOR_MD5_F(c, d, a, b, 10, 17, 0xffff5bb1);
    QOR_MD5_F(b, c, d, a, 11, 22, 0x895cd7be);
    QOR_MD5_F(a, b, c, d, 12, 7, 0x6b901122);
    QOR_MD5_F(d, a, b, c, 13, 12, 0xfd987193);
    QOR_MD5_F(c, d, a, b, 14, 17, 0xa679438e);
    QOR_MD5_F(b, c, d, a, 15, 22, 0x49b40821);

    // From here the words are taken in steps of 5 modulo 16 (1, 6, 11, 0, ...), then in steps of 3
    // from word 5 in the third round, and in steps of 7 from word 0 in the fourth.
    QOR_MD5_G(a, b, c, d, 1, 5, 0xf61e2562);
    QOR_MD5_G(d, a, b, c, 6, 9, 0xc040b340);
    QOR_MD5_G(c, d, a, b, 11, 14, 0x265e5a51);
    QOR_MD5_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
    QOR_MD5_G(a, b, c, d, 5, 5, 0xd62f105d);
    QOR_MD5_G(d, a, b, c, 10, 9, 0x02441453);
    QOR_MD5_G(c, d, a, b, 15, 14, 0xd8a1e681);
    QOR_MD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
    QOR_MD5_G(a, b, c, d, 9, 5, 0x21e1cde6);
    QOR_MD5_G(d, a, b, c, 14, 9, 0xc33707d6);
    QOR_MD5_G(c, d, a, b, 3, 14, 0xf4d50d87);
    QOR_MD5_G(b, c, d, a, 8, 20, 0x455a14ed);
    QOR_MD5_G(a, b, c, d, 13, 5, 0xa9e3e905);
    QOR_MD5_G(d, a, b, c, 2, 9, 0xfcefa3f8);
    QOR_MD5_G(c, d, a, b, 7, 14, 0x676f02d9);
    QOR_MD5_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

    QOR_MD5_H(a, b, c, d, 5, 4, 0xfffa3942);
    QOR_MD5_H(d, a, b, c, 8, 11, 0x8771f681);
    QOR_MD5_H(c, d, a, b, 11, 16, 0x6d9d6122);
    QOR_MD5_H(b, c, d, a, 14, 23, 0xfde5380c);
    QOR_MD5_H(a, b, c, d, 1, 4, 0xa4beea44);
    QOR_MD5_H(d, a, b, c, 4, 11, 0x4bdecfa9);
    QOR_MD5_H(c, d, a, b, 7, 16, 0xf6bb4b60);
    QOR_MD5_H(b, c, d, a, 10, 23, 0xbebfbc70);
    QOR_MD5_H(a, b, c, d, 13, 4, 0x289b7ec6);
    QOR_MD5_H(d, a, b, c, 0, 11, 0xeaa127fa);
    QOR_MD5_H(c, d, a, b, 3, 16, 0xd4ef3085);
    QOR_MD5_H(b, c, d, a, 6, 23, 0x04881d05);
    QOR_MD5_H(a, b, c, d, 9, 4, 0xd9d4d039);
    QOR_MD5_H(d, a, b, c, 12, 11, 0xe6db99e5);
    QOR_MD5_H(c, d, a, b, 15, 16, 0x1fa27cf8);
    QOR_MD5_H(b, c, d, a, 2, 23, 0xc4ac5665);

    QOR_MD5_I(a, b, c, d, 0, 6, 0xf4292244);
    QOR_MD5_I(d, a, b, c, 7, 10, 0x432aff97);
    QOR_MD5_I(c, d, a, b, 14, 15, 0xab9423a7);
    QOR_MD5_I(b, c, d, a, 5, 21, 0xfc93a039);
    QOR_MD5_I(a, b, c, d, 12, 6, 0x655b59c3);
    QOR_MD5_I(d, a, b, c, 3, 10, 0x8f0ccc92);
    QOR_MD5_I(c, d, a, b, 10, 15, 0xffeff47d);
    QOR_MD5_I(b, c, d, a, 1, 21, 0x85845dd1);
    QOR_MD5_I(a, b, c, d, 8, 6, 0x6fa87e4f);
    QOR_MD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
    QOR_MD5_I(c, d, a, b, 6, 15, 0xa3014314);
    QOR_MD5_I(b, c, d, a, 13, 21, 0x4e0811a1);
    QOR_MD5_I(a, b, c, d, 4, 6, 0xf7537e82);
    QOR_MD5_I(d, a, b, c, 11, 10, 0xbd3af235);
    QOR_MD5_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
    QOR_MD5_I(b, c, d, a, 9, 21, 0xeb86d391);

    // The rounds alone could be run backwards; adding the result to the previous state prevents
    // that and chains the blocks.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef QOR_MD5_PRE
#undef QOR_MD5_F
#undef QOR_MD5_G
#undef QOR_MD5_H
#undef QOR_MD5_I
} // namespace

// Needed before the first update and again after finalize, which clears the state. The buffer may
// keep old bytes, since a zero count marks it as empty.
void Md5Context::init()
{
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

void Md5Context::update(const unsigned char *input, size_t length)
{
    // Bytes waiting in the buffer, from the bit count: after 70 bytes the count is 560, 560 >> 3
    // is 70, and the low six bits give 6.
    size_t index = (count[0] >> 3) & 0x3F;
    // The bit count is kept modulo 2^64, as RFC 1321 specifies.
    const uint64_t bits = ((static_cast<uint64_t>(count[1]) << 32) | count[0]) + (static_cast<uint64_t>(length) << 3);
    count[0] = static_cast<uint32_t>(bits);
    count[1] = static_cast<uint32_t>(bits >> 32);

    const size_t partLen = 64 - index;
    size_t i = 0;
    // With 6 bytes held and 200 arriving, 58 complete the buffer, the blocks at offsets 58 and 122
    // are hashed straight from the input, and the last 14 bytes go to the start of the buffer.
    if (length >= partLen) {
        std::memcpy(&buffer[index], input, partLen);
        transform(state, buffer);
        for (i = partLen; i + 63 < length; i += 64)
            transform(state, &input[i]);
        index = 0;
    }
    // Skipped when nothing is left, so an empty update never hands its pointer to memcpy.
    if (length > i)
        std::memcpy(&buffer[index], &input[i], length - i);
}

void Md5Context::finalize()
{
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // The length has to be saved before padding, because the updates below advance count too.
    encode(bits, count, 8);

    const size_t index = (count[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes held it adds
    // 53; with 60 held it adds 60 and runs into another block. The maximum is 64, at index 56,
    // which is the size of the padding array.
    const size_t padLen = (index < 56) ? (56 - index) : (120 - index);
    update(padding, padLen);
    update(bits, 8);
    encode(digest, state, 16);

    fnWipe(state, sizeof state);
    fnWipe(count, sizeof count);
    fnWipe(buffer, sizeof buffer);
    fnWipe(bits, sizeof bits);
}

void Md5Context::wipe() { fnWipe(this, sizeof *this); }

void fnMd5DigestText(const unsigned char *digest, char *text32)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kMd5DigestLen; ++i) {
        // High half first: the byte 0xa3 becomes "a3".
        text32[2 * i] = digits[digest[i] >> 4];
        text32[2 * i + 1] = digits[digest[i] & 0x0F];
    }
}

void fnMd5Bytes(const unsigned char *data, size_t length, unsigned char *digest16)
{
    Md5Context ctx;
    ctx.init();
    ctx.update(data, length);
    ctx.finalize();
    std::memcpy(digest16, ctx.getDigest(), kMd5DigestLen);
    ctx.wipe();
}

int fnMd5Source(ByteSource &source, unsigned char *work, size_t workSize, unsigned char *digest16)
{
    Md5Context ctx;
    ctx.init();
    for (;;) {
        const size_t got = source.read(work, workSize);
        ctx.update(work, got);
        // A short read ends the loop, so the source must fill every request except at its end or
        // on an error. Input that is an exact multiple of workSize takes one more read, which
        // returns 0. A workSize of 0 would never satisfy this test.
        if (got < workSize)
            break;
    }
    int result = -1;
    // Checked only after the loop, because a short read looks the same for end and error. On
    // failure digest16 is left untouched.
    if (!source.failed()) {
        ctx.finalize();
        std::memcpy(digest16, ctx.getDigest(), kMd5DigestLen);
        result = 0;
    }
    // On the failure path finalize has not run, so this is what clears the partial state and the
    // buffered input.
    ctx.wipe();
    return result;
}

} // namespace qorutil
