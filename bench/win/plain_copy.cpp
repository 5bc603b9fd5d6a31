// plain_copy: the yardstick of the transfer benchmark. A plain Winsock program that copies a file
// between two processes with the same wire format and the same I/O pattern as QORtrans, and nothing
// else: no tables, no worker threads on the receiving side, no events, no status text.
//
//   plain_copy receive --port P --out F [--seconds S] [--piece N] [--connections C]
//       listen on 127.0.0.1:P, accept one peer, receive one frame into F, exit. With C > 1: accept
//       C peers, one frame from each into F.1 ... F.C (in accept order), exit when all are in.
//   plain_copy send --host H --port P --file F [--seconds S] [--piece N]
//       connect, send F as one frame, close gracefully, exit.
//
// The receiver is a hidden window on the main thread with asynchronous selection; every read
// notification gets exactly one recv of at most one piece (the 16-byte header first, then at most
// what the frame still needs), which is un-escaped and written to the file at once. The sender runs
// on a thread of its own: one piece read from the file, every DLE doubled, one overlapped WSASend
// at a time, waited for before the next piece. A piece is 1024 bytes (the library's own size) unless
// --piece says otherwise (the benchmark also runs 65536, what a plain program would choose).
//
// The receiver prints "receiving" at its first read and "received N bytes in T s" at the end (of
// every connection's frame);
// both lines are flushed at once, so a script can time them. Exit codes: 0 done, 1 time-out,
// 2 network setup failed, 3 the transfer failed, 4 wrong arguments.
#include <winsock2.h>
#include <windows.h>

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

enum ExitCode { kDone = 0, kTimeOut = 1, kSetupFailed = 2, kTransferFailed = 3, kUsage = 4 };

constexpr UINT kSocketMessage = WM_APP + 1;
constexpr UINT kSenderDone = WM_APP + 2;
constexpr UINT_PTR kDeadlineTimer = 1;
int g_readSize = 1024;      // --piece: bytes of one recv
size_t g_pieceSize = 1024;  // --piece: file bytes of one write (before the DLEs are doubled)
constexpr size_t kHeaderSize = 16;
constexpr unsigned char kDle = 0x10;

double seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// ---- receiving side ----------------------------------------------------------------------------

// One connection's frame.
struct Reception {
    SOCKET peer = INVALID_SOCKET;
    HANDLE out = INVALID_HANDLE_VALUE;
    unsigned char header[kHeaderSize] = {};
    size_t headerBytes = 0;
    bool headerDone = false;
    unsigned long long announced = 0;
    unsigned long long written = 0;
    bool pendingDle = false; // the read ended on the first half of a DLE pair
    bool done = false;
};

struct Receiver {
    SOCKET listener = INVALID_SOCKET;
    std::wstring outPath;
    unsigned connections = 1;
    std::vector<Reception> receptions; // in accept order
    unsigned completed = 0;
    unsigned long long written = 0;
    unsigned long reads = 0;
    LARGE_INTEGER started = {};
    int result = kTimeOut;
    bool finished = false;
};
Receiver rx;

bool parseHeader(const unsigned char *h, unsigned long long &length)
{
    if (h[0] != kDle || h[1] != 0x01 || h[12] != '|' || h[14] != kDle || h[15] != 0x02)
        return false;
    length = 0;
    for (int i = 2; i < 12; ++i) {
        if (h[i] < '0' || h[i] > '9')
            return false;
        length = length * 10 + static_cast<unsigned>(h[i] - '0');
    }
    return true;
}

size_t unescape(Reception &r, const unsigned char *in, size_t n, unsigned char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        if (r.pendingDle) {
            r.pendingDle = false;
            if (in[i] == kDle)
                continue; // second half of the pair
        }
        out[o++] = in[i];
        if (in[i] == kDle)
            r.pendingDle = true;
    }
    return o;
}

bool complete(const Reception &r) { return r.headerDone && r.written >= r.announced && !r.pendingDle; }

Reception *receptionOf(SOCKET s)
{
    for (Reception &r : rx.receptions)
        if (r.peer == s)
            return &r;
    return nullptr;
}

void finish(HWND window, int result)
{
    if (rx.finished)
        return;
    rx.finished = true;
    for (Reception &r : rx.receptions)
        if (r.out != INVALID_HANDLE_VALUE) {
            CloseHandle(r.out);
            r.out = INVALID_HANDLE_VALUE;
        }
    rx.result = result;
    if (result == kDone) {
        const double t = seconds(rx.started, now());
        std::printf("received %llu bytes in %.3f s (%.2f MB/s, %lu reads)\n", rx.written, t,
                    t > 0 ? static_cast<double>(rx.written) / t / 1e6 : 0.0, rx.reads);
        std::fflush(stdout);
    }
    DestroyWindow(window);
}

// One read notification: one recv.
void readOnce(HWND window, Reception &r)
{
    if (r.done)
        return;
    int want = g_readSize;
    if (!r.headerDone) {
        want = static_cast<int>(kHeaderSize - r.headerBytes);
    } else {
        const unsigned long long needed = r.announced - r.written + (r.pendingDle ? 1 : 0);
        if (needed == 0)
            return;
        want = needed < static_cast<unsigned long long>(g_readSize) ? static_cast<int>(needed) : g_readSize;
    }
    static std::vector<unsigned char> rawBuffer;
    rawBuffer.resize(static_cast<size_t>(g_readSize));
    unsigned char *raw = rawBuffer.data();
    const int got = recv(r.peer, reinterpret_cast<char *>(raw), want, 0);
    if (got <= 0)
        return;
    if (rx.reads++ == 0) {
        rx.started = now();
        std::printf("receiving\n");
        std::fflush(stdout);
    }
    if (!r.headerDone) {
        std::memcpy(r.header + r.headerBytes, raw, static_cast<size_t>(got));
        r.headerBytes += static_cast<size_t>(got);
        if (r.headerBytes == kHeaderSize) {
            r.headerDone = true;
            if (!parseHeader(r.header, r.announced)) {
                std::fprintf(stderr, "bad frame header\n");
                finish(window, kTransferFailed);
                return;
            }
        }
    } else {
        static std::vector<unsigned char> payloadBuffer;
        payloadBuffer.resize(static_cast<size_t>(g_readSize));
        unsigned char *payload = payloadBuffer.data();
        const size_t n = unescape(r, raw, static_cast<size_t>(got), payload);
        DWORD done = 0;
        if (n > 0 && (!WriteFile(r.out, payload, static_cast<DWORD>(n), &done, nullptr) || done != n)) {
            std::fprintf(stderr, "write failed (error %lu)\n", GetLastError());
            finish(window, kTransferFailed);
            return;
        }
        r.written += n;
        rx.written += n;
    }
    if (complete(r)) {
        r.done = true;
        CloseHandle(r.out);
        r.out = INVALID_HANDLE_VALUE;
        if (++rx.completed == rx.connections)
            finish(window, kDone);
    }
}

// The file of the connection accepted `index`-th (from 0): the path itself for one connection.
std::wstring outFileOf(size_t index)
{
    return rx.connections == 1 ? rx.outPath : rx.outPath + L"." + std::to_wstring(index + 1);
}

LRESULT CALLBACK receiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kSocketMessage: {
        const int event = WSAGETSELECTEVENT(lParam);
        Reception *r = receptionOf(static_cast<SOCKET>(wParam));
        if (event == FD_ACCEPT && rx.receptions.size() < rx.connections) {
            Reception accepted;
            accepted.peer = accept(rx.listener, nullptr, nullptr);
            if (accepted.peer == INVALID_SOCKET)
                return 0;
            const std::wstring path = outFileOf(rx.receptions.size());
            accepted.out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (accepted.out == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "cannot create %ls (error %lu)\n", path.c_str(), GetLastError());
                finish(window, kTransferFailed);
                return 0;
            }
            rx.receptions.push_back(accepted);
            WSAAsyncSelect(accepted.peer, window, kSocketMessage, FD_READ | FD_CLOSE);
        } else if (event == FD_READ && r != nullptr) {
            readOnce(window, *r);
        } else if (event == FD_CLOSE && r != nullptr) {
            // What the peer sent before it closed is still to be read.
            for (int guard = 0; guard < 1 << 20 && !rx.finished && !r->done; ++guard) {
                u_long available = 0;
                if (ioctlsocket(r->peer, FIONREAD, &available) != 0 || available == 0)
                    break;
                readOnce(window, *r);
            }
            if (!rx.finished && !r->done) {
                std::fprintf(stderr, "peer closed after %llu of %llu bytes\n", r->written, r->announced);
                finish(window, kTransferFailed);
            }
        }
        return 0;
    }
    case WM_TIMER:
        std::fprintf(stderr, "time-out after %llu bytes\n", rx.written);
        finish(window, kTimeOut);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

HWND hiddenWindow(const wchar_t *className, WNDPROC proc)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowExW(0, className, className, WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

void runLoop()
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int receiveCommand(unsigned port, const std::wstring &outPath, unsigned timeoutSeconds, unsigned connections)
{
    rx.outPath = outPath;
    rx.connections = connections;
    HWND window = hiddenWindow(L"PlainCopyReceiver", &receiverProc);
    rx.listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (window == nullptr || rx.listener == INVALID_SOCKET ||
        bind(rx.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(rx.listener, static_cast<int>(connections)) != 0 ||
        WSAAsyncSelect(rx.listener, window, kSocketMessage, FD_ACCEPT) != 0) {
        std::fprintf(stderr, "cannot listen on port %u (error %d)\n", port, WSAGetLastError());
        return kSetupFailed;
    }
    SetTimer(window, kDeadlineTimer, timeoutSeconds * 1000, nullptr);
    std::printf("listening on port %u\n", port);
    std::fflush(stdout);
    runLoop();
    for (const Reception &r : rx.receptions)
        closesocket(r.peer);
    closesocket(rx.listener);
    return rx.result;
}

// ---- sending side ------------------------------------------------------------------------------

struct Sender {
    SOCKET s = INVALID_SOCKET;
    std::wstring path;
    HWND window = nullptr;
    volatile LONG result = kTransferFailed;
    unsigned long long sent = 0;
    unsigned long writes = 0;
};
Sender tx;

// Writes the whole buffer with one overlapped WSASend at a time, each waited for.
bool writeAll(HANDLE event, const unsigned char *data, size_t n)
{
    while (n > 0) {
        WSAOVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        ResetEvent(event);
        WSABUF buffer;
        buffer.len = static_cast<ULONG>(n);
        buffer.buf = reinterpret_cast<char *>(const_cast<unsigned char *>(data));
        DWORD written = 0, flags = 0;
        if (WSASend(tx.s, &buffer, 1, &written, 0, &overlapped, nullptr) != 0) {
            if (WSAGetLastError() != WSA_IO_PENDING)
                return false;
            if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0 ||
                !WSAGetOverlappedResult(tx.s, &overlapped, &written, FALSE, &flags))
                return false;
        }
        ++tx.writes;
        data += written;
        n -= written;
    }
    return true;
}

unsigned __stdcall senderThread(void *)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE file = CreateFileW(tx.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size = {};
    bool ok = event != nullptr && file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size) &&
              size.QuadPart < 0x80000000LL;
    if (ok) {
        char header[kHeaderSize + 1];
        std::snprintf(header, sizeof header, "%c%c%010d|%1d%c%c", kDle, 0x01, static_cast<int>(size.QuadPart), 0, kDle,
                      0x02);
        ok = writeAll(event, reinterpret_cast<unsigned char *>(header), kHeaderSize);
    }
    std::vector<unsigned char> chunkBuffer(g_pieceSize), escapedBuffer(2 * g_pieceSize);
    unsigned char *chunk = chunkBuffer.data();
    unsigned char *escaped = escapedBuffer.data();
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, static_cast<DWORD>(g_pieceSize), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        size_t n = 0;
        for (DWORD i = 0; i < got; ++i) {
            escaped[n++] = chunk[i];
            if (chunk[i] == kDle)
                escaped[n++] = kDle;
        }
        ok = writeAll(event, escaped, n);
        if (ok)
            tx.sent += got;
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (event != nullptr)
        CloseHandle(event);
    InterlockedExchange(&tx.result, ok ? kDone : kTransferFailed);
    PostMessageW(tx.window, kSenderDone, 0, 0);
    return 0;
}

LRESULT CALLBACK senderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kSocketMessage: {
        const int event = WSAGETSELECTEVENT(lParam);
        if (event == FD_CONNECT) {
            const int error = WSAGETSELECTERROR(lParam);
            if (error != 0) {
                std::fprintf(stderr, "connect failed (error %d)\n", error);
                tx.result = kSetupFailed;
                DestroyWindow(window);
                return 0;
            }
            const uintptr_t thread = _beginthreadex(nullptr, 0, &senderThread, nullptr, 0, nullptr);
            if (thread == 0) {
                DestroyWindow(window);
                return 0;
            }
            CloseHandle(reinterpret_cast<HANDLE>(thread));
        } else if (event == FD_READ) {
            char discard[1024];
            recv(tx.s, discard, sizeof discard, 0); // the receiver sends nothing
        }
        return 0;
    }
    case kSenderDone:
        DestroyWindow(window);
        return 0;
    case WM_TIMER:
        std::fprintf(stderr, "time-out after %llu bytes\n", tx.sent);
        tx.result = kTimeOut;
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

int sendCommand(const std::wstring &host, unsigned port, const std::wstring &path, unsigned timeoutSeconds)
{
    tx.path = path;
    tx.window = hiddenWindow(L"PlainCopySender", &senderProc);
    tx.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    char narrowHost[256] = {};
    WideCharToMultiByte(CP_ACP, 0, host.c_str(), -1, narrowHost, sizeof narrowHost - 1, nullptr, nullptr);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = inet_addr(narrowHost);
    if (tx.window == nullptr || tx.s == INVALID_SOCKET || address.sin_addr.s_addr == INADDR_NONE ||
        WSAAsyncSelect(tx.s, tx.window, kSocketMessage, FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
        std::fprintf(stderr, "cannot set up the connection (error %d)\n", WSAGetLastError());
        return kSetupFailed;
    }
    if (connect(tx.s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        std::fprintf(stderr, "connect failed (error %d)\n", WSAGetLastError());
        return kSetupFailed;
    }
    SetTimer(tx.window, kDeadlineTimer, timeoutSeconds * 1000, nullptr);
    runLoop();
    // Graceful close: what is still in the socket's buffers reaches the peer.
    shutdown(tx.s, SD_SEND);
    closesocket(tx.s);
    if (tx.result == kDone) {
        std::printf("sent %llu bytes in %lu writes\n", tx.sent, tx.writes);
        std::fflush(stdout);
    }
    return tx.result;
}

void usage()
{
    std::fprintf(stderr, "usage:\n"
                         "  plain_copy receive --port P --out F [--seconds S] [--piece N] [--connections C]\n"
                         "  plain_copy send --host H --port P --file F [--seconds S] [--piece N]\n");
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        usage();
        return kUsage;
    }
    std::wstring host = L"127.0.0.1", out, file;
    unsigned port = 0, timeoutSeconds = 600, connections = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::wstring key = argv[i];
        const std::wstring value = argv[i + 1];
        if (key == L"--port")
            port = static_cast<unsigned>(std::wcstoul(value.c_str(), nullptr, 10));
        else if (key == L"--host")
            host = value;
        else if (key == L"--out")
            out = value;
        else if (key == L"--file")
            file = value;
        else if (key == L"--seconds")
            timeoutSeconds = static_cast<unsigned>(std::wcstoul(value.c_str(), nullptr, 10));
        else if (key == L"--connections")
            connections = static_cast<unsigned>(std::wcstoul(value.c_str(), nullptr, 10));
        else if (key == L"--piece") {
            const unsigned long piece = std::wcstoul(value.c_str(), nullptr, 10);
            if (piece < 1 || piece > (1u << 24)) {
                usage();
                return kUsage;
            }
            g_readSize = static_cast<int>(piece);
            g_pieceSize = piece;
        } else {
            usage();
            return kUsage;
        }
    }
    if ((argc % 2) != 0 || port == 0 || port > 65535 || timeoutSeconds == 0 || connections < 1 || connections > 1000) {
        usage();
        return kUsage;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0)
        return kSetupFailed;
    int rc = kUsage;
    if (std::wcscmp(argv[1], L"receive") == 0 && !out.empty())
        rc = receiveCommand(port, out, timeoutSeconds, connections);
    else if (std::wcscmp(argv[1], L"send") == 0 && !file.empty())
        rc = sendCommand(host, port, file, timeoutSeconds);
    else
        usage();
    WSACleanup();
    return rc;
}
