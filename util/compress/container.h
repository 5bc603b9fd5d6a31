// The "QORPACK" container: a whole file cut into blocks, each coded with Lz77Coder or stored.
//
//   offset 0   7 bytes  "QORPACK"
//   offset 7   4 bytes  block size (the writer: 65536)
//   offset 11  1 byte   pass count (the writer: 1); absent when the source is empty
//   offset 12  the blocks, back to back: a method byte per pass (0x37 LZ77, 0x00 stored) and its
//              data. An LZ77 block ends where its stream stops; a stored block holds a whole
//              stretch, or for the last block everything up to the end of the file.
//
// Reader and writer work over two small byte-stream interfaces, so the file glue stays thin and
// the format can be exercised in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorutil {

// Random-access input: a file, or memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The number of bytes there are; false when that cannot be found.
    virtual bool size(uint64_t &bytes) = 0;
    // Reads up to n bytes from `offset` on. `got` falls short of n only where the data ends;
    // false on an I/O error.
    virtual bool readAt(uint64_t offset, uint8_t *buffer, size_t n, size_t &got) = 0;
};

// Sequential output.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Appends n bytes; false unless all of them were written.
    virtual bool write(const uint8_t *data, size_t n) = 0;
};

namespace qorpack {
constexpr uint8_t kMagic[7] = {'Q', 'O', 'R', 'P', 'A', 'C', 'K'};
constexpr uint32_t kBlockSize = 65536;
// Largest block size a container may declare; beyond it the reader refuses to size its buffers.
constexpr uint32_t kMaxBlockSize = 1u << 20;
constexpr uint8_t kMethodLz77 = 0x37;
constexpr uint8_t kMethodStored = 0x00;
// Sizes are 32-bit signed values: a larger source cannot be described.
constexpr uint64_t kMaxSourceSize = 0x7FFFFFFF;
} // namespace qorpack

// Writes the container of `source` to `target`, its blocks coded on up to `coders` threads (the
// calling thread included, at most 4; the bytes are the same for any number). 0 on success; -1
// for a source of 2 GiB or more or no memory for the buffers (then nothing is written), a failed
// read (the blocks before it are written), a failed or short write (nothing follows it). A read
// that yields nothing ends the container early with result 0. `source` is read and `target`
// written on the calling thread only.
int writeContainer(ByteSource &source, ByteSink &target, unsigned coders = 1);

// Restores the source from `container` to `target`. 0 on success; -1 when the magic differs, the
// header is cut off, the block size is 0 or above kMaxBlockSize, a block is damaged (an unknown
// method byte, an LZ77 length above the block size, a stream the coder rejects, a block cut off
// by the end of the container), when the restored source would pass kMaxSourceSize bytes, on an
// I/O error or without memory for the buffers. No pass of a block yields more than the block
// size: a stored layer is cut there, a longer LZ77 layer is damage. What was written before a
// fault stays in the target; the block that would pass the size limit is not written.
int readContainer(ByteSource &container, ByteSink &target);

} // namespace qorutil
