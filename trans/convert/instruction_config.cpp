#include "trans/convert/instruction_config.h"
namespace qortrans {
void fnReadInstructions(InstructionTable &table, CharSource, void *) { table.nInstructions = 0; }
} // namespace qortrans
