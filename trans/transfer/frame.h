// The bytes a framed TCP connection carries besides the payload: the 16-byte frame header, the
// DLE escaping of the payload and the four-byte abort signal. Pure logic, no Win32; the sender and
// the receiver feed reads of any size through these routines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

constexpr unsigned char kDLE = 0x10;
constexpr unsigned char kSOH = 0x01;
constexpr unsigned char kSTX = 0x02;
constexpr unsigned char kETX = 0x03;
constexpr unsigned char kEOT = 0x04;
constexpr unsigned char kCAN = 0x18;

constexpr size_t kFrameHeaderSize = 16;
constexpr size_t kAbortSignalSize = 4;
extern const unsigned char kAbortSignal[kAbortSignalSize]; // DLE CAN DLE EOT

// The longest payload a header can announce: the length is a signed 32-bit number.
constexpr uint64_t kMaxFramePayload = 0x7FFFFFFFu;

// Writes the header DLE SOH <length, 10 digits zero-padded> "|" <type digit> DLE STX, exactly as
// the format "%s%s%010d%s%1d%s%s" prints it. Returns false (nothing written) for a length above
// kMaxFramePayload or a type outside 0..9, which the header cannot announce. The length is taken
// whole: a file size of 4 GiB and more is refused, never announced by its low 32 bits.
bool fnBuildFrameHeader(unsigned char out[kFrameHeaderSize], uint64_t payloadLength, unsigned dataType);

// Result of scanning the start of a reception with the receiver's header format
// DLE SOH "%10d" "|" "%1d" DLE STX, scanf-style: `fields` counts the conversions assigned
// (0, 1 or 2); `length` is valid from 1 on, `dataType` at 2. Both conversions skip leading white
// space and take an optional sign, which counts towards the width; a length outside the int32
// range is taken modulo 2^32 as two's complement (wraps, does not saturate). The closing DLE STX is matched but, as nothing is assigned
// after it, cannot change `fields`: 2 means "length and type were read", not "header complete".
// Input that ends before the first conversion gives 0, not EOF.
struct FrameHeaderScan {
    int fields = 0;
    int32_t length = 0;
    int dataType = 0;
};
// Scans at most `n` bytes (stopping at a zero byte, as a C string scan does); never reads further.
FrameHeaderScan fnScanFrameHeader(const unsigned char *data, size_t n);

// Escapes `n` payload bytes into `out` (every DLE doubled) and returns the escaped length.
// `out` must hold 2 * n bytes.
size_t fnEscapeDle(const unsigned char *in, size_t n, unsigned char *out);

// Un-escaping state carried from one read of a reception to the next: whether the previous
// read ended on the first half of a DLE pair (whose second half then opens this read).
struct DleUnescapeState {
    bool pendingPairHalf = false;
};
// Un-escapes one read into `out` (which must hold `n` bytes; `out` may be `in`) and returns the
// number of bytes written. A DLE is written as soon as it arrives and a DLE right after it (in
// this read or at the start of the next) is dropped as the second half of its pair; a DLE before
// any other byte (the header's DLE SOH and DLE STX, the abort signal) stays as it is. Feeding a
// stream read by read therefore gives exactly what un-escaping it in one piece gives, however the
// reads split it. Start every reception with a fresh state. When a reception completes with
// `pendingPairHalf` set, the next byte on the wire is the second half of that pair.
size_t fnUnescapeDle(DleUnescapeState &state, const unsigned char *in, size_t n, unsigned char *out);

// The first DLE in `n` bytes, or null. A word at a time: the C library's memchr of the Windows
// build is a loop over single bytes, and every read of a reception is scanned for DLEs.
const unsigned char *fnFindDle(const unsigned char *bytes, size_t n);

// Where a frame header begins inside escaped payload bytes: the offset of the DLE of a DLE SOH
// whose DLE opens no pair, -1 when `pairOpen` (the bytes before ended on a DLE that opened a pair)
// and the read begins with SOH, or `n` when none begins here. A sender never puts one there (every
// payload DLE is doubled), so it means the frame being read was given up by its sender, which then
// went on with its next frame.
int64_t fnFindFrameStart(bool pairOpen, const unsigned char *in, size_t n);

// True when the abort signal stands anywhere in `read`, or is split between the end of `tail`
// (the raw bytes of the previous read, at most 64 of them; only its last 3 matter) and the start
// of `read`, as 1+3, 2+2 or 3+1 bytes. A signal spread over three or more reads, which takes a
// read of 1 or 2 bytes in its middle, is not found: the tail holds the previous read only.
bool fnFindAbortSignal(const unsigned char *tail, size_t tailLen, const unsigned char *read, size_t n);
// Where the first abort signal that fnFindAbortSignal would find ends: the offset in `read` just
// after its last byte (1 to 3 for a signal split with the tail), or 0 when there is none. What
// follows it in the same read belongs to whatever the peer sends next.
size_t fnAbortSignalEnd(const unsigned char *tail, size_t tailLen, const unsigned char *read, size_t n);

} // namespace qortrans
