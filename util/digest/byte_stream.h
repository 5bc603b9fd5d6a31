// The byte streams the file services work on: the Windows glue hands in streams over files or
// the standard streams, the tests hand in streams that fail on purpose. Reading and writing go
// in blocks; the results are those of reading one byte at a time.
#pragma once

#include <cstddef>

namespace qorutil {

class ByteSource {
public:
    // Reads up to `size` bytes into `buf` and returns how many arrived. A short count means the
    // input has ended or failed (failed() tells which); the caller reads no further after it.
    virtual size_t read(unsigned char *buf, size_t size) = 0;
    virtual bool failed() const = 0;

protected:
    ~ByteSource() = default;
};

class ByteSink {
public:
    // Writes all `size` bytes; false once the output has failed (and from then on).
    virtual bool write(const unsigned char *buf, size_t size) = 0;
    virtual bool failed() const = 0;

protected:
    ~ByteSink() = default;
};

// Block size for reading files: large enough that a read costs little beside the work on its
// bytes (under Wine, too), small enough to stay in the processor cache and any caller's heap.
constexpr size_t kStreamBlock = 256 * 1024;

} // namespace qorutil
