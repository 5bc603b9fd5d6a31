// A pattern and a text, both from the fuzz input (split at the first zero byte), through the
// instruction matcher: it reads neither past its terminator, and bytes after a matched number
// that begin with white space never change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "trans/convert/instruction_pattern.h"

namespace {

// An exactly sized heap copy, so the sanitizer sees every read past the terminator.
std::unique_ptr<char[]> copyOf(const uint8_t *data, size_t n, const char *suffix = "")
{
    const size_t extra = std::strlen(suffix);
    std::unique_ptr<char[]> s(new char[n + extra + 1]);
    std::memcpy(s.get(), data, n);
    std::memcpy(s.get() + n, suffix, extra);
    s[n + extra] = 0;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *zero = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const size_t patternLength = zero ? static_cast<size_t>(zero - data) : size;
    const uint8_t *textStart = zero ? zero + 1 : data + size;
    const size_t rest = size - static_cast<size_t>(textStart - data);
    const uint8_t *textZero = static_cast<const uint8_t *>(std::memchr(textStart, 0, rest));
    const size_t textLength = textZero ? static_cast<size_t>(textZero - textStart) : rest;

    const auto pattern = copyOf(data, patternLength);
    const auto text = copyOf(textStart, textLength);
    int number = 0x5A5A5A5A;
    const bool matched = qortrans::fnMatchInstruction(pattern.get(), text.get(), number);
    if (!matched && number != 0x5A5A5A5A)
        __builtin_trap();

    // Appending " x" cannot complete a literal in front of a capture in a way that captures a
    // number, nor extend a captured number.
    const auto longer = copyOf(textStart, textLength, " x");
    int again = 0x5A5A5A5A;
    const bool matchedAgain = qortrans::fnMatchInstruction(pattern.get(), longer.get(), again);
    if (matchedAgain != matched || (matched && again != number))
        __builtin_trap();
    return 0;
}
