// Matching a received instruction against one pattern of the instructions table. A pattern is a
// scanf-style format with exactly one string conversion that captures a number: "ORDER%s" matches
// "ORDER 4711" and yields 4711. Patterns come from the configuration file and texts from a peer,
// so this is a bounded matcher of our own, never the C library's scanf. Pure logic, no Win32.
#pragma once

namespace qortrans {

constexpr int kInstructionCaptureMax = 255; // the longest string a pattern may capture

// Scans `text` (zero-terminated) with `pattern` (zero-terminated): literal characters must
// match, white space in the pattern matches any run of white space (also none), "%%" matches "%",
// and one "%s" (or "%Ns") captures a run of non-space characters of at most 255. The entry
// matches when exactly that one string was captured and it begins with a decimal integer (as
// "%d" scans it); `number` then receives the integer. Any other conversion in the pattern, or none
// at all, never matches.
bool fnMatchInstruction(const char *pattern, const char *text, int &number);

} // namespace qortrans
