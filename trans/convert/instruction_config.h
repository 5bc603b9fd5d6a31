// Reading the instructions configuration: whitespace-separated tokens, three per entry (pattern,
// code, keep flag), read the way the format "%s %d %d" reads them. Pure logic over a character
// source, so the Win32 loader, the tests and the fuzzer share it.
#pragma once

#include <cstddef>

namespace qortrans {

constexpr size_t kMaxInstructions = 256;
constexpr size_t kInstructionPatternSize = 256; // 255 characters + terminator

struct InstructionEntry {
    char szPattern[kInstructionPatternSize]; // decoded from the byte notation, zero-terminated
    int nCode;                               // notification code; its low 16 bits are posted
    int bKeepFile;                           // 1 = the instruction's file stays on disk
};

struct InstructionTable {
    InstructionEntry entries[kMaxInstructions];
    int nInstructions;
};

// Returns the next byte of the source (0..255), or -1 at its end. Any negative value counts as
// the end; the reader does not ask again once the end was reported.
using CharSource = int (*)(void *context);

// Sets nInstructions to 0 and reads entries in file order until the source ends.
//
// Each entry is read as "%s %d %d" would read it. White space is the C locale set (blank,
// \t \n \v \f \r), so entries may share or span lines. A token is a run of non-space bytes; a
// number is an optional sign and at least one digit, taken modulo 2^32 as a signed 32-bit value,
// and reading stops before the first byte that cannot continue it (that byte is left for the next
// token). When a number cannot be read, a sign in front of the offending byte has been consumed,
// the rest of the entry's numbers are not read, and the offending token starts the next entry:
// "A%s 12x 0" gives the entry "A%s" with code 12 and then the entry "x" with code 0.
//
// A pattern token that was read counts as an entry even when its numbers are missing or not
// numeric; the numbers that were not read keep the values their slot held before, so the table
// must persist between loads. The token is decoded from the byte notation into szPattern (the
// whole field is cleared first; a token that decodes to nothing gives an empty pattern, which never
// matches).
//
// A token of more than 255 bytes (counted as written, before decoding) is not an entry: it is
// read to its end and dropped, and the up to two numbers after it are read as for an entry and
// dropped too; a non-numeric token after it starts the next entry as usual. The slot it would
// have used is not touched.
//
// Once 256 entries are stored, reading stops and the rest of the source is not read.
void fnReadInstructions(InstructionTable &table, CharSource next, void *context);

} // namespace qortrans
