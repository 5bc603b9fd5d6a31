// MD5 (RFC 1321) in the layout of the reference design, and the 32-digit text form of a digest.
// Pure logic, no Win32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/digest/byte_stream.h"

namespace qorutil {

constexpr size_t kMd5DigestLen = 16;
constexpr size_t kMd5TextLen = 32;

struct Md5Context {
    uint32_t state[4];
    uint32_t count[2]; // message length in bits, low word first
    unsigned char buffer[64];
    unsigned char digest[kMd5DigestLen];

    void init();
    void update(const unsigned char *input, size_t length);
    // Pads, writes the digest and clears state, count and buffer; the digest stays until the
    // context is wiped (initialising again does not clear it).
    void finalize();
    const unsigned char *getDigest() const { return digest; }
    // Clears the whole context, digest included.
    void wipe();
};

// The 16 digest bytes as 32 lowercase hexadecimal digits, no terminator.
void fnMd5DigestText(const unsigned char *digest, char *text32);

// MD5 of a whole text in one call; the context is cleared before returning.
void fnMd5Bytes(const unsigned char *data, size_t length, unsigned char *digest16);

// MD5 of everything `source` delivers, read in blocks of `work` (any size above 0). Returns 0,
// or -1 when the source failed: a digest of the bytes before a read error is not a digest of
// the file.
int fnMd5Source(ByteSource &source, unsigned char *work, size_t workSize, unsigned char *digest16);

} // namespace qorutil
