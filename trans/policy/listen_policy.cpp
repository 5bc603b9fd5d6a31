/*
 * Turns a line-based text into a ListenPolicy and answers, without any socket or file access,
 * whether a peer may connect and whether a reception or an idle connection has passed its limits.
 * fnParseListenPolicy splits the byte source into lines; LineReader breaks each into tokens and
 * writes the result into the scope of all ports or of one port. fnPolicyForPort then overlays the
 * port's scope on the common one to give a flat PolicySettings, from which the accept and size
 * checks decide. There is no shared mutable state: the caller owns the policy and must have parsed
 * into it before asking for a port's settings.
 */
#include "trans/policy/listen_policy.h"

#include <cstdio>
#include <cstring>

namespace qortrans {
namespace {

constexpr size_t kMaxTokens = 8;
constexpr size_t kShownToken = 40; // how much of an offending token a report quotes

enum class Key {
    Allow,
    MaxReceptionBytes,
    IdleCloseMs,
    MaxConnectionsPerPeer,
    MinReceptionRate,
    MaxConnections,
    Unframed,
    Unknown
};

struct KeyName {
    const char *name;
    Key key;
};
constexpr KeyName kKeys[] = {
    {"allow", Key::Allow},
    {"max-reception-bytes", Key::MaxReceptionBytes},
    {"idle-close-ms", Key::IdleCloseMs},
    {"max-connections-per-peer", Key::MaxConnectionsPerPeer},
    {"min-reception-rate", Key::MinReceptionRate},
    {"max-connections", Key::MaxConnections},
    {"unframed", Key::Unframed},
};

// The comparison is exact and case-sensitive, so "Allow" gives Key::Unknown and its line is
// reported.
Key keyOf(const char *token)
{
    for (const KeyName &k : kKeys)
        if (std::strcmp(token, k.name) == 0)
            return k.key;
    return Key::Unknown;
}

// A token as a report quotes it: at most kShownToken characters, printable ASCII only, so that a
// report stays one readable line whatever the file holds.
struct Quoted {
    explicit Quoted(const char *token)
    {
        size_t n = 0;
        const char *p = token;
        // Bytes from 0x80 up become '?' whether char is signed or not: they are either negative or
        // above 0x7E, and both fail the test.
        for (; *p != '\0' && n < kShownToken; ++p)
            text[n++] = (*p >= 0x20 && *p < 0x7F) ? *p : '?';
        // The loop stopped with text left over, so the cut is marked by dots; a token of exactly
        // 40 characters gets none.
        if (*p != '\0') {
            text[n++] = '.';
            text[n++] = '.';
            text[n++] = '.';
        }
        text[n] = '\0';
    }
    // Room for 40 characters, three dots and the terminating NUL.
    char text[kShownToken + 4];
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal digits only, at most 2^32 - 1.
bool parseUnsigned(const char *text, uint32_t &value)
{
    if (*text == '\0')
        return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after every digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit value cannot wrap however long the text is. 4294967295 passes; 4294967296 fails
        // at its last digit.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

void clearScope(PolicyScope &scope, uint16_t port)
{
    // All-zero bytes mean "nothing set" because Unset is the first enumerator, 0, of AllowState,
    // UnframedState and PolicyLimit::State. Reordering those enums would break this.
    std::memset(&scope, 0, sizeof scope);
    scope.port = port;
}

// Handles one line at a time and keeps only the current line number between calls; everything
// learned goes into the policy it refers to, which must outlive the reader. Each rejected line
// ends in exactly one emit, so malformedLines counts lines.
class LineReader {
public:
    LineReader(ListenPolicy &policy, PolicyReport report, void *context)
        : policy_(policy), report_(report), context_(context)
    {
    }

    // Splits the text in place: blanks after tokens become NULs and the tokens point into the
    // caller's buffer, so they are valid only until the next line is read into it.
    void line(int number, char *text, bool overlong)
    {
        number_ = number;
        // Tested before comments are stripped, so an overlong comment line is reported as well.
        if (overlong) {
            fail("the line is longer than 1023 characters; the line is ignored");
            return;
        }
        // A '#' starts a comment anywhere; a line whose first character is ';' is a comment too.
        char *hash = std::strchr(text, '#');
        if (hash != nullptr)
            *hash = '\0';
        char *tokens[kMaxTokens];
        size_t count = 0;
        for (char *p = text; *p != '\0';) {
            while (isBlank(*p))
                ++p;
            if (*p == '\0')
                break;
            // Leading blanks are already skipped here, so an indented ';' also starts a comment.
            // Behind the first token a ';' is an ordinary character.
            if (count == 0 && *p == ';')
                return;
            // Tokens past the array are counted but not stored.
            if (count < kMaxTokens)
                tokens[count] = p;
            ++count;
            while (*p != '\0' && !isBlank(*p))
                ++p;
            if (*p != '\0')
                *p++ = '\0';
        }
        if (count == 0)
            return;
        // Keeps later indexing inside the array. The longest valid line has three tokens (port,
        // name, value), so a line capped at eight still has too many values and is rejected.
        if (count > kMaxTokens)
            count = kMaxTokens;
        setting(tokens, count);
    }

private:
    // Reads an optional port or "*", the setting's name and its value. For "8080 idle-close-ms
    // 5000" at becomes 1 and values is 3 - 1 - 1 = 1; without a port at stays 0.
    void setting(char **tokens, size_t count)
    {
        size_t at = 0;
        uint16_t port = 0;
        bool scoped = false;
        const char *first = tokens[0];
        if (std::strcmp(first, "*") == 0) {
            // "*" means the same as writing no port: scoped stays false and the line goes to the
            // scope of all ports.
            at = 1;
        } else if (first[0] >= '0' && first[0] <= '9') {
            uint32_t value = 0;
            // Port 0 must be refused, since a scope with port 0 stands for all ports in voidScope
            // and describeScope.
            if (!parseUnsigned(first, value) || value < 1 || value > 65535) {
                fail("\"%s\" is not a port from 1 to 65535 (or * for all ports); the line is ignored", Quoted(first).text);
                return;
            }
            port = static_cast<uint16_t>(value);
            scoped = true;
            at = 1;
        }
        if (at >= count) {
            fail("a port without a setting; the line is ignored");
            return;
        }
        const char *name = tokens[at];
        const Key key = keyOf(name);
        if (key == Key::Unknown) {
            fail("unknown setting \"%s\" (allow, max-reception-bytes, idle-close-ms, max-connections-per-peer, "
                 "min-reception-rate, max-connections, unframed); the line is ignored",
                 Quoted(name).text);
            return;
        }
        // Looked up only after the name is known to be valid, so a misspelt setting does not use
        // up one of the port entries.
        PolicyScope *scope = scoped ? portScope(port) : &policy_.all;
        if (scope == nullptr) {
            fail("more than %u ports with settings of their own; the line for port %u is ignored",
                 static_cast<unsigned>(kPolicyPorts), static_cast<unsigned>(port));
            return;
        }
        const size_t values = count - at - 1;
        // Handled apart from the other settings because a bad allow line changes the scope instead
        // of merely being ignored; a wrong number of values is passed on as a null text.
        if (key == Key::Allow) {
            allow(*scope, values == 1 ? tokens[at + 1] : nullptr, values);
            return;
        }
        if (values != 1) {
            // The name can be quoted as it is, because it matched an entry of kKeys.
            fail("%s takes one value, not %u; the line is ignored", name, static_cast<unsigned>(values));
            return;
        }
        const char *text = tokens[at + 1];
        if (key == Key::Unframed) {
            if (std::strcmp(text, "refuse") == 0) {
                scope->unframed = UnframedState::Refuse;
            } else if (std::strcmp(text, "deliver") == 0) {
                scope->unframed = UnframedState::Deliver;
            } else {
                fail("unframed: \"%s\" is not refuse or deliver; the line is ignored", Quoted(text).text);
                return;
            }
            ++policy_.settingLines;
            return;
        }
        // Starts as None, not Unset: a port's "none" has to override a limit of all ports, while
        // Unset would let that limit through.
        PolicyLimit limit{PolicyLimit::None, 0};
        if (std::strcmp(text, "none") != 0) {
            uint32_t value = 0;
            // In PolicySettings a 0 means "no limit" for the other numbers, so a 0 in the file
            // would silently switch them off. The reception size has its own limitReception flag,
            // so 0 is a real limit there.
            const bool zeroAllowed = key == Key::MaxReceptionBytes;
            if (!parseUnsigned(text, value) || (value == 0 && !zeroAllowed)) {
                fail("%s: \"%s\" is not a number from %u to 4294967295 or none; the line is ignored", name,
                     Quoted(text).text,
                     zeroAllowed ? 0u : 1u);
                return;
            }
            limit = PolicyLimit{PolicyLimit::Value, value};
        }
        // Only MaxConnectionsPerPeer can reach the default, as Allow, Unframed and Unknown have
        // returned above. A repeated setting overwrites the earlier one, so the last line wins.
        switch (key) {
        case Key::MaxReceptionBytes: scope->maxReceptionBytes = limit; break;
        case Key::IdleCloseMs: scope->idleCloseMs = limit; break;
        case Key::MinReceptionRate: scope->minReceptionRate = limit; break;
        case Key::MaxConnections: scope->maxConnections = limit; break;
        default: scope->maxConnectionsPerPeer = limit; break;
        }
        ++policy_.settingLines;
    }

    void allow(PolicyScope &scope, const char *text, size_t values)
    {
        if (text != nullptr && std::strcmp(text, "any") == 0) {
            scope.allow = AllowState::Any;
            ++policy_.settingLines;
            return;
        }
        PolicyNetwork network{};
        if (text == nullptr) {
            voidScope(scope, "allow takes one address or network, not %u", static_cast<unsigned>(values));
        } else if (!fnParseIPv4Network(text, network)) {
            voidScope(scope, "allow: \"%s\" is not an IPv4 address or address/prefix", Quoted(text).text);
        } else if (scope.allow != AllowState::Any) {
            // One network too many voids the whole list, since dropping just that network would
            // shut out its peers.
            if (scope.networkCount >= kPolicyNetworks) {
                voidScope(scope, "more than %u allow lines", static_cast<unsigned>(kPolicyNetworks));
                return;
            }
            scope.networks[scope.networkCount++] = network;
            scope.allow = AllowState::List;
            ++policy_.settingLines;
        }
    }

    // An allow line that cannot be read must not shut out peers the operator meant to let in:
    // the scope's list is dropped and every address may connect, which the report says loudly.
    template <class... Args> void voidScope(PolicyScope &scope, const char *what, Args... args)
    {
        char reason[256];
        std::snprintf(reason, sizeof reason, what, args...);
        // Keeps the first line that voided the scope; describeScope shows this number.
        if (scope.voidedByLine == 0)
            scope.voidedByLine = number_;
        // Any, rather than Unset, keeps later allow lines from building a partial list again and
        // keeps a port from falling back to the list of all ports.
        scope.allow = AllowState::Any;
        scope.networkCount = 0;
        if (scope.port == 0)
            fail("%s; the allow list for all ports is void: EVERY ADDRESS may connect to every port without an allow "
                 "list of its own",
                 reason);
        else
            fail("%s; the allow list of port %u is void: EVERY ADDRESS may connect to port %u", reason,
                 static_cast<unsigned>(scope.port), static_cast<unsigned>(scope.port));
    }

    // Gives the one scope of a port, creating it on first use, so lines for the same port add up
    // wherever they stand in the file. Null when the port is new and all kPolicyPorts entries are
    // taken. The pointer refers to a fixed array and stays valid as more ports are added.
    PolicyScope *portScope(uint16_t port)
    {
        for (uint32_t i = 0; i < policy_.portCount; ++i)
            if (policy_.ports[i].port == port)
                return &policy_.ports[i];
        if (policy_.portCount >= kPolicyPorts)
            return nullptr;
        PolicyScope &scope = policy_.ports[policy_.portCount++];
        clearScope(scope, port);
        return &scope;
    }

    // Reports the line with its number; the texts it quotes are made by Quoted.
    template <class... Args> void fail(const char *what, Args... args)
    {
        char text[400];
        std::snprintf(text, sizeof text, what, args...);
        emit(text);
    }

    // Chosen over the template for a text without arguments, which is then passed on as it stands
    // and not read as a format.
    void fail(const char *what) { emit(what); }

    void emit(const char *what)
    {
        // Counted before the callback is checked, so the count is right even when the caller wants
        // no reports.
        ++policy_.malformedLines;
        if (report_ == nullptr)
            return;
        char text[512];
        std::snprintf(text, sizeof text, "line %d: %s", number_, what);
        report_(context_, number_, text);
    }

    ListenPolicy &policy_;
    PolicyReport report_;
    void *context_;
    int number_ = 0;
};

uint32_t limitValue(const PolicyLimit &limit) { return limit.state == PolicyLimit::Value ? limit.value : 0; }

// Overwrites only what the scope sets, so it must run for all ports first and for the port second.
// With "idle-close-ms 5000" for all ports, a port that says "none" ends with 0 and a port that
// says nothing keeps 5000.
void applyScope(PolicySettings &out, const PolicyScope &scope)
{
    if (scope.allow == AllowState::Any) {
        out.restrictAddresses = false;
        out.networkCount = 0;
    } else if (scope.allow == AllowState::List) {
        // The list is replaced, not merged. Entries of a longer earlier list may remain behind
        // networkCount, which is why readers must stop at that count.
        out.restrictAddresses = true;
        std::memcpy(out.networks, scope.networks, sizeof(PolicyNetwork) * scope.networkCount);
        out.networkCount = scope.networkCount;
    }
    if (scope.maxReceptionBytes.state != PolicyLimit::Unset) {
        // The flag keeps a limit of 0 apart from no limit; with both stored as 0 in
        // maxReceptionBytes, only limitReception tells them apart.
        out.limitReception = scope.maxReceptionBytes.state == PolicyLimit::Value;
        out.maxReceptionBytes = out.limitReception ? scope.maxReceptionBytes.value : 0;
    }
    if (scope.idleCloseMs.state != PolicyLimit::Unset)
        out.idleCloseMs = scope.idleCloseMs.state == PolicyLimit::Value ? scope.idleCloseMs.value : 0;
    if (scope.maxConnectionsPerPeer.state != PolicyLimit::Unset)
        out.maxConnectionsPerPeer = limitValue(scope.maxConnectionsPerPeer);
    if (scope.minReceptionRate.state != PolicyLimit::Unset)
        out.minReceptionRate = limitValue(scope.minReceptionRate);
    if (scope.maxConnections.state != PolicyLimit::Unset)
        out.maxConnections = limitValue(scope.maxConnections);
    if (scope.unframed != UnframedState::Unset)
        out.refuseUnframed = scope.unframed == UnframedState::Refuse;
}

void describeLimit(char *out, size_t size, const PolicyLimit &limit, const char *unit)
{
    if (limit.state == PolicyLimit::Value)
        std::snprintf(out, size, "%lu%s", static_cast<unsigned long>(limit.value), unit);
    else
        std::snprintf(out, size, "%s", limit.state == PolicyLimit::None ? "none" : "-");
}

// Emits a heading and then only the settings this scope has itself, so a port's block shows its
// overrides and not the values it inherits. The same line buffer is reused for each call, so a
// sink that keeps the text must copy it.
void describeScope(const PolicyScope &scope, PolicyLineSink sink, void *context)
{
    char line[256];
    if (scope.port == 0)
        std::snprintf(line, sizeof line, "all ports:");
    else
        std::snprintf(line, sizeof line, "port %u:", static_cast<unsigned>(scope.port));
    sink(context, line);
    if (scope.allow == AllowState::List) {
        for (uint32_t i = 0; i < scope.networkCount; ++i) {
            char address[16];
            fnFormatIPv4(scope.networks[i].base, address);
            std::snprintf(line, sizeof line, "  allow %s/%u", address, static_cast<unsigned>(scope.networks[i].prefix));
            sink(context, line);
        }
    } else if (scope.allow == AllowState::Any) {
        if (scope.voidedByLine > 0)
            std::snprintf(line, sizeof line, "  allow any address (the allow list is void: line %d cannot be read)",
                          scope.voidedByLine);
        else
            std::snprintf(line, sizeof line, "  allow any address");
        sink(context, line);
    }
    char value[32];
    if (scope.maxReceptionBytes.state != PolicyLimit::Unset) {
        describeLimit(value, sizeof value, scope.maxReceptionBytes, " bytes");
        std::snprintf(line, sizeof line, "  largest reception: %s", value);
        sink(context, line);
    }
    if (scope.idleCloseMs.state != PolicyLimit::Unset) {
        describeLimit(value, sizeof value, scope.idleCloseMs, " ms");
        std::snprintf(line, sizeof line, "  idle close after: %s", value);
        sink(context, line);
    }
    if (scope.maxConnectionsPerPeer.state != PolicyLimit::Unset) {
        describeLimit(value, sizeof value, scope.maxConnectionsPerPeer, "");
        std::snprintf(line, sizeof line, "  connections per peer address: %s", value);
        sink(context, line);
    }
    if (scope.maxConnections.state != PolicyLimit::Unset) {
        describeLimit(value, sizeof value, scope.maxConnections, "");
        std::snprintf(line, sizeof line, "  connections of the port: %s", value);
        sink(context, line);
    }
    if (scope.minReceptionRate.state != PolicyLimit::Unset) {
        describeLimit(value, sizeof value, scope.minReceptionRate, " bytes/s");
        std::snprintf(line, sizeof line, "  lowest reception rate: %s", value);
        sink(context, line);
    }
    if (scope.unframed != UnframedState::Unset) {
        std::snprintf(line, sizeof line, "  frames whose header does not scan: %s",
                      scope.unframed == UnframedState::Refuse ? "refused" : "delivered");
        sink(context, line);
    }
}

} // namespace

// Collects bytes up to each '\n' and hands the line to LineReader. The '\r' of a CR LF stays in
// the text and is dropped there as a blank.
void fnParseListenPolicy(ListenPolicy &policy, PolicyCharSource next, void *context, PolicyReport report,
                         void *reportContext)
{
    std::memset(&policy, 0, sizeof policy);
    LineReader reader(policy, report, reportContext);
    char text[kPolicyLineLength + 1];
    size_t length = 0;
    bool overlong = false;
    int number = 1;
    bool pending = false; // bytes of a last line without a line end
    for (;;) {
        // A null source acts as an empty file and leaves a cleared policy that limits nothing.
        const int c = next != nullptr ? next(context) : -1;
        if (c < 0 || c == '\n') {
            // At the end of the source a line is handed on only if bytes came after the last '\n',
            // so a file that ends with a line end yields no extra line.
            if (c >= 0 || pending) {
                text[length] = '\0';
                reader.line(number, text, overlong);
            }
            if (c < 0)
                break;
            ++number;
            length = 0;
            overlong = false;
            pending = false;
            continue;
        }
        pending = true;
        // A NUL byte would end the text early and hide the rest of the line: it is taken as a
        // character that no setting has, so the line is reported.
        const char ch = c == 0 ? '\x01' : static_cast<char>(c);
        // Surplus bytes are dropped but still read up to the line end, so the tail of an overlong
        // line is not taken for a line of its own. The last array element stays free for the NUL.
        if (length < kPolicyLineLength)
            text[length++] = ch;
        else
            overlong = true;
    }
}

PolicySettings fnPolicyForPort(const ListenPolicy &policy, uint16_t port)
{
    PolicySettings settings;
    std::memset(&settings, 0, sizeof settings);
    applyScope(settings, policy.all);
    // At most one entry matches, because portScope keeps a single scope per port.
    for (uint32_t i = 0; i < policy.portCount && i < kPolicyPorts; ++i)
        if (policy.ports[i].port == port)
            applyScope(settings, policy.ports[i]);
    return settings;
}

bool fnNetworkContains(const PolicyNetwork &network, uint32_t address) { return (address & network.mask) == network.base; }

bool fnPolicyAllowsAddress(const PolicySettings &settings, uint32_t address)
{
    if (!settings.restrictAddresses)
        return true;
    for (uint32_t i = 0; i < settings.networkCount && i < kPolicyNetworks; ++i)
        if (fnNetworkContains(settings.networks[i], address))
            return true;
    return false;
}

// The address is judged first, then the peer's cap, then the port's, so the first failing rule
// gives the reason. Both counts exclude the new connection, hence >=: with a cap of 2, held values
// 0 and 1 pass and 2 is refused.
AcceptDecision fnDecideAccept(const PolicySettings &settings, uint32_t address, uint32_t held, uint32_t portHeld)
{
    if (!fnPolicyAllowsAddress(settings, address))
        return AcceptDecision::AddressNotAllowed;
    if (settings.maxConnectionsPerPeer != 0 && held >= settings.maxConnectionsPerPeer)
        return AcceptDecision::PeerLimitReached;
    if (settings.maxConnections != 0 && portHeld >= settings.maxConnections)
        return AcceptDecision::PortLimitReached;
    return AcceptDecision::Accept;
}

bool fnReceptionTooSlow(uint32_t minRate, uint32_t elapsedMs, uint64_t bytes)
{
    if (minRate == 0 || elapsedMs < kPolicyRateGraceMs)
        return false;
    // The division drops the started second: at 1000 bytes/s, 2999 ms asks for 2000 bytes and 3000
    // ms for 3000. The product is formed in 64 bits because a high rate times the seconds can
    // exceed 32.
    return bytes < static_cast<uint64_t>(minRate) * (elapsedMs / 1000u);
}

bool fnReceptionOverLimit(const PolicySettings &settings, uint32_t received, uint32_t incoming, uint32_t announced)
{
    if (!settings.limitReception)
        return false;
    // Added in 64 bits, since a 32-bit sum could wrap to a small number and pass. A total exactly
    // at the limit is still allowed.
    const uint64_t total = static_cast<uint64_t>(received) + incoming;
    return total > settings.maxReceptionBytes || announced > settings.maxReceptionBytes;
}

bool fnIdleTimeReached(uint32_t idleCloseMs, uint32_t lastActive, uint32_t now)
{
    // Unsigned subtraction gives the true distance across the tick wrap: from 0xFFFFFF00 to
    // 0x00000100 is 0x200, or 512 ms.
    return idleCloseMs != 0 && static_cast<uint32_t>(now - lastActive) >= idleCloseMs;
}

uint32_t fnCountPeerConnections(const PeerSlot *slots, size_t count, uint16_t port, uint32_t address)
{
    uint32_t n = 0;
    for (size_t i = 0; i < count; ++i)
        if (slots[i].active && slots[i].port == port && slots[i].address == address)
            ++n;
    return n;
}

void fnFormatIPv4(uint32_t address, char (&out)[16])
{
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                  static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                  static_cast<unsigned>(address & 0xFF));
}

// Writes network only after the whole text has been accepted, so a failed call leaves the caller's
// value untouched.
bool fnParseIPv4Network(const char *text, PolicyNetwork &network)
{
    uint32_t address = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        // One to three digits, at most 255; no signs, no hexadecimal or octal forms.
        unsigned value = 0;
        int digits = 0;
        // Stopping after a fourth digit is enough to see that the part is too long and keeps value
        // small. Leading zeros stay decimal: "010" is 10.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        address = (address << 8) | value;
    }
    unsigned prefix = 32;
    if (*p == '/') {
        ++p;
        int digits = 0;
        prefix = 0;
        while (*p >= '0' && *p <= '9' && digits < 3) {
            prefix = prefix * 10 + static_cast<unsigned>(*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || prefix > 32)
            return false;
    }
    // Rejects anything left over, such as a fifth part or a fourth prefix digit.
    if (*p != '\0')
        return false;
    network.prefix = static_cast<uint8_t>(prefix);
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 20
    // shifts by 12 and gives 0xFFFFF000.
    network.mask = prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix);
    network.base = address & network.mask;
    return true;
}

void fnDescribeListenPolicy(const ListenPolicy &policy, PolicyLineSink sink, void *context)
{
    if (sink == nullptr)
        return;
    describeScope(policy.all, sink, context);
    for (uint32_t i = 0; i < policy.portCount && i < kPolicyPorts; ++i)
        describeScope(policy.ports[i], sink, context);
}

} // namespace qortrans
