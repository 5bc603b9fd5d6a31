// qorhost listen and the library's listening policy ("QORtransPolicy.cfg"): showing the policy in
// force before the listener starts, and handing the library a policy file of another place.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qorhost {

// The library reads the policy from the current directory at registration. With a file given
// (`--policy FILE`), the registration runs in a directory of its own that holds a copy of it
// (and of the current directory's instructions configuration); the current directory is restored
// afterwards, so the error log stays where it is.
class PolicyPlace {
public:
    // Empty `file`: the current directory's file, if any. False (with the reason printed) when
    // the given file cannot be read.
    bool prepare(const std::wstring &file);
    void enter();
    void leave();
    ~PolicyPlace();

private:
    std::wstring dir_;
    wchar_t old_[1024] = L"";
    bool entered_ = false;
};

// What of the policy in force on a port the listener must know to name what the library does.
struct PolicyInForce {
    unsigned long idleCloseMs = 0; // the library closes idle connections after this long (0: never)
    bool stopsReceptions = false;  // a lowest reception rate, or frames whose header does not scan refused
};

// Prints the policy in force on `port` as the library reads it, and every malformed line of it
// (on stderr, as a warning); says so when there is no file. `quiet` reads it without printing.
PolicyInForce readListenPolicy(const std::wstring &file, unsigned port, bool quiet);

// The library's idle closes: a host sees one only as notification 0 with lParam 0, as it sees a
// peer's close, but the library writes it to its error log ("QORtransError.txt" of the current
// directory) before it posts the notification. This reads the lines the log gained since the
// object was made.
class IdleCloseLog {
public:
    IdleCloseLog();
    // True, with the idle time the library logged, when it closed `connection` of `port` for
    // idleness since the previous idle close of that connection was taken from the log.
    bool closedForIdleness(uint16_t connection, unsigned port, unsigned long &idleMs);

private:
    long long offset_ = 0;
};

// The receptions the library stopped for their rate or their header: a host sees 320, as for any
// reception that failed, then notification 0 as the library closes the connection; the library
// writes the reason to its error log before it posts the 320. This reads the lines the log gained
// since the object was made.
class PolicyStopLog {
public:
    PolicyStopLog();
    // True, with the reason the library logged, when it stopped the reception of `connection` on
    // `port` since the previous stop of that connection was taken from the log.
    bool stoppedByPolicy(uint16_t connection, unsigned port, std::string &reason);

private:
    long long offset_ = 0;
    std::map<uint16_t, long long> after_; // per connection: where its next line may begin
};

// "a.b.c.d" of the address of notification 530.
std::string refusedAddress(long value);

} // namespace qorhost
