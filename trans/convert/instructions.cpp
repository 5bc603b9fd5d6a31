#include "trans/convert/instructions.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "trans/convert/instruction_pattern.h"

namespace qortrans {

namespace {

InstructionTable instructionTable;
// Loads run on the host's thread while deliveries on worker threads read the table.
SRWLOCK instructionsLock = SRWLOCK_INIT;

int readFileChar(void *context) { return std::fgetc(static_cast<FILE *>(context)); }

} // namespace

int fnLoadInstructions()
{
    // Text mode and the bare name, so the file is looked up in the current directory.
    FILE *file = std::fopen("QORtransInstructions.cfg", "rt");
    if (file == nullptr)
        return -9;
    AcquireSRWLockExclusive(&instructionsLock);
    fnReadInstructions(instructionTable, &readFileChar, file);
    ReleaseSRWLockExclusive(&instructionsLock);
    std::fclose(file);
    return 0;
}

bool fnFindInstruction(const char *text, InstructionMatch &match)
{
    bool found = false;
    AcquireSRWLockShared(&instructionsLock);
    for (int i = 0; i < instructionTable.nInstructions && !found; ++i) {
        int number = 0;
        if (fnMatchInstruction(instructionTable.entries[i].szPattern, text, number)) {
            match = InstructionMatch{i, instructionTable.entries[i].nCode, instructionTable.entries[i].bKeepFile, number};
            found = true;
        }
    }
    ReleaseSRWLockShared(&instructionsLock);
    return found;
}

void fnCopyInstructionTable(InstructionTable &copy)
{
    AcquireSRWLockShared(&instructionsLock);
    std::memcpy(&copy, &instructionTable, sizeof copy);
    ReleaseSRWLockShared(&instructionsLock);
}

} // namespace qortrans
