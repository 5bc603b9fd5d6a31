// Arbitrary bytes as an instructions configuration: the reader stays within the table and its
// fields, never reads the source past its end, and every pattern it stores is terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "trans/convert/instruction_config.h"
#include "trans/convert/instruction_pattern.h"

namespace {

struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
    bool ended;
};

int next(void *context)
{
    Source *s = static_cast<Source *>(context);
    if (s->ended)
        __builtin_trap(); // asked again after the end was reported
    if (s->pos >= s->size) {
        s->ended = true;
        return -1;
    }
    return s->data[s->pos++];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<qortrans::InstructionTable> table(new qortrans::InstructionTable());
    // The table persists from one input to the next, as it does between loads.
    Source source{data, size, 0, false};
    qortrans::fnReadInstructions(*table, next, &source);
    if (table->nInstructions < 0 || static_cast<size_t>(table->nInstructions) > qortrans::kMaxInstructions)
        __builtin_trap();
    for (int i = 0; i < table->nInstructions; ++i) {
        const char *pattern = table->entries[i].szPattern;
        if (memchr(pattern, 0, qortrans::kInstructionPatternSize) == nullptr)
            __builtin_trap();
        int number = 0;
        (void)qortrans::fnMatchInstruction(pattern, "ORDER 4711", number);
    }
    return 0;
}
