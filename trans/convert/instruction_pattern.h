// Matching a received instruction against one pattern of the instructions table. A pattern is a
// scanf-style format with exactly one string conversion that captures a number: "ORDER%s" matches
// "ORDER 4711" and yields 4711. Patterns come from the configuration file and texts from a peer,
// so this is a bounded matcher of our own, never the C library's scanf. Pure logic, no Win32.
#pragma once

namespace qortrans {

constexpr int kInstructionCaptureMax = 255; // the longest string a pattern may capture

// Scans `text` (zero-terminated) with `pattern` (zero-terminated) and reports whether the entry
// matches; `number` receives the integer only on a match and is left alone otherwise.
//
// The pattern may hold literal characters, white space, "%%" and exactly one string conversion
// "%s" or "%Ns" (N a decimal width from 1; widths above 255 count as 255). Anything else - a
// second "%s", any other conversion ("%d", "%c", "%[", "%n", ...), an assignment suppression
// ("%*s"), a size prefix ("%ls", "%hs", "%I64s"), a width of 0, a lone "%" at the end, or no
// conversion at all - makes the pattern never match, wherever it stands in the pattern.
//
// Up to the conversion, scanning works as a scanf would:
//  - white space in the pattern (the C locale set: blank, \t \n \v \f \r) skips any run of white
//    space in the text, also an empty one;
//  - "%%" matches one "%" of the text, without skipping white space before it;
//  - every other character must equal the next byte of the text (bytes compare unsigned).
// The conversion skips leading white space and captures up to N (or 255) non-space bytes; at the
// end of the text there is nothing to capture and the pattern does not match. Whatever follows
// the conversion in the pattern is not compared: the one assignment has been made by then.
//
// The captured string then has to scan as "%d": an optional "+" or "-" and at least one digit;
// digits after the first non-digit are ignored ("4711abc" gives 4711). The value is taken
// modulo 2^32 and read as a signed 32-bit integer ("4294967297" gives 1, "2147483648" gives
// INT_MIN).
bool fnMatchInstruction(const char *pattern, const char *text, int &number);

} // namespace qortrans
