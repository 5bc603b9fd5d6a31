// The filter of the search: the next offset where two given bytes stand at given distances, found
// sixteen offsets at a time with SSE2 (every processor that runs a supported Windows has it; the
// C runtime's memchr is a byte loop under Wine). Other processors take a portable loop.
// Pure logic, no Win32.
#pragma once

#include <cstddef>

namespace qorutil {

constexpr size_t kNoBytePair = static_cast<size_t>(-1);

// The first i in [from, last] with hay[i + off1] == b1 and hay[i + off2] == b2, or kNoBytePair.
// Reads hay[from + min(off1, off2)] to hay[last + max(off1, off2)] and nothing outside it.
size_t fnFindBytePair(const unsigned char *hay, size_t from, size_t last, unsigned char b1, size_t off1,
                      unsigned char b2, size_t off2);

// The same with memchr and a byte loop: what fnFindBytePair does where SSE2 is missing, and what
// the tests hold it against.
size_t fnFindBytePairPortable(const unsigned char *hay, size_t from, size_t last, unsigned char b1, size_t off1,
                              unsigned char b2, size_t off2);

} // namespace qorutil
