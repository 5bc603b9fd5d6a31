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

// Returns the next byte of the source (0..255), or -1 at its end.
using CharSource = int (*)(void *context);

// Sets nInstructions to 0 and reads entries in file order until the source ends. A pattern token
// that was read counts as an entry even when its numbers are missing or not numeric; the numbers
// that were not read keep the values their slot held before. A token of more than 255 characters
// is not an entry (it is skipped together with its numbers). Entries beyond 256 are ignored.
void fnReadInstructions(InstructionTable &table, CharSource next, void *context);

} // namespace qortrans
