// Arbitrary bytes as a listening policy file: the reader never reads past the end, every report is
// one terminated line that names its line number, the counts stay within the tables, and the
// settings of any port can be taken and described.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "trans/policy/listen_policy.h"

namespace {

struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
    bool ended;
    int lines; // line ends seen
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
    if (s->data[s->pos] == '\n')
        ++s->lines;
    return s->data[s->pos++];
}

void report(void *context, int line, const char *text)
{
    const Source *s = static_cast<const Source *>(context);
    if (line < 1 || line > s->lines + 1 || std::strlen(text) >= 512 || std::strchr(text, '\n') != nullptr)
        __builtin_trap();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "line %d: ", line);
    if (std::strncmp(text, prefix, std::strlen(prefix)) != 0)
        __builtin_trap();
}

void sink(void *, const char *line)
{
    if (std::strlen(line) >= 256)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<qortrans::ListenPolicy> policy(new qortrans::ListenPolicy());
    Source source{data, size, 0, false, 0};
    qortrans::fnParseListenPolicy(*policy, next, &source, report, &source);
    if (policy->portCount > qortrans::kPolicyPorts || policy->all.networkCount > qortrans::kPolicyNetworks)
        __builtin_trap();
    for (uint32_t i = 0; i < policy->portCount; ++i) {
        const qortrans::PolicyScope &scope = policy->ports[i];
        if (scope.networkCount > qortrans::kPolicyNetworks || scope.port == 0)
            __builtin_trap();
        const qortrans::PolicySettings settings = qortrans::fnPolicyForPort(*policy, scope.port);
        // A scope whose list was voided lets everyone in.
        if (scope.voidedByLine > 0 && !qortrans::fnPolicyAllowsAddress(settings, 0xCB007109u))
            __builtin_trap();
        (void)qortrans::fnDecideAccept(settings, 0x7F000001u, 3, 200);
        // A peer that sends at exactly the lowest rate is never cut.
        if (qortrans::fnReceptionTooSlow(settings.minReceptionRate, 4500,
                                         static_cast<uint64_t>(settings.minReceptionRate) * 4))
            __builtin_trap();
    }
    qortrans::fnDescribeListenPolicy(*policy, sink, nullptr);
    return 0;
}
