// The 30-byte settings and status block of a networked COM server, as far as the library uses
// it: writing the connection's serial settings into the block the device reported, and reading
// its error bits and drain word. Pure logic, no Win32; the control-socket I/O is glue beside it.
//
// The block is exchanged whole: the library reads it, changes the fields below and writes it
// back. Everything it does not know belongs to the device and must survive the round trip bit
// for bit, so both functions only ever touch the bits named here.
//
//   offset  size  used bits
//   1       2     status word: bits 3 to 10 and 14 are error bits
//   7       2     drain word: 0 = the device has sent everything
//   9       1     bits 0-4 baud-rate code; bit 5 written 0; bits 6, 7 written 1
//   10      1     bits 0-1 data bits - 5; bit 2 stop bits > 1; bit 3 parity on; bit 4 even;
//                 bit 5 written 0
//   17, 18  1     XON, XOFF
//   24      1     bits 0-3 written 2; bit 4 written 1
//   27      2     flow-control word: bits 0-7 and 10-13 from the handshake table, bit 8 parity on
// Multi-byte values are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

constexpr size_t kComServerBlockSize = 30;

struct ComServerSettings {
    uint16_t nComServerMode; // 1 or 2: the two kinds of device (they differ in flow control)
    uint32_t nBaudRate;      // a rate of the code table; any other keeps the device's code
    uint16_t nDataBits;      // 5 to 8; other values leave the device's value
    uint16_t nStopBits;      // 0 one, 1 or 2 more; other values leave it
    uint16_t nParity;        // 0 none, 1 odd, 2 even; other values leave it
    uint32_t nHandshake;     // 0 to 7 (flow-control table); other values leave it
    uint8_t cXon;
    uint8_t cXoff;
};

// Rewrites `block` (as the device reported it) with the settings; bytes and bits the library does
// not use are left as they were. A mode other than 1 or 2 is no COM server: the library never
// writes such a block, and the call leaves it untouched.
void fnApplyComServerSettings(uint8_t block[kComServerBlockSize], const ComServerSettings &settings);

// Status of a reported block: 0 no error; -2 an error bit (3 to 10, 14) of the status word is set;
// -3 with the drain test only: the drain word at offset 7 is not 0 (error bits not examined).
int fnEvaluateComServerStatus(const uint8_t block[kComServerBlockSize], bool drainTest);

} // namespace qortrans
