// Byte notation: how every configurable byte sequence of the transfer library is written.
// "<" + decimal number + ">" is one byte (the number modulo 256); every other character stands
// for itself. Pure logic, no Win32.
#pragma once

#include <cstddef>

namespace qortrans {

// Longest text the decoder accepts (the fixed text fields hold 2047 characters + terminator).
constexpr size_t kByteNotationMaxText = 2047;

// Decodes `text` into `out` followed by a terminating zero byte and returns the number of decoded
// bytes (which may include zero bytes). An empty text returns 0 and leaves `out` untouched.
// Returns -1 and writes nothing when the text is longer than kByteNotationMaxText or when `out`
// (of `outSize` bytes) cannot hold the decoded bytes and the terminator. The decoded length never
// exceeds the text length, so strlen(text) + 1 bytes always suffice.
int fnDecodeByteNotation(unsigned char *out, size_t outSize, const char *text);

// Decodes a fixed text field of `fieldSize` bytes (zero-terminated within it, or full) into `out`,
// which must hold fieldSize bytes. Returns the decoded length; 0 for an empty field.
size_t fnDecodeByteNotationField(unsigned char *out, size_t outSize, const char *field, size_t fieldSize);

} // namespace qortrans
