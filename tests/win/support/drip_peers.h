// Many slow peers of a listening port, each from a loopback address of its own (every 127/8
// address is local), driven by one thread: each sends its opening bytes at once and then one byte
// of its drip per interval, and notes when it sent its first byte, what it received and when the
// other side closed. One thread with non-blocking sockets, so hundreds of peers cost no more than
// a few.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qortest {

struct DripPeer {
    std::string source;    // its address, "127.0.0.x"
    std::string opening;   // sent at once
    std::string drip;      // then one byte per interval, from the front
    uint16_t localPort = 0;
    DWORD firstByteTick = 0; // GetTickCount when its first byte was sent
    DWORD closedTick = 0;    // when a read found the end of the stream (or a reset); 0 while open
    std::string received;
};

// "127.0.0.2" and up: the `index`-th address (0 is 127.0.0.2), carrying into the third byte.
std::string loopbackSource(unsigned index);

class DripPeers {
public:
    DripPeers(uint16_t port, DWORD intervalMs) : port_(port), intervalMs_(intervalMs) {}
    ~DripPeers();
    DripPeers(const DripPeers &) = delete;
    DripPeers &operator=(const DripPeers &) = delete;

    // Connects a peer from `source`; false when it could not connect. Before start().
    bool add(const std::string &source, const std::string &opening, const std::string &drip);
    // Sends every opening and begins the drips.
    void start();
    // Waits until every peer found its connection closed; false after `ms`.
    bool waitAllClosed(DWORD ms);
    size_t closed() const;
    // A copy of the peers as they stand.
    std::vector<DripPeer> peers() const;

private:
    void run();

    const uint16_t port_;
    const DWORD intervalMs_;
    std::vector<DripPeer> peers_;
    std::vector<SOCKET> sockets_;
    mutable std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace qortest
