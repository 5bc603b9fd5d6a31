// Progress of the running transfers, built on the status exports the way a host builds its
// progress bar: the notifications say which connections send or receive, the byte counters say
// how far they are. Lines go to stderr so that stdout stays what scripts read.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>

#include "host.h"

namespace qorhost {

// "connection 3: sent 1500000 of 3000000 bytes [##########----------]  50%"; a total of 0 means
// the total is not known (raw and serial receptions end by silence) and gives no bar.
std::string progressLine(const char *verb, unsigned connection, uint32_t done, uint32_t total);

class Progress {
public:
    // Nothing is printed while disabled; the tracking still runs so that the owner needs no ifs.
    // The host's notification lines end a progress line that is being redrawn first.
    Progress(Host &host, bool enabled);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Feed every notification: starts and ends of sends and receptions are recognised by code.
    void notify(const Notification &n);
    // Call often (the message loop's idle pass does); prints at most every kIntervalMs.
    void tick();

    static constexpr DWORD kIntervalMs = 250;

private:
    void print(const std::string &line, bool final);
    // Ends a line that is redrawn in place, so that the next text starts on a line of its own.
    void endLine();

    Host &host_;
    bool enabled_;
    bool console_;
    bool lineOpen_ = false; // a console line was drawn without its line end
    ULONGLONG nextPrint_ = 0;
    std::set<uint16_t> sending_;   // connections whose send runs
    std::set<uint16_t> receiving_; // connections whose reception runs
};

} // namespace qorhost
