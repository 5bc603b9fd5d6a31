// HMAC-MD5 (RFC 2104) with this library's rule for long keys: a key of more than 64 bytes is
// replaced by the 32 lowercase digits of its MD5 (not by the 16 digest bytes). For keys of at
// most 64 bytes the result is the RFC 2104 one. Pure logic, no Win32.
#pragma once

#include <cstddef>

#include "util/digest/byte_stream.h"
#include "util/digest/md5.h"

namespace qorutil {

constexpr size_t kHmacBlock = 64;

class HmacMd5 {
public:
    HmacMd5(const unsigned char *key, size_t keyLength);
    ~HmacMd5();
    HmacMd5(const HmacMd5 &) = delete;
    HmacMd5 &operator=(const HmacMd5 &) = delete;

    void update(const unsigned char *data, size_t length) { m_inner.update(data, length); }
    void finish(unsigned char *digest16);

private:
    Md5Context m_inner;
    unsigned char m_outerBlock[kHmacBlock];
};

// HMAC-MD5 of everything `source` delivers; 0, or -1 when the source failed.
int fnHmacMd5Source(ByteSource &source, const unsigned char *key, size_t keyLength, unsigned char *work,
                    size_t workSize, unsigned char *digest16);

} // namespace qorutil
