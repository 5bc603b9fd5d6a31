// CBC straight to and from the hexadecimal UTF-16 text of the cipher exports. On long runs the
// text work leaves the chain: enciphering, the calling thread runs the chain while a second
// thread writes the digits of the parts already enciphered; deciphering, whose blocks need only
// cipher blocks, is split across threads outright. Either way the bytes are those of one thread
// working through the run in order. Pure logic, no Win32.
#pragma once

#include <cstddef>

#include "util/cipher/blowfish.h"
#include "util/cipher/hex.h"

namespace qorutil {

struct CbcTextTuning {
    size_t piece;          // enciphering: bytes the chain hands over at a time (a multiple of 8)
    size_t pieces;         // enciphering: pieces in flight between the chain and the digits (>= 2)
    size_t minPipelined;   // enciphering: the shortest run whose digits a second thread writes
    size_t part;           // deciphering: bytes a thread takes at a time (a multiple of 8)
    size_t minParallel;    // deciphering: the shortest run split across threads
    unsigned maxThreads;   // deciphering: threads at most, the calling one included
};

// What the exports use.
extern const CbcTextTuning kCbcTextTuning;

// Enciphers the n bytes at `plain` (whole blocks; bytes beyond the last whole block are not
// read) as CBC from bf.chainStart and writes the 2 x n uppercase digits of the cipher bytes as
// UTF-16LE at `text16` (4 x n bytes, no terminator). `plain` must not overlap the text. Runs on
// the calling thread alone when another cannot be started or working memory cannot be had.
void fnEncipherToWideHex(const Blowfish &bf, const unsigned char *plain, size_t n, unsigned char *text16,
                         const CbcTextTuning &tuning = kCbcTextTuning);

// Reads the 2 x m characters at `text16` as fnHexDecodeWideAscii reads them into `cipher` (m
// bytes of working memory) and, when all of them are ASCII and none is zero, deciphers the m
// bytes (whole blocks) as CBC from bf.chainStart into `out`, which may overlap the text. Result:
// kHexAscii when `out` holds the m bytes; otherwise `out` is untouched and the result is what
// fnHexDecodeWideAscii says of one of the parts read: kHexHasZero for a text with a zero and no
// character above 0x7F, kHexNotAscii for one with such a character and no zero, either for one
// with both (the code page conversion then finds the zero). `cipher` is cleared before the call
// returns.
// The text is read by vector rounds and on several threads only when `wholeTextReadable` says
// that all of its 4 x m bytes may be read, whatever they hold; otherwise one thread reads it a
// character at a time, in order, and nothing after its first zero character, the end of a text
// shorter than announced.
HexWideResult fnDecipherFromWideHex(const Blowfish &bf, const unsigned char *text16, size_t m, unsigned char *cipher,
                                    unsigned char *out, bool wholeTextReadable,
                                    const CbcTextTuning &tuning = kCbcTextTuning);

} // namespace qorutil
