// The text conversion of a received file: keep what lies between a start and an end marker, turn
// the connection's line-end sequence into CR LF and drop filtered bytes. A small state machine fed
// piece by piece, so reads of any size give the same result. Pure logic, no Win32.
#pragma once

#include <cstddef>

namespace qortrans {

enum FilterMode { kFilterNone = 0, kFilterNul = 1, kFilterControl = 2, kFilterChars = 3 };

// Decoded settings (byte notation already applied). The pointers must stay valid while the
// converter runs. A marker of length 0 is absent; the line end is not empty.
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
size_t fnConvertPiece(const TextConversionSettings &settings, TextConversionState &state,
                      const unsigned char *in, size_t n, unsigned char *out);

} // namespace qortrans
