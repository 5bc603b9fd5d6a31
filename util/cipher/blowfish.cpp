#include "util/cipher/blowfish.h"

#include <cstring>

#include "util/digest/wipe.h"

namespace qorutil {

void Block64::load(const unsigned char *b)
{
    left = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    right = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
}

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

inline uint32_t feistel(const uint32_t (&S)[4][256], uint32_t x)
{
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
}

} // namespace

// The rounds written out: a loop over them keeps the compiler from scheduling the S-box
// reads of one round against the key additions of the next.
#define QOR_BF_ROUND(a, b, n) ((a) ^= P[n], (b) ^= feistel(S, (a)))

void Blowfish::encipher(Block64 &block) const
{
    uint32_t l = block.left, r = block.right;
    QOR_BF_ROUND(l, r, 0);
    QOR_BF_ROUND(r, l, 1);
    QOR_BF_ROUND(l, r, 2);
    QOR_BF_ROUND(r, l, 3);
    QOR_BF_ROUND(l, r, 4);
    QOR_BF_ROUND(r, l, 5);
    QOR_BF_ROUND(l, r, 6);
    QOR_BF_ROUND(r, l, 7);
    QOR_BF_ROUND(l, r, 8);
    QOR_BF_ROUND(r, l, 9);
    QOR_BF_ROUND(l, r, 10);
    QOR_BF_ROUND(r, l, 11);
    QOR_BF_ROUND(l, r, 12);
    QOR_BF_ROUND(r, l, 13);
    QOR_BF_ROUND(l, r, 14);
    QOR_BF_ROUND(r, l, 15);
    block.left = r ^ P[17];
    block.right = l ^ P[16];
}

void Blowfish::decipher(Block64 &block) const
{
    uint32_t l = block.left, r = block.right;
    QOR_BF_ROUND(l, r, 17);
    QOR_BF_ROUND(r, l, 16);
    QOR_BF_ROUND(l, r, 15);
    QOR_BF_ROUND(r, l, 14);
    QOR_BF_ROUND(l, r, 13);
    QOR_BF_ROUND(r, l, 12);
    QOR_BF_ROUND(l, r, 11);
    QOR_BF_ROUND(r, l, 10);
    QOR_BF_ROUND(l, r, 9);
    QOR_BF_ROUND(r, l, 8);
    QOR_BF_ROUND(l, r, 7);
    QOR_BF_ROUND(r, l, 6);
    QOR_BF_ROUND(l, r, 5);
    QOR_BF_ROUND(r, l, 4);
    QOR_BF_ROUND(l, r, 3);
    QOR_BF_ROUND(r, l, 2);
    block.left = r ^ P[0];
    block.right = l ^ P[1];
}

#undef QOR_BF_ROUND

bool Blowfish::setup(const Block64 &initVector, const unsigned char *key, size_t keyLength)
{
    iv.copyFrom(initVector);
    chainStart.copyFrom(initVector);
    std::memcpy(P, kBlowfishInitP, sizeof P);
    std::memcpy(S, kBlowfishInitS, sizeof S);
    if (keyLength == 0 || key == nullptr)
        return false;
    if (keyLength > kBlowfishMaxKey)
        keyLength = kBlowfishMaxKey;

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
    Block64 block{0, 0};
    for (int i = 0; i < 18; i += 2) {
        encipher(block);
        P[i] = block.left;
        P[i + 1] = block.right;
    }
    for (auto &box : S) {
        for (int i = 0; i < 256; i += 2) {
            encipher(block);
            box[i] = block.left;
            box[i + 1] = block.right;
        }
    }
    fnWipe(&block, sizeof block);
    return true;
}

bool Blowfish::encipherCBC(const unsigned char *in, unsigned char *out, size_t n) const
{
    if (n % kBlowfishBlock != 0)
        return false;
    Block64 chain = chainStart;
    Block64 block;
    for (size_t off = 0; off < n; off += kBlowfishBlock) {
        block.load(in + off);
        block.xorWith(chain);
        encipher(block);
        chain = block;
        block.store(out + off);
    }
    fnWipe(&block, sizeof block);
    return true;
}

bool Blowfish::decipherCBC(const unsigned char *in, unsigned char *out, size_t n) const
{
    if (n % kBlowfishBlock != 0)
        return false;
    Block64 chain = chainStart;
    Block64 block, kept;
    for (size_t off = 0; off < n; off += kBlowfishBlock) {
        block.load(in + off);
        kept = block;
        decipher(block);
        block.xorWith(chain);
        block.store(out + off);
        chain = kept;
    }
    fnWipe(&block, sizeof block);
    return true;
}

void Blowfish::wipe() { fnWipe(this, sizeof *this); }

} // namespace qorutil
