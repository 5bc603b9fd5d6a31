// The instructions table of the library, read from "QORtransInstructions.cfg" in the process's
// current directory at every application registration and shared by every connection.
#pragma once

#include "trans/convert/instruction_config.h"

namespace qortrans {

// Reads the file into the table: 0 when read, -9 when it cannot be opened (the previous table
// stays in force).
int fnLoadInstructions();

// The first entry whose pattern matches `text` (zero-terminated, at most 1024 bytes): its index,
// code and keep flag and the number the instruction carried. False when no entry matches.
struct InstructionMatch {
    int index;
    int code;
    int keepFile;
    int number;
};
bool fnFindInstruction(const char *text, InstructionMatch &match);

// A copy of the current table (for tests and diagnostics).
void fnCopyInstructionTable(InstructionTable &copy);

} // namespace qortrans
