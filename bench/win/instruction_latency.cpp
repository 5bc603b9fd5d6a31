// instruction_latency: how long an instruction takes from the sender's call to the peer's
// notification, and a request answered by an instruction, measured between two processes on
// 127.0.0.1 (bench/run_latency_bench.sh runs them under Wine). Two implementations of the same
// exchange:
//
//   library: the client calls fnSendDataW(n, "", 0, "PING <i>", len) on a framed connection; the
//            peer is a listener whose "QORtransInstructions.cfg" (in its current directory) turns
//            "PING%s" into notification 1001 and answers at once with "RPLY <i>", which the
//            client's configuration turns into 1002.
//   plain:   the same frames (16-byte header, payload, data type 1) with plain Winsock: send() on a
//            socket with Nagle off, the peer a window with asynchronous selection that parses the
//            frame at each read event and answers at once; the client reads the answer the same way.
//
// The client stamps the moment before its send call (t0) and the moment the answer is in its
// hands (t2), the peer the moment of its notification / complete frame (t1); stamps come from the
// performance counter, which under Wine is the system's monotonic clock and so compares across
// processes. Rounds run one after the other: the next request goes after the answer (and, for the
// library, the client's 210) came.
//
//   instruction_latency peer   --port P --log F [--plain]    serve one client, write "i t1 tb tq"
//                              [--busy]                      lines (tb: its notification 300; tq: how
//                                                            long that 300 waited in the peer's
//                                                            message queue, in us at ms steps)
//
// busy (library peer only): while it serves the client, the same library instance also has
//   - a connection that receives a 20 MB text file with text conversion from a sink in the same
//     process, which closes right after it (FIN) while the receive worker converts; then the
//     connection is made again, over and over;
//   - hostile peers on its own listening port (bench/win/hostile_peers.h): resets in the middle of
//     frames, FIN in the middle of frames, connections that come and go at once.
// The client's instructions must arrive as they do on an idle library (within twice its latency).
//   instruction_latency client --port P --log F --count N [--warmup W] [--plain] [--burst]
//                                                            write "i t0 t2 ts" lines after W rounds
//                                                            (ts: its notification 210)
//
// burst: back-to-back instructions "BRST <i>" instead (the peers' configuration turns them into
//   notification 1003), each sent as soon as the one before was sent (the library: its 210; plain:
//   send() returned), none answered; the rate is the count over the time from the first send call
//   to the peer's notification of the last (t2 = 0).
// (plain: tb = t1, ts = t0)
// Exit code 0, 1 time-out, 2 setup failed, 3 the exchange failed, 4 wrong arguments.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "hostile_peers.h"
#include "bench_options.h"
#include "trans_host.h"

namespace {

using qorbench::microseconds;
using qorbench::Note;
using qorbench::TransHost;

constexpr uint16_t kRequestCode = 1001;
constexpr uint16_t kReplyCode = 1002;
constexpr uint16_t kBurstCode = 1003;
constexpr DWORD kRoundTimeoutMs = 20000;

struct Options {
    bool client = false, plain = false, busy = false, burst = false;
    unsigned port = 0, count = 200, warmup = 20;
    std::wstring log;
};

struct Stamp {
    unsigned i;
    double a, b, c; // client: t0, t2, the 210 (library); peer: t1, the 300 that began it, the time
                    // that 300 waited in the message queue (library)
};

bool writeLog(const std::wstring &path, const std::vector<Stamp> &stamps)
{
    FILE *f = _wfopen(path.c_str(), L"w");
    if (f == nullptr)
        return false;
    for (const Stamp &s : stamps)
        std::fprintf(f, "%u %.1f %.1f %.1f\n", s.i, s.a, s.b, s.c);
    return std::fclose(f) == 0;
}

// ---- through the library ----------------------------------------------------------------------

// The sink of the busy peer's converting connection: each connection to it gets one framed text
// file of kBusyFileSize bytes, then a FIN right behind it.
constexpr size_t kBusyFileSize = 20u << 20;

class ConvertingSink {
public:
    ~ConvertingSink()
    {
        stop_ = true;
        if (listen_ != INVALID_SOCKET)
            closesocket(listen_);
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    // The port it listens on, 0 when it could not.
    unsigned start()
    {
        listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (listen_ == INVALID_SOCKET || bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return 0;
        std::string text;
        text.reserve(kBusyFileSize);
        for (unsigned line = 0; text.size() < kBusyFileSize; ++line)
            text += "line " + std::to_string(line) + " of the text that the receiving side converts\n";
        text.resize(kBusyFileSize);
        char header[17];
        std::snprintf(header, sizeof header, "%c%c%010u|0%c%c", 0x10, 0x01, static_cast<unsigned>(text.size()), 0x10,
                      0x02);
        frame_ = std::string(header, 16) + text; // no DLE in the text
        thread_ = CreateThread(nullptr, 0, &ConvertingSink::run, this, 0, nullptr);
        return thread_ != nullptr ? ntohs(address.sin_port) : 0;
    }

private:
    static DWORD WINAPI run(void *self)
    {
        ConvertingSink &sink = *static_cast<ConvertingSink *>(self);
        while (!sink.stop_) {
            const SOCKET s = accept(sink.listen_, nullptr, nullptr);
            if (s == INVALID_SOCKET)
                break;
            for (size_t at = 0; at < sink.frame_.size();) {
                const int n = send(s, sink.frame_.data() + at, static_cast<int>(std::min<size_t>(65536, sink.frame_.size() - at)), 0);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            shutdown(s, SD_SEND);
            char drop[4096];
            while (recv(s, drop, sizeof drop, 0) > 0) {
            }
            closesocket(s);
        }
        return 0;
    }

    SOCKET listen_ = INVALID_SOCKET;
    std::string frame_;
    HANDLE thread_ = nullptr;
    volatile bool stop_ = false;
};

int libraryPeer(const Options &o)
{
    TransHost host;
    if (!host.start(5000, 2000))
        return 2;
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    if (host.listen(host.window(), o.port, dir) != 0) {
        std::fprintf(stderr, "cannot listen on port %u\n", o.port);
        return 2;
    }
    // The busy neighbours (see the top of this file).
    WSADATA wsa;
    ConvertingSink sink;
    qorbench::HostilePeers hostile;
    unsigned sinkPort = 0;
    int converting = 0;                // the converting connection, 0 while none
    long convertingRandom = 0;         // the random number of its reception
    unsigned conversions = 0;
    const std::wstring busyDir = std::wstring(dir) + L"\\busy";
    if (o.busy) {
        CreateDirectoryW(busyDir.c_str(), nullptr);
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0 || (sinkPort = sink.start()) == 0 ||
            !hostile.start(o.port, 2, 1, 0)) {
            std::fprintf(stderr, "cannot start the busy neighbours\n");
            return 2;
        }
        converting = host.connectConverting(sinkPort, busyDir);
    }
    std::printf("listening on port %u\n", o.port);
    std::fflush(stdout);
    std::vector<Stamp> stamps;
    double begun = 0;     // the last 300: where the reception of the request began
    DWORD begunQueued = 0; // how long that 300 waited in this thread's message queue (ms)
    int client = 0;   // the client's connection, once its first request came
    int rc = 1;
    const ULONGLONG deadline = GetTickCount64() + 600000;
    while (GetTickCount64() < deadline && rc == 1) {
        host.pump(50);
        Note n;
        while (host.next(n)) {
            if (o.busy && n.connection == converting && converting != 0) {
                // The converting neighbour: its file is dropped, and it connects again at its end.
                if (n.code == QOR_NOTIFY_RECEIVE_BEGIN) {
                    convertingRandom = static_cast<long>(n.value);
                } else if (n.code == QOR_NOTIFY_RECEIVE_DONE) {
                    wchar_t path[1100];
                    if (qorIncomingFilePathW(reinterpret_cast<WCHAR *>(path), sizeof path / sizeof path[0],
                                             reinterpret_cast<const WCHAR *>(busyDir.c_str()), host.window(),
                                             static_cast<uint16_t>(converting), convertingRandom) >= 0)
                        DeleteFileW(path);
                    ++conversions;
                } else if (n.code == QOR_NOTIFY_CLOSED_BY_PEER || n.code == QOR_NOTIFY_CONNECT_FAILED) {
                    converting = host.connectConverting(sinkPort, busyDir);
                }
                continue;
            }
            if (n.code == QOR_NOTIFY_RECEIVE_BEGIN) {
                begun = microseconds();
                begunQueued = n.queuedMs;
            } else if (n.code == kRequestCode) {
                const double t1 = microseconds();
                client = n.connection;
                stamps.push_back(Stamp{static_cast<unsigned>(n.value), t1, begun, 1000.0 * begunQueued});
                const int sent = host.sendInstruction(n.connection, "RPLY " + std::to_string(n.value));
                if (sent != 0)
                    std::fprintf(stderr, "the answer to %ld was refused (%d)\n", static_cast<long>(n.value), sent);
            } else if (n.code == kBurstCode) {
                client = n.connection;
                stamps.push_back(Stamp{static_cast<unsigned>(n.value), microseconds(), begun, 0});
            } else if (n.code == QOR_NOTIFY_CLOSED_BY_PEER) {
                if (!o.busy || n.connection == client)
                    rc = 0;
            } else if (n.code == QOR_NOTIFY_RECEIVE_DONE && !o.busy) {
                std::fprintf(stderr, "a request was not recognised (is QORtransInstructions.cfg here?)\n");
            }
        }
    }
    if (o.busy) {
        hostile.stop();
        std::printf("busy neighbours: %u conversions of %u MB", conversions, static_cast<unsigned>(kBusyFileSize >> 20));
        for (int kind = 0; kind < qorbench::HostilePeers::KindCount; ++kind)
            std::printf(", %s %ld", qorbench::HostilePeers::name(kind), hostile.count(kind));
        std::printf("\n");
    }
    host.serverShutdown(host.window(), o.port);
    return writeLog(o.log, stamps) ? rc : 3;
}

int libraryClient(const Options &o)
{
    TransHost host;
    if (!host.start(5000, 2000))
        return 2;
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    const int connection = host.connectFramed(o.port, dir);
    if (connection <= 0)
        return 2;
    auto waitFor = [&](auto done) {
        const ULONGLONG deadline = GetTickCount64() + kRoundTimeoutMs;
        while (GetTickCount64() < deadline) {
            host.pump(20);
            Note n;
            while (host.next(n)) {
                if (n.connection == connection && (n.code == QOR_NOTIFY_CLOSED_BY_PEER || n.code == QOR_NOTIFY_CONNECT_FAILED ||
                                                   n.code == QOR_NOTIFY_SEND_FAILED))
                    return -1;
                if (done(n))
                    return 0;
            }
        }
        return 1;
    };
    if (waitFor([&](const Note &n) { return n.connection == connection && n.code == QOR_NOTIFY_CONNECTED; }) != 0) {
        std::fprintf(stderr, "no connection\n");
        return 2;
    }
    std::vector<Stamp> stamps;
    if (o.burst) {
        for (unsigned i = 0; i < o.warmup + o.count; ++i) {
            const double t0 = microseconds();
            if (host.sendInstruction(static_cast<unsigned>(connection), "BRST " + std::to_string(i)) != 0) {
                std::fprintf(stderr, "fnSendDataW refused instruction %u\n", i);
                return 3;
            }
            double tSent = 0;
            const int rc = waitFor([&](const Note &n) {
                if (n.connection != connection || n.code != QOR_NOTIFY_SEND_DONE)
                    return false;
                tSent = microseconds();
                return true;
            });
            if (rc != 0) {
                std::fprintf(stderr, "instruction %u: %s\n", i, rc > 0 ? "no 210 in time" : "the send failed");
                return rc > 0 ? 1 : 3;
            }
            if (i >= o.warmup)
                stamps.push_back(Stamp{i, t0, 0, tSent});
        }
        host.close(static_cast<unsigned>(connection));
        return writeLog(o.log, stamps) ? 0 : 3;
    }
    for (unsigned i = 0; i < o.warmup + o.count; ++i) {
        const std::string text = "PING " + std::to_string(i);
        const double t0 = microseconds();
        if (host.sendInstruction(static_cast<unsigned>(connection), text) != 0) {
            std::fprintf(stderr, "fnSendDataW refused round %u\n", i);
            return 3;
        }
        bool sent = false, answered = false;
        double t2 = 0, tSent = 0;
        const int rc = waitFor([&](const Note &n) {
            if (n.connection == connection && n.code == QOR_NOTIFY_SEND_DONE) {
                tSent = microseconds();
                sent = true;
            }
            if (n.code == kReplyCode && static_cast<unsigned>(n.value) == i) {
                t2 = microseconds();
                answered = true;
            }
            return sent && answered;
        });
        if (rc != 0) {
            std::fprintf(stderr, "round %u: %s\n", i, rc > 0 ? "no answer in time" : "the send failed or the peer closed");
            return rc > 0 ? 1 : 3;
        }
        if (i >= o.warmup)
            stamps.push_back(Stamp{i, t0, t2, tSent});
    }
    host.close(static_cast<unsigned>(connection));
    return writeLog(o.log, stamps) ? 0 : 3;
}

// ---- plain Winsock ----------------------------------------------------------------------------

constexpr UINT kSocketMessage = WM_APP + 1;

std::string frame(const std::string &payload)
{
    char header[17];
    std::snprintf(header, sizeof header, "%c%c%010u|1%c%c", 0x10, 0x01, static_cast<unsigned>(payload.size()), 0x10,
                  0x02);
    return std::string(header, 16) + payload; // the texts hold no DLE, so nothing to double
}

// Collects a stream of frames; returns each complete payload.
struct FrameReader {
    std::string buffer;
    bool take(std::string &payload)
    {
        if (buffer.size() < 16)
            return false;
        const unsigned length = static_cast<unsigned>(std::strtoul(buffer.substr(2, 10).c_str(), nullptr, 10));
        if (buffer.size() < 16 + length)
            return false;
        payload = buffer.substr(16, length);
        buffer.erase(0, 16 + length);
        return true;
    }
};

struct PlainSide {
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    FrameReader reader;
    std::vector<Stamp> stamps;
    bool closed = false;
    // client: the answer to this round
    bool client = false;
    unsigned waiting = 0;
    bool answered = false;
    double t2 = 0;
};
PlainSide side;

void noDelay(SOCKET s)
{
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

bool sendAll(SOCKET s, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            Sleep(0);
        } else {
            return false;
        }
    }
    return true;
}

LRESULT CALLBACK plainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kSocketMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    const int event = WSAGETSELECTEVENT(lParam);
    if (event == FD_ACCEPT && side.peer == INVALID_SOCKET) {
        side.peer = accept(side.listener, nullptr, nullptr);
        if (side.peer != INVALID_SOCKET) {
            noDelay(side.peer);
            WSAAsyncSelect(side.peer, window, kSocketMessage, FD_READ | FD_CLOSE);
        }
    } else if (event == FD_READ || event == FD_CLOSE) {
        char data[4096];
        int got;
        while ((got = recv(side.peer, data, sizeof data, 0)) > 0)
            side.reader.buffer.append(data, static_cast<size_t>(got));
        std::string payload;
        while (side.reader.take(payload)) {
            const double now = microseconds();
            const unsigned i = static_cast<unsigned>(std::strtoul(payload.c_str() + 5, nullptr, 10));
            if (side.client) {
                if (payload.compare(0, 5, "RPLY ") == 0 && i == side.waiting) {
                    side.t2 = now;
                    side.answered = true;
                }
            } else if (payload.compare(0, 5, "PING ") == 0) {
                side.stamps.push_back(Stamp{i, now, now, 0});
                sendAll(side.peer, frame("RPLY " + std::to_string(i)));
            } else if (payload.compare(0, 5, "BRST ") == 0) {
                side.stamps.push_back(Stamp{i, now, now, 0});
            }
        }
        if (event == FD_CLOSE)
            side.closed = true;
    }
    return 0;
}

HWND plainWindow()
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &plainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QorBenchPlain";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"plain", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

bool pumpUntil(const bool &flag, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!flag && GetTickCount64() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!flag)
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return flag;
}

sockaddr_in loopback(unsigned port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int plainPeer(const Options &o)
{
    HWND window = plainWindow();
    side.listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(o.port);
    if (window == nullptr || side.listener == INVALID_SOCKET ||
        bind(side.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(side.listener, 1) != 0 || WSAAsyncSelect(side.listener, window, kSocketMessage, FD_ACCEPT) != 0) {
        std::fprintf(stderr, "cannot listen on port %u (error %d)\n", o.port, WSAGetLastError());
        return 2;
    }
    std::printf("listening on port %u\n", o.port);
    std::fflush(stdout);
    const bool ended = pumpUntil(side.closed, 600000);
    closesocket(side.peer);
    closesocket(side.listener);
    return writeLog(o.log, side.stamps) ? (ended ? 0 : 1) : 3;
}

int plainClient(const Options &o)
{
    HWND window = plainWindow();
    side.client = true;
    side.peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(o.port);
    if (window == nullptr || side.peer == INVALID_SOCKET ||
        connect(side.peer, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "cannot connect to port %u (error %d)\n", o.port, WSAGetLastError());
        return 2;
    }
    noDelay(side.peer);
    WSAAsyncSelect(side.peer, window, kSocketMessage, FD_READ | FD_CLOSE);
    std::vector<Stamp> stamps;
    for (unsigned i = 0; o.burst && i < o.warmup + o.count; ++i) {
        const double t0 = microseconds();
        if (!sendAll(side.peer, frame("BRST " + std::to_string(i)))) {
            std::fprintf(stderr, "send failed at instruction %u (error %d)\n", i, WSAGetLastError());
            return 3;
        }
        if (i >= o.warmup)
            stamps.push_back(Stamp{i, t0, 0, t0});
    }
    for (unsigned i = 0; !o.burst && i < o.warmup + o.count; ++i) {
        side.waiting = i;
        side.answered = false;
        const double t0 = microseconds();
        if (!sendAll(side.peer, frame("PING " + std::to_string(i)))) {
            std::fprintf(stderr, "send failed in round %u (error %d)\n", i, WSAGetLastError());
            return 3;
        }
        if (!pumpUntil(side.answered, kRoundTimeoutMs)) {
            std::fprintf(stderr, "round %u: no answer in time\n", i);
            return 1;
        }
        if (i >= o.warmup)
            stamps.push_back(Stamp{i, t0, side.t2, t0});
    }
    shutdown(side.peer, SD_SEND);
    closesocket(side.peer);
    return writeLog(o.log, stamps) ? 0 : 3;
}

int usage()
{
    std::fprintf(stderr, "usage: instruction_latency peer --port P --log F [--plain | --busy]\n"
                         "       instruction_latency client --port P --log F --count N [--warmup W] [--plain]\n");
    return 4;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return usage();
    Options o;
    o.client = std::wcscmp(argv[1], L"client") == 0;
    if (!o.client && std::wcscmp(argv[1], L"peer") != 0)
        return usage();
    qorbench::BenchOptions options;
    options.flag(L"--plain", o.plain).flag(L"--busy", o.busy).flag(L"--burst", o.burst);
    options.number(L"--port", o.port).number(L"--count", o.count).number(L"--warmup", o.warmup).text(L"--log", o.log);
    if (!options.read(argc, argv, 2))
        return usage();
    if (o.port == 0 || o.port > 65535 || o.log.empty() || (o.busy && (o.plain || o.client)) || (o.burst && !o.client))
        return usage();
    WSADATA data;
    if (o.plain && WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    const int rc = o.plain ? (o.client ? plainClient(o) : plainPeer(o)) : (o.client ? libraryClient(o) : libraryPeer(o));
    if (o.plain)
        WSACleanup();
    return rc;
}
