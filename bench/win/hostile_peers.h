// Hostile peers of the transfer soak (bench/win/transfer_soak.cpp, hostile mode): threads that
// connect to a listener with plain Winsock, beside the legitimate framed connections, and behave
// as broken or malicious peers do. Each attempt is one of:
//
//   reset mid-frame   a frame header announcing 100,000 bytes, 30,000 of them, a pause of 0 to
//                     15 ms, then a reset (linger 0)
//   FIN mid-frame     the same, then a graceful close of the sending side (FIN); the socket stays
//                     until the listener closes it (or 2 s), so the listener's own close is seen
//   come and go       a connect and at once a reset or a FIN, with nothing sent: the listener
//                     accepts a connection that is gone, or about to be, and its number is
//                     handed out again at once
//   cut header        7 bytes of a frame header, then a reset
//
// then 0 to 20 ms before the next. None of these frames is complete, so the listener must never
// deliver one: their payload starts with "HOSTILE" (and holds no DLE), which the soak's receiver
// reports as a damaged or unknown file. The counts of what was done are read when the threads
// have ended.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qorbench {

class HostilePeers {
public:
    enum Kind { ResetMidFrame, FinMidFrame, ComeAndGo, CutHeader, ConnectFailed, KindCount };
    static const char *name(int kind)
    {
        static const char *const names[] = {"reset-mid-frame", "fin-mid-frame", "come-and-go", "cut-header",
                                            "connect-failed"};
        return names[kind];
    }

    HostilePeers() = default;
    HostilePeers(const HostilePeers &) = delete;
    HostilePeers &operator=(const HostilePeers &) = delete;
    ~HostilePeers() { stop(); }

    // Starts `threads` hostile peers against 127.0.0.1:port; false when a thread could not start.
    bool start(unsigned port, int threads, unsigned seed, int process)
    {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            return false;
        wsa_ = true;
        port_ = port;
        process_ = process;
        workers_.resize(static_cast<size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            Worker &w = workers_[static_cast<size_t>(i)];
            w.owner = this;
            w.index = i;
            w.state = (static_cast<uint64_t>(seed) << 20 | static_cast<uint64_t>(process) << 8 |
                       static_cast<uint64_t>(i)) * 0x9E3779B97F4A7C15ull + 1;
            w.thread = CreateThread(nullptr, 0, &HostilePeers::run, &w, 0, nullptr);
            if (w.thread == nullptr)
                return false;
        }
        return true;
    }

    // Tells the threads to end; an attempt under way ends within about 2 s.
    void requestStop() { InterlockedExchange(&stop_, 1); }

    // Tells the threads to end and waits for them.
    void stop()
    {
        requestStop();
        for (Worker &w : workers_)
            if (w.thread != nullptr) {
                WaitForSingleObject(w.thread, 10000);
                CloseHandle(w.thread);
                w.thread = nullptr;
            }
        if (wsa_) {
            WSACleanup();
            wsa_ = false;
        }
    }

    // True when every thread has ended (at once when none was started).
    bool ended() const
    {
        for (const Worker &w : workers_)
            if (w.thread != nullptr && WaitForSingleObject(w.thread, 0) != WAIT_OBJECT_0)
                return false;
        return true;
    }

    long count(int kind) const { return counts_[kind]; }

private:
    struct Worker {
        HostilePeers *owner = nullptr;
        int index = 0;
        uint64_t state = 1;
        HANDLE thread = nullptr;
        unsigned below(unsigned n)
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return n == 0 ? 0 : static_cast<unsigned>(state >> 16) % n;
        }
    };

    static DWORD WINAPI run(void *argument)
    {
        Worker &w = *static_cast<Worker *>(argument);
        unsigned serial = 0;
        while (InterlockedCompareExchange(&w.owner->stop_, 0, 0) == 0) {
            w.owner->attempt(w, ++serial);
            Sleep(w.below(21));
        }
        return 0;
    }

    void attempt(Worker &w, unsigned serial)
    {
        const unsigned r = w.below(100);
        const Kind kind = r < 40 ? ResetMidFrame : r < 65 ? FinMidFrame : r < 90 ? ComeAndGo : CutHeader;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            InterlockedIncrement(&counts_[ConnectFailed]);
            return;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            closesocket(s);
            InterlockedIncrement(&counts_[ConnectFailed]);
            return;
        }
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
        switch (kind) {
        case ResetMidFrame:
            sendAll(s, cutFrame(w, serial));
            Sleep(w.below(16));
            reset(s);
            break;
        case FinMidFrame:
            sendAll(s, cutFrame(w, serial));
            Sleep(w.below(16));
            finAndWait(s);
            break;
        case ComeAndGo:
            if (w.below(2) == 0)
                reset(s);
            else
                finAndWait(s);
            break;
        default: { // CutHeader
            const std::string header = frameHeader(100000);
            sendAll(s, header.substr(0, 7));
            reset(s);
            break;
        }
        }
        InterlockedIncrement(&counts_[kind]);
    }

    // The 16 bytes of a file frame's header announcing `length` payload bytes.
    static std::string frameHeader(unsigned length)
    {
        char header[17];
        std::snprintf(header, sizeof header, "%c%c%010u|0%c%c", 0x10, 0x01, length, 0x10, 0x02);
        return std::string(header, 16);
    }

    // A header announcing 100,000 bytes and 30,000 bytes of payload: a frame that never ends.
    std::string cutFrame(Worker &w, unsigned serial) const
    {
        char head[64];
        std::snprintf(head, sizeof head, "HOSTILE %d %d %u\n", process_, w.index, serial);
        std::string bytes = frameHeader(100000) + head;
        while (bytes.size() < 16 + 30000)
            bytes.push_back(static_cast<char>('a' + w.below(26)));
        return bytes;
    }

    static void sendAll(SOCKET s, const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (n <= 0)
                return; // the listener has gone already: the attempt ends as it is
            done += static_cast<size_t>(n);
        }
    }

    static void reset(SOCKET s)
    {
        linger hard = {};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
        closesocket(s);
    }

    // Ends the sending side with a FIN, then reads (and drops) what the listener sends until it
    // closes too, for at most 2 s, so the connection ends by the listener's own close.
    static void finAndWait(SOCKET s)
    {
        shutdown(s, SD_SEND);
        const ULONGLONG until = GetTickCount64() + 2000;
        char buffer[4096];
        for (;;) {
            const ULONGLONG now = GetTickCount64();
            if (now >= until)
                break;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(s, &readable);
            const ULONGLONG left = until - now;
            timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
            if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
                break;
            if (recv(s, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        closesocket(s);
    }

    unsigned port_ = 0;
    int process_ = 0;
    bool wsa_ = false;
    volatile LONG stop_ = 0;
    volatile LONG counts_[KindCount] = {};
    std::vector<Worker> workers_;
};

} // namespace qorbench
