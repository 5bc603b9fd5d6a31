// The listening policy: which peers a listening port takes, how much one reception may bring and
// how fast, whether a frame whose header does not scan is taken, when an accepted connection with
// nothing to do is closed, and how many connections one peer address and one port may hold. Read from "QORtransPolicy.cfg" (one setting a line, see docs/listen-policy.md)
// and decided here; pure logic, so the Win32 hooks, the host program, the tests and the fuzzer
// share it. Without a file, or for a setting the file leaves out, nothing is limited.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

constexpr size_t kPolicyNetworks = 64;     // allow lines per scope
constexpr size_t kPolicyPorts = 64;        // ports with settings of their own
constexpr size_t kPolicyLineLength = 1023; // longer lines are malformed

// An IPv4 network, host byte order: an address matches when (address & mask) == base.
struct PolicyNetwork {
    uint32_t base;
    uint32_t mask;
    uint8_t prefix; // 0..32
};

// A number-valued setting: left out (the scope above it or no limit applies), "none" (no limit,
// also where the scope above has one) or a value.
struct PolicyLimit {
    enum State : uint8_t { Unset, None, Value };
    State state;
    uint32_t value;
};

// What a scope does with a frame whose header does not scan. Unset: the scope above decides (all
// ports: deliver, which is what the library always did).
enum class UnframedState : uint8_t { Unset, Deliver, Refuse };

// Whom a scope lets in. Unset: the scope above decides (all ports: any address). Any: every
// address, written as "allow any" or forced by an allow line that could not be read. List: only
// the networks of the list.
enum class AllowState : uint8_t { Unset, List, Any };

struct PolicyScope {
    uint16_t port; // 0 for the settings of all ports
    AllowState allow;
    int voidedByLine; // > 0: the allow line that could not be read and opened this scope to all
    PolicyNetwork networks[kPolicyNetworks];
    uint32_t networkCount;
    PolicyLimit maxReceptionBytes;
    PolicyLimit idleCloseMs;
    PolicyLimit maxConnectionsPerPeer;
    PolicyLimit minReceptionRate; // bytes per second
    PolicyLimit maxConnections;   // accepted connections of the port at once
    UnframedState unframed;
};

struct ListenPolicy {
    PolicyScope all;
    PolicyScope ports[kPolicyPorts];
    uint32_t portCount;
    uint32_t settingLines; // lines that set something
    uint32_t malformedLines;
};

// Returns the next byte of the file (0..255), or a negative value at its end.
using PolicyCharSource = int (*)(void *context);
// Receives one report of a malformed line: its number (from 1) and a one-line text (ASCII) that
// names the line number, what is wrong and what follows from ignoring it.
using PolicyReport = void (*)(void *context, int line, const char *text);

// Clears `policy` and reads the whole source into it. Every malformed line is reported (when
// `report` is given) and ignored, except an allow line that cannot be read, which voids the allow
// list of its scope: that scope then lets every address in, and the report says so.
void fnParseListenPolicy(ListenPolicy &policy, PolicyCharSource next, void *context, PolicyReport report,
                         void *reportContext);

// The settings in force on one port: the port's own where it has them, else those of all ports.
// An allow list of a port replaces the list of all ports.
struct PolicySettings {
    bool restrictAddresses; // false: every address may connect
    PolicyNetwork networks[kPolicyNetworks];
    uint32_t networkCount;
    bool limitReception;
    uint32_t maxReceptionBytes;
    uint32_t idleCloseMs;           // 0: never closed for idleness
    uint32_t maxConnectionsPerPeer; // 0: no cap
    uint32_t minReceptionRate;      // bytes per second; 0: any rate
    uint32_t maxConnections;        // 0: no cap
    bool refuseUnframed;            // a frame whose header does not scan is refused
};
PolicySettings fnPolicyForPort(const ListenPolicy &policy, uint16_t port);

bool fnNetworkContains(const PolicyNetwork &network, uint32_t address);
bool fnPolicyAllowsAddress(const PolicySettings &settings, uint32_t address);

enum class AcceptDecision { Accept, AddressNotAllowed, PeerLimitReached, PortLimitReached };
// `held`: connections the peer's address holds on this port already; `portHeld`: connections the
// port holds already, from every address.
AcceptDecision fnDecideAccept(const PolicySettings &settings, uint32_t address, uint32_t held, uint32_t portHeld = 0);

// True when a reception that has `received` payload bytes, and would write `incoming` more, passes
// the largest size; also when its frame header announced more than that (`announced`, 0 when it
// announced nothing), so a too large frame ends at its header.
bool fnReceptionOverLimit(const PolicySettings &settings, uint32_t received, uint32_t incoming, uint32_t announced);

// The lowest reception rate is measured from a reception's first byte, over the bytes the peer
// sent (the frame header and the escaped payload as they came off the line). The first
// kPolicyRateGraceMs are free; from then on, after s whole seconds the peer must have sent s times
// the rate. Whole seconds: a peer that sends at exactly the rate, with its bytes a little late on
// a busy line, is not cut in the instant before they arrive.
constexpr uint32_t kPolicyRateGraceMs = 2000;
// How often the library looks at the rates (the control window's timer).
constexpr uint32_t kPolicyRateCheckMs = 250;
// True when a reception `elapsedMs` after its first byte, which has brought `bytes` so far, is
// below `minRate` (0: no lowest rate).
bool fnReceptionTooSlow(uint32_t minRate, uint32_t elapsedMs, uint64_t bytes);

// True when a connection last active at tick `lastActive` has been idle for the idle time at tick
// `now` (millisecond ticks that wrap around at 2^32).
bool fnIdleTimeReached(uint32_t idleCloseMs, uint32_t lastActive, uint32_t now);

// Connections of one address on one port, counted over the peers the library holds.
struct PeerSlot {
    bool active;
    uint16_t port;
    uint32_t address;
};
uint32_t fnCountPeerConnections(const PeerSlot *slots, size_t count, uint16_t port, uint32_t address);

// "a.b.c.d" (at most 15 characters) into `out`, which holds 16 bytes.
void fnFormatIPv4(uint32_t address, char (&out)[16]);
// "a.b.c.d" or "a.b.c.d/n"; the host bits of the base are cleared. False for anything else.
bool fnParseIPv4Network(const char *text, PolicyNetwork &network);

// The policy in force, one line a call, for the host program's display: one block for all ports
// and one for each port with settings of its own.
using PolicyLineSink = void (*)(void *context, const char *line);
void fnDescribeListenPolicy(const ListenPolicy &policy, PolicyLineSink sink, void *context);

} // namespace qortrans
