// Settings and data from the fuzz input through the text conversion: no piece writes beyond the
// promised capacity, and the output does not depend on how the data is cut into pieces.
//
// Input layout: byte 0 filter mode (0..4, 4 = an unknown mode), byte 1 piece size for the second
// run (1..64), bytes 2..5 the lengths of line end (0..8), start marker, end marker and filter
// characters (0..15 each), then those four texts as raw bytes, then the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "trans/convert/text_conversion.h"

namespace {

std::vector<unsigned char> convert(const qortrans::TextConversionSettings &settings, const uint8_t *data,
                                   size_t size, size_t pieceSize)
{
    qortrans::TextConversionState state = qortrans::fnBeginTextConversion(settings);
    std::vector<unsigned char> result;
    for (size_t from = 0; from < size; from += pieceSize) {
        const size_t n = size - from < pieceSize ? size - from : pieceSize;
        const size_t capacity = qortrans::fnConvertPieceCapacity(n, settings);
        std::unique_ptr<unsigned char[]> out(new unsigned char[capacity]); // exactly the promise
        const size_t written = qortrans::fnConvertPiece(settings, state, data + from, n, out.get());
        if (written > capacity)
            __builtin_trap();
        result.insert(result.end(), out.get(), out.get() + written);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    const size_t lengths[4] = {data[2] % 9u, data[3] % 16u, data[4] % 16u, data[5] % 16u};
    size_t offset = 6;
    std::vector<unsigned char> texts[4];
    for (int i = 0; i < 4; ++i) {
        const size_t n = lengths[i] < size - offset ? lengths[i] : size - offset;
        texts[i].assign(data + offset, data + offset + n);
        offset += n;
    }
    qortrans::TextConversionSettings settings;
    settings.filterMode = data[0] % 5;
    settings.lineEnd = texts[0].data();
    settings.lineEndLength = texts[0].size();
    settings.startMarker = texts[1].data();
    settings.startMarkerLength = texts[1].size();
    settings.endMarker = texts[2].data();
    settings.endMarkerLength = texts[2].size();
    settings.filterChars = texts[3].data();
    settings.filterCharsLength = texts[3].size();

    const uint8_t *body = data + offset;
    const size_t bodySize = size - offset;
    const std::vector<unsigned char> whole = convert(settings, body, bodySize, bodySize ? bodySize : 1);
    const std::vector<unsigned char> pieces = convert(settings, body, bodySize, 1 + data[1] % 64u);
    const std::vector<unsigned char> standard = convert(settings, body, bodySize, 341);
    if (pieces != whole || standard != whole)
        __builtin_trap();
    return 0;
}
