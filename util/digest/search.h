// Byte search in a stream: the offset of the first occurrence of a pattern, every byte offset
// tried. Pure logic, no Win32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/digest/byte_stream.h"

namespace qorutil {

// Index of the first occurrence of `pattern` (length m >= 1) in `hay` (length n), or n when
// there is none.
size_t fnFindBytes(const unsigned char *hay, size_t n, const unsigned char *pattern, size_t m);

// Searches everything `source` delivers. Returns the offset of the first occurrence + 1, 0 when
// the pattern does not occur (also for empty input, whatever the pattern), or -1 when the input
// failed before a match was found, or work memory could not be obtained. An empty pattern
// occurs at offset 0 of any non-empty input. Memory: one block plus the pattern length.
int64_t fnSearchSource(ByteSource &source, const unsigned char *pattern, size_t length);

} // namespace qorutil
