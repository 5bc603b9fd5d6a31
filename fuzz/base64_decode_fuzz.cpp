// Any bytes through the Base64 decoder, handed over in pieces of a size the input chooses: the
// result must equal a decoder that reads one byte at a time, and encoding the result again and
// decoding that must give it back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/digest/base64.h"
#include "util/digest/memory_stream.h"

namespace {

std::vector<unsigned char> referenceDecode(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> out;
    size_t pos = 0;
    for (;;) {
        int values[4] = {0, 0, 0, 0};
        int count = 0;
        while (count < 4 && pos < size) {
            const int v = qorutil::fnBase64Value(data[pos++]);
            if (v >= 0)
                values[count++] = v;
        }
        if (count == 0)
            break;
        const uint32_t acc = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) | (uint32_t(values[2]) << 6) |
                             uint32_t(values[3]);
        const unsigned char bytes[3] = {static_cast<unsigned char>(acc >> 16), static_cast<unsigned char>(acc >> 8),
                                        static_cast<unsigned char>(acc)};
        out.insert(out.end(), bytes, bytes + (count - 1));
        if (count < 4)
            break;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace qorutil;
    if (size < 2)
        return 0;
    const size_t piece = data[0] % 8 == 0 ? 0 : 1 + data[0] * 37u;
    const int linesize = static_cast<int8_t>(data[1]);
    data += 2;
    size -= 2;

    MemorySource in(data, size, piece);
    MemorySink out;
    if (fnDecodeBase64Stream(in, out) != kB64Done)
        __builtin_trap();
    if (out.bytes() != referenceDecode(data, size))
        __builtin_trap();

    MemorySource again(out.bytes().data(), out.bytes().size(), piece);
    MemorySink text;
    if (fnEncodeBase64Stream(again, text, linesize) != kB64Done)
        __builtin_trap();
    MemorySource textIn(text.bytes().data(), text.bytes().size());
    MemorySink back;
    if (fnDecodeBase64Stream(textIn, back) != kB64Done || back.bytes() != out.bytes())
        __builtin_trap();
    return 0;
}
