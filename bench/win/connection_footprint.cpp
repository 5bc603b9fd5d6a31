// connection_footprint: what many connections cost a host of QORtrans.dll. The server is a host
// that listens; the client (another process, plain Winsock) opens N framed connections to it and
// sends a file of S bytes on each, and the server sends every file back on its connection (one
// transfer each way per connection, all connections at once). The server reports its threads,
// resident memory and reserved address space before the first connection, right after the last
// echo's 210, and after the connections have been idle for a while; then it closes them all.
//
//   connection_footprint serve  --port P [--idle-ms I]      prints "listening on port P", then
//                                                            "footprint <stage> threads T rss KB
//                                                            private KB reserved KB" lines
//   connection_footprint client --port P --count N --size S checks every echo; exits when the
//                                                            server has closed every connection
// Exit code 0, 1 time-out, 2 setup failed, 3 an echo was wrong, 4 wrong arguments.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "bench_options.h"
#include "trans_host.h"

namespace {

using qorbench::Note;
using qorbench::TransHost;

constexpr DWORD kTimeoutMs = 300000;

struct Options {
    unsigned port = 0, count = 255, size = 100000, idleMs = 3000;
};

// Threads of this process, resident and private memory, and address space reserved or committed.
void report(const char *stage)
{
    unsigned threads = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId())
                ++threads;
        CloseHandle(snapshot);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    unsigned long long reserved = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char *at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
        if (region.State != MEM_FREE)
            reserved += region.RegionSize;
        const char *next = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    std::printf("footprint %s threads %u rss %lu private %lu reserved %llu\n", stage, threads,
                static_cast<unsigned long>(memory.WorkingSetSize / 1024), static_cast<unsigned long>(memory.PagefileUsage / 1024),
                reserved / 1024);
    std::fflush(stdout);
}

int serve(const Options &o)
{
    TransHost host;
    if (!host.start(10000, 5000))
        return 2;
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    report("start");
    if (host.listen(host.window(), o.port, dir) != 0) {
        std::fprintf(stderr, "cannot listen on port %u\n", o.port);
        return 2;
    }
    std::printf("listening on port %u\n", o.port);
    std::fflush(stdout);
    std::map<int, long> randomOf;         // connection -> random number of its reception
    std::map<int, std::wstring> echoing;  // connection -> the file being sent back
    unsigned echoed = 0, accepted = 0;
    std::vector<int> connections;
    const ULONGLONG deadline = GetTickCount64() + kTimeoutMs;
    int rc = 1;
    while (GetTickCount64() < deadline && rc == 1) {
        host.pump(20);
        Note n;
        while (host.next(n)) {
            if (n.code == QOR_NOTIFY_ACCEPTED) {
                ++accepted;
                connections.push_back(n.connection);
            } else if (n.code == QOR_NOTIFY_RECEIVE_BEGIN) {
                randomOf[n.connection] = static_cast<long>(n.value);
            } else if (n.code == QOR_NOTIFY_RECEIVE_DONE) {
                wchar_t path[1100];
                if (qorIncomingFilePathW(reinterpret_cast<WCHAR *>(path), sizeof path / sizeof path[0],
                                         reinterpret_cast<const WCHAR *>(dir), host.window(), n.connection,
                                         randomOf[n.connection]) < 0 ||
                    host.send(n.connection, path, 0, L"", 0) != 0) {
                    std::fprintf(stderr, "cannot send the file of connection %u back\n", n.connection);
                    rc = 3;
                }
                echoing[n.connection] = path;
            } else if (n.code == QOR_NOTIFY_SEND_DONE || n.code == QOR_NOTIFY_SEND_FAILED) {
                DeleteFileW(echoing[n.connection].c_str());
                if (n.code == QOR_NOTIFY_SEND_FAILED)
                    rc = 3;
                else if (++echoed == o.count)
                    rc = 0;
            } else if (n.code == QOR_NOTIFY_RECEIVE_FAILED || n.code == QOR_NOTIFY_CLOSED_BY_PEER) {
                std::fprintf(stderr, "connection %u: notification %u\n", n.connection, n.code);
                rc = 3;
            }
        }
    }
    if (rc == 0) {
        report("after-transfers");
        const ULONGLONG idleUntil = GetTickCount64() + o.idleMs;
        while (GetTickCount64() < idleUntil)
            host.pump(50);
        report("idle");
    }
    std::printf("%u connections accepted, %u files sent back\n", accepted, echoed);
    host.serverShutdown(host.window(), o.port);
    return rc;
}

bool sendAll(SOCKET s, const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const int n = send(s, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

int client(const Options &o)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    // One frame for all: the payload holds no DLE, so nothing is doubled.
    std::string payload(o.size, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 23);
    char header[17];
    std::snprintf(header, sizeof header, "%c%c%010u|0%c%c", 0x10, 0x01, o.size, 0x10, 0x02);
    const std::string frame = std::string(header, 16) + payload;
    std::vector<SOCKET> sockets;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u_short>(o.port));
    for (unsigned i = 0; i < o.count; ++i) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            std::fprintf(stderr, "connect %u failed (error %d)\n", i, WSAGetLastError());
            return 2;
        }
        sockets.push_back(s);
    }
    // All frames go out at once, then every echo is read back whole.
    for (SOCKET s : sockets)
        if (!sendAll(s, frame))
            return 3;
    for (size_t i = 0; i < sockets.size(); ++i) {
        std::string got;
        char buffer[65536];
        while (got.size() < frame.size()) {
            const int n = recv(sockets[i], buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "connection %u ended after %u bytes of its echo\n", static_cast<unsigned>(i),
                             static_cast<unsigned>(got.size()));
                return 3;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        if (got != frame) {
            std::fprintf(stderr, "the echo of connection %u differs\n", static_cast<unsigned>(i));
            return 3;
        }
    }
    std::printf("%u echoes intact\n", o.count);
    std::fflush(stdout);
    // The server closes them once it has measured.
    for (SOCKET s : sockets) {
        char byte;
        while (recv(s, &byte, 1, 0) > 0) {
        }
        closesocket(s);
    }
    WSACleanup();
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: connection_footprint serve --port P [--idle-ms I]\n"
                         "       connection_footprint client --port P --count N --size S\n");
    return 4;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return usage();
    Options o;
    qorbench::BenchOptions options;
    options.number(L"--port", o.port).number(L"--count", o.count).number(L"--size", o.size).number(L"--idle-ms", o.idleMs);
    if (!options.read(argc, argv, 2))
        return usage();
    if (o.port == 0 || o.port > 65535 || o.count == 0 || o.count > 255 || o.size == 0)
        return usage();
    if (std::wcscmp(argv[1], L"serve") == 0)
        return serve(o);
    if (std::wcscmp(argv[1], L"client") == 0)
        return client(o);
    return usage();
}
