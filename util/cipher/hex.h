// Hexadecimal text of cipher bytes: uppercase out, and the lenient reading back in, where only
// "0"-"9" and "A"-"F" are digits. Pure logic, no Win32.
#pragma once

#include <cstddef>

namespace qorutil {

// Writes 2 * n uppercase digits, high half first; no terminator.
void fnHexEncode(const unsigned char *bytes, size_t n, char *digits);

// Reads 2 * n characters, two a byte, high half first. At the first character of a pair that is
// not a digit the byte keeps the value gathered so far ("7a" gives 7, "a7" gives 0) and
// reading goes on with the next pair. Never reads beyond the 2 * n characters.
void fnHexDecodeLenient(const char *digits, size_t n, unsigned char *bytes);

} // namespace qorutil
