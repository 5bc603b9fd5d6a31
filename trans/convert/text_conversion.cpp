#include "trans/convert/text_conversion.h"

namespace qortrans {
namespace {

size_t usableLength(const unsigned char *text, size_t length) { return text != nullptr ? length : 0; }

// The simple matcher shared by the markers and the line end. Returns true when `b` completes the
// text; the counter then starts over.
bool advance(size_t &k, const unsigned char *m, size_t length, unsigned char b)
{
    if (k >= length)
        k = 0; // a counter from a foreign state must not index past the text
    if (b == m[k])
        ++k;
    else
        k = (b == m[0]) ? 1 : 0;
    if (k == length) {
        k = 0;
        return true;
    }
    return false;
}

// Byte classes of one piece's settings, built once per piece instead of searching the (up to
// 2047 bytes long) filter characters for every byte.
struct ByteClasses {
    bool inLineEnd[256] = {};
    bool removed[256] = {}; // selected by the filter mode and not part of the line end

    explicit ByteClasses(const TextConversionSettings &s)
    {
        const size_t lineEndLength = usableLength(s.lineEnd, s.lineEndLength);
        for (size_t i = 0; i < lineEndLength; ++i)
            inLineEnd[s.lineEnd[i]] = true;
        switch (s.filterMode) {
        case kFilterNul:
            removed[0] = true;
            break;
        case kFilterControl:
            for (int c = 0; c < 0x20; ++c)
                removed[c] = true;
            break;
        case kFilterChars: {
            const size_t n = usableLength(s.filterChars, s.filterCharsLength);
            for (size_t i = 0; i < n; ++i)
                removed[s.filterChars[i]] = true;
            break;
        }
        default:
            break;
        }
        for (int c = 0; c < 256; ++c)
            if (inLineEnd[c])
                removed[c] = false;
    }
};

} // namespace

TextConversionState fnBeginTextConversion(const TextConversionSettings &settings)
{
    TextConversionState state;
    state.started = usableLength(settings.startMarker, settings.startMarkerLength) == 0;
    return state;
}

size_t fnConvertPiece(const TextConversionSettings &settings, TextConversionState &state,
                      const unsigned char *in, size_t n, unsigned char *out)
{
    if (state.ended || in == nullptr || n == 0)
        return 0;
    const ByteClasses classes(settings);
    const unsigned char *const lineEnd = settings.lineEnd;
    const size_t lineEndLength = usableLength(settings.lineEnd, settings.lineEndLength);
    const unsigned char *const startMarker = settings.startMarker;
    const size_t startLength = usableLength(settings.startMarker, settings.startMarkerLength);
    const unsigned char *const endMarker = settings.endMarker;
    const size_t endLength = usableLength(settings.endMarker, settings.endMarkerLength);

    size_t written = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = in[i];

        if (state.started && endLength > 0 && advance(state.endMatch, endMarker, endLength, b)) {
            state.ended = true;
            if (!classes.removed[b])
                out[written++] = b;
            return written;
        }

        if (!state.started && startLength > 0 && advance(state.startMatch, startMarker, startLength, b)) {
            // The marker's bytes were dropped while it was being recognised; they are the
            // marker's own bytes, since the matcher only completes on an unbroken run.
            for (size_t j = 0; j + 1 < startLength; ++j)
                if (!classes.removed[startMarker[j]])
                    out[written++] = startMarker[j];
            state.started = true;
        }
        if (!state.started)
            continue;

        bool remove = classes.removed[b];
        if (lineEndLength > 0) {
            if (advance(state.lineEndMatch, lineEnd, lineEndLength, b)) {
                out[written++] = 0x0D;
                out[written++] = 0x0A;
            }
            if (classes.inLineEnd[b])
                remove = true;
        }
        if (!remove)
            out[written++] = b;
    }
    return written;
}

} // namespace qortrans
