// The blocks of a container from the stretches of a source, coded on a few threads.
//
// Every stretch is coded on its own (each LZ77 stream starts its window at the stretch's start),
// so stretches may be coded side by side and the blocks come out byte for byte as one thread
// codes them one after the other. The calling thread reads the stretches and hands the blocks on
// in order, and codes too whenever the next block is not ready; the other threads only code. A
// bounded ring of stretches is in flight at a time, so the memory does not grow with the source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/compress/container.h"

namespace qorutil {

class Lz77Coder;

namespace qorpack {

// Room one block takes at most: its method byte and the stretch coded, or stored.
size_t blockRoom(uint32_t stretch);

// One stretch of n bytes as the block the container stores: method byte 0x37 and the LZ77
// stream where that is shorter than the stretch, else 0x00 and the stretch. `out` holds
// blockRoom(n) bytes. Result: the length of the block.
size_t codeBlock(Lz77Coder &coder, const uint8_t *in, uint32_t n, uint8_t *out);

// Where the blocks go, on the calling thread and in the order of the stretches.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    // Before the first read, once the memory for the coding is there; false ends it at once.
    virtual bool begin() = 0;
    // false stops the coding: no further block is handed on.
    virtual bool block(const uint8_t *data, size_t n) = 0;
};

// Upper bound of the threads that code one source, the calling thread included: a few, since
// the work is bounded by the source and every thread keeps its own coder and stretches.
constexpr unsigned kMaxCoders = 4;

// Reads `size` bytes of `source` in stretches of kBlockSize from offset 0 on, codes each into its
// block on up to `coders` threads (0 counts as 1, more than kMaxCoders as kMaxCoders; a source of
// one stretch starts no thread) and hands the blocks to `sink` in order. A read that yields
// nothing ends the source there. Result: 0 when every stretch read was handed on; -1 when there
// was no memory for one coder and its buffers (then `sink` hears nothing), when `sink` refused
// to begin or refused a block (none follows), or when a read failed (the blocks before it are
// handed on first). With fewer threads than asked
// for (no memory, no thread), the others code it all.
int codeBlocks(ByteSource &source, uint64_t size, unsigned coders, BlockSink &sink);

} // namespace qorpack
} // namespace qorutil
