#include "trans/convert/instruction_pattern.h"
namespace qortrans {
bool fnMatchInstruction(const char *, const char *, int &) { return false; }
} // namespace qortrans
