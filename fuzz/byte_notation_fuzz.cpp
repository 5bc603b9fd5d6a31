// Any text through the byte-notation decoder: never writes past the buffer it is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trans/codec/byte_notation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the decoder reads a zero-terminated text
    // Exactly the room the contract promises is enough: text length + 1.
    std::vector<unsigned char> out(text.size() + 1);
    const int n = qortrans::fnDecodeByteNotation(out.data(), out.size(), text.c_str());
    if (text.size() > qortrans::kByteNotationMaxText) {
        if (n != -1)
            __builtin_trap();
    } else if (n < 0 || static_cast<size_t>(n) > text.size() || (n > 0 && out[static_cast<size_t>(n)] != 0)) {
        __builtin_trap();
    }
    return 0;
}
