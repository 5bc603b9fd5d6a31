// The parts of a connection that the subsystems above the core keep: the receive loop's parse
// state with its bytes kept aside and the payload waiting for the worker (transfer/), the
// listening policy's peer data (policy/), a device server's set-up (serial/).
//
// They belong to the connection as its record and runtime object do: made with it by the claim,
// owned by its runtime object, and no longer used once its number is given back, after the last
// job that refers to it has let go; the claim that hands the number out again destroys them and
// makes new ones. A part therefore never meets the next occupant of the number, and needs no
// check of its own that it is still current. The core knows them only as ConnectionPart; each
// subsystem casts its own kind back.
//
// Who may use a part: code under the table lock that has found the connection in use or held, and
// a job that holds the connection (a worker thread from its start to its end), for as long as it
// holds it. A number never claimed has no parts (fnConnectionPart returns null); a free one still
// has its last connection's, which nobody may change.
#pragma once

#include <cstdint>

namespace qortrans {

struct ConnectionPart {
    virtual ~ConnectionPart() = default;
};

enum ConnectionPartKind : int {
    kReceivePart,        // trans/transfer/receiver.cpp
    kListenPolicyPart,   // trans/policy/policy_hooks.cpp
    kComServerSetupPart, // trans/serial/com_server_setup.cpp
    kConnectionPartKinds
};

// Makes a new, clean part of one kind; null when the memory cannot be had (the claim then fails).
using ConnectionPartMaker = ConnectionPart *(*)();

// The part of `kind` of connection `number`: null for a number never claimed, and for one claimed
// while no maker of that kind was installed (core_hooks.h).
ConnectionPart *fnConnectionPart(uint16_t number, ConnectionPartKind kind);

template <class Part> Part *fnPartOf(uint16_t number)
{
    return static_cast<Part *>(fnConnectionPart(number, Part::kKind));
}

} // namespace qortrans
