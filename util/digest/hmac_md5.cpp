/*
 * Computes a keyed MD5 in two nested hashes. The constructor feeds the key block xor 0x36 to the
 * inner hash and keeps the block xor 0x5C; the message goes to the inner hash, and finish hashes
 * the kept block followed by the inner digest. An object serves one message, because finish wipes
 * the inner context.
 */
#include "util/digest/hmac_md5.h"

#include <cstring>

#include "util/digest/wipe.h"

namespace qorutil {

HmacMd5::HmacMd5(const unsigned char *key, size_t keyLength)
{
    unsigned char block[kHmacBlock] = {};
    // A key of 65 bytes becomes 32 digits and 32 zero bytes; one of 64 fills the block as it is.
    if (keyLength > kHmacBlock) {
        unsigned char keyDigest[kMd5DigestLen];
        fnMd5Bytes(key, keyLength, keyDigest);
        fnMd5DigestText(keyDigest, reinterpret_cast<char *>(block));
        fnWipe(keyDigest, sizeof keyDigest);
    } else if (keyLength > 0) {
        std::memcpy(block, key, keyLength);
    }
    for (size_t i = 0; i < kHmacBlock; ++i) {
        m_outerBlock[i] = static_cast<unsigned char>(block[i] ^ 0x5C);
        block[i] = static_cast<unsigned char>(block[i] ^ 0x36);
    }
    m_inner.init();
    m_inner.update(block, kHmacBlock);
    fnWipe(block, sizeof block);
}

HmacMd5::~HmacMd5()
{
    m_inner.wipe();
    fnWipe(m_outerBlock, sizeof m_outerBlock);
}

void HmacMd5::finish(unsigned char *digest16)
{
    m_inner.finalize();
    Md5Context outer;
    outer.init();
    outer.update(m_outerBlock, kHmacBlock);
    outer.update(m_inner.getDigest(), kMd5DigestLen);
    outer.finalize();
    std::memcpy(digest16, outer.getDigest(), kMd5DigestLen);
    outer.wipe();
    m_inner.wipe();
}

// workSize must be above 0, or the loop never sees a short read.
int fnHmacMd5Source(ByteSource &source, const unsigned char *key, size_t keyLength, unsigned char *work,
                    size_t workSize, unsigned char *digest16)
{
    HmacMd5 mac(key, keyLength);
    for (;;) {
        const size_t got = source.read(work, workSize);
        mac.update(work, got);
        if (got < workSize)
            break;
    }
    if (source.failed())
        return -1;
    mac.finish(digest16);
    return 0;
}

} // namespace qorutil
