// The text conversion of a received file: keep what lies between a start and an end marker, turn
// the connection's line-end sequence into CR LF and drop filtered bytes. A small state machine fed
// piece by piece, so reads of any size give the same result. Pure logic, no Win32.
#pragma once

#include <cstddef>

namespace qortrans {

enum FilterMode { kFilterNone = 0, kFilterNul = 1, kFilterControl = 2, kFilterChars = 3 };

// Decoded settings (byte notation already applied). The pointers must stay valid while the
// converter runs. A marker of length 0 (or a null pointer) is absent. The line end is never empty
// in a valid connection; an empty one converts no line ends and exempts no byte from the filter.
// Filter modes other than those of FilterMode remove nothing; in kFilterChars mode every byte of
// filterChars (zero bytes included, as the decoded length counts) is removed.
struct TextConversionSettings {
    const unsigned char *lineEnd = nullptr;
    size_t lineEndLength = 0;
    const unsigned char *startMarker = nullptr;
    size_t startMarkerLength = 0;
    const unsigned char *endMarker = nullptr;
    size_t endMarkerLength = 0;
    int filterMode = kFilterNone;
    const unsigned char *filterChars = nullptr;
    size_t filterCharsLength = 0;
};

struct TextConversionState {
    bool started = false;
    bool ended = false;
    size_t startMatch = 0;
    size_t endMatch = 0;
    size_t lineEndMatch = 0;
};

// Starts a conversion: `started` is true at once when there is no start marker.
TextConversionState fnBeginTextConversion(const TextConversionSettings &settings);

// Room that fnConvertPiece may need for a piece of `n` bytes: every byte can become CR LF, and
// the start marker is written again when it is found.
inline size_t fnConvertPieceCapacity(size_t n, const TextConversionSettings &settings)
{
    return 2 * n + settings.startMarkerLength;
}

// Converts one piece into `out` (of at least fnConvertPieceCapacity bytes) and returns the bytes
// written. Once the end marker has been found, state.ended is true and the rest of the piece
// (and of every later piece) is dropped.
//
// Per byte, in this order: the end marker (only after the start), the start marker (only before
// it; when found, all but its last byte are written), then - after the start - the filter, the
// line-end rule and the byte itself. "The filter" removes a byte that its mode selects unless the
// byte occurs in the line end; the same rule applies to the re-written start marker bytes and to
// the last byte of the end marker, which bypass the line-end rule. Each of the three texts is
// found by a matcher that does not back up: on a mismatch its counter restarts at 0, or at 1
// when the byte equals the text's first byte, so "AAB" is not found in "AAAB". All state lives in
// `state`, so the result does not depend on how the input is cut into pieces.
size_t fnConvertPiece(const TextConversionSettings &settings, TextConversionState &state,
                      const unsigned char *in, size_t n, unsigned char *out);

} // namespace qortrans
