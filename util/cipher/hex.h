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

// The same two directions over UTF-16LE text (two bytes a character, low byte first), for text
// that needs no code page conversion: hexadecimal digits are ASCII, and every ANSI code page
// keeps ASCII as it is. fnHexEncodeWide writes 2 * n characters (4 * n bytes), no terminator.
void fnHexEncodeWide(const unsigned char *bytes, size_t n, unsigned char *text16);

// Reads the 2 * n characters at `text16` as fnHexDecodeLenient reads digits. Result: kHexAscii
// when all of them are ASCII and none is zero (`bytes` then holds the n bytes); kHexHasZero at a
// zero character; kHexNotAscii when a character above 0x7F comes first (the text then needs the
// code page conversion; `bytes` holds nothing of use). Never reads beyond the 2 * n characters.
// Its vector rounds read 16 characters at a time, so a text that ends (with a zero) before its
// 2 * n characters may be read up to 15 characters beyond its zero: the caller must know that
// all 2 * n characters may be read.
enum HexWideResult { kHexAscii, kHexHasZero, kHexNotAscii };
HexWideResult fnHexDecodeWideAscii(const unsigned char *text16, size_t n, unsigned char *bytes);

// The same a character at a time, for a text that may end before its 2 * n characters: nothing
// after the first zero character is read.
HexWideResult fnHexDecodeWideAsciiInOrder(const unsigned char *text16, size_t n, unsigned char *bytes);

} // namespace qorutil
