// qorhost: a host application of QORtrans.dll and the reference for how a host calls it. It
// binds the exports with GetProcAddress, owns a window whose message loop runs on the main thread,
// and prints every notification it receives by name.
//
//   qorhost listen --port P --dir D [--count N] [--seconds S] [--echo]
//       listen on port P, receive into D; ends after N receptions (files or instructions). With
//       --echo every received file is sent back on the connection it came from, and the program
//       ends once the peers have closed their connections (so no echo is cut off).
//   qorhost send --host H --port P [--raw] [--seconds S] (--file F | --instruction TEXT)...
//       connect (framed, or raw with --raw), send the items in order, close.
//   qorhost demo
//       register two applications and unregister them again.
//
// Exit codes: 0 done, 1 time-out, 2 connect or listen failed, 3 a send or reception failed,
// 4 wrong arguments, 5 the library could not be loaded or registered.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "notification_names.h"
#include "qortrans.h"

namespace {

using qorhost::Host;
using qorhost::Notification;

enum ExitCode { kDone = 0, kTimeOut = 1, kConnectFailed = 2, kTransferFailed = 3, kUsage = 4, kNoLibrary = 5 };

struct Arguments {
    std::map<std::wstring, std::wstring> options;
    std::vector<std::pair<std::wstring, std::wstring>> items; // --file / --instruction, in order
    bool has(const wchar_t *key) const { return options.count(key) != 0; }
    std::wstring get(const wchar_t *key, const wchar_t *fallback = L"") const
    {
        auto it = options.find(key);
        return it != options.end() ? it->second : fallback;
    }
    unsigned number(const wchar_t *key, unsigned fallback) const
    {
        return has(key) ? static_cast<unsigned>(std::wcstoul(get(key).c_str(), nullptr, 10)) : fallback;
    }
};

bool parse(int argc, wchar_t **argv, Arguments &out)
{
    for (int i = 2; i < argc; ++i) {
        std::wstring key = argv[i];
        if (key.rfind(L"--", 0) != 0)
            return false;
        if (key == L"--raw" || key == L"--echo") {
            out.options[key] = L"1";
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::wstring value = argv[++i];
        if (key == L"--file" || key == L"--instruction")
            out.items.emplace_back(key, value);
        else
            out.options[key] = value;
    }
    return true;
}

void usage()
{
    std::fprintf(stderr, "usage:\n"
                         "  qorhost listen --port P --dir D [--count N] [--seconds S] [--echo]\n"
                         "  qorhost send --host H --port P [--raw] [--seconds S] (--file F | --instruction TEXT)...\n"
                         "  qorhost demo\n");
}

std::wstring incomingPath(const std::wstring &dir, HWND owner, uint16_t connection, long random)
{
    wchar_t path[1100];
    _snwprintf(path, 1099, L"%s\\incoming_%I64u_%d_%ld.tmp", dir.c_str(),
               static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(owner)))),
               static_cast<int>(connection), random);
    path[1099] = L'\0';
    return path;
}

int listenCommand(const Arguments &args)
{
    const unsigned port = args.number(L"--port", 0);
    const std::wstring dir = args.get(L"--dir");
    const unsigned count = args.number(L"--count", 1);
    const DWORD timeoutMs = args.number(L"--seconds", 600) * 1000;
    const bool echo = args.has(L"--echo");
    if (port == 0 || dir.empty())
        return kUsage;
    Host host;
    if (host.start(static_cast<int>(args.number(L"--receive-timeout", 5000)), 2000) != 0)
        return kNoLibrary;
    const int rc = host.listen(host.window(), port, dir.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "fnServerStartListenW: %d\n", rc);
        return kConnectFailed;
    }
    std::printf("listening on port %u\n", port);
    std::fflush(stdout);

    std::map<uint16_t, long> randomOf; // connection -> the random number of its reception
    unsigned received = 0, echoesPending = 0, accepted = 0, closed = 0;
    int failure = kDone;
    const bool finished = host.runUntil(
        [&](const Notification &n) {
            switch (n.code) {
            case QOR_NOTIFY_ACCEPTED:
                ++accepted;
                break;
            case QOR_NOTIFY_CLOSED_BY_PEER:
                ++closed;
                break;
            case QOR_NOTIFY_RECEIVE_BEGIN:
                randomOf[n.connection] = static_cast<long>(n.value);
                break;
            case QOR_NOTIFY_RECEIVE_DONE: {
                const std::wstring path = incomingPath(dir, host.window(), n.connection, randomOf[n.connection]);
                std::printf("received %ls %ld bytes\n", path.c_str(), static_cast<long>(n.value));
                std::fflush(stdout);
                ++received;
                if (echo) {
                    if (host.send(n.connection, path.c_str(), 0, L"", 0) == 0)
                        ++echoesPending;
                    else
                        failure = kTransferFailed;
                }
                break;
            }
            case QOR_NOTIFY_SEND_DONE:
                if (echoesPending > 0)
                    --echoesPending;
                break;
            case QOR_NOTIFY_SEND_FAILED:
            case QOR_NOTIFY_RECEIVE_FAILED:
            case QOR_NOTIFY_FILE_OPEN_FAILED:
            case QOR_NOTIFY_FILE_WRITE_FAILED:
            case QOR_NOTIFY_FILE_READ_FAILED:
                failure = kTransferFailed;
                break;
            default:
                if (qorhost::notificationName(n.code) == nullptr) {
                    std::printf("instruction %u value %ld\n", n.code, static_cast<long>(n.value));
                    std::fflush(stdout);
                    ++received;
                }
                break;
            }
            return failure != kDone || (received >= count && echoesPending == 0 && (!echo || closed >= accepted));
        },
        timeoutMs);
    host.serverShutdown(host.window(), port);
    if (failure != kDone)
        return failure;
    return finished ? kDone : kTimeOut;
}

int sendCommand(const Arguments &args)
{
    const std::wstring target = args.get(L"--host", L"127.0.0.1");
    const unsigned port = args.number(L"--port", 0);
    const DWORD timeoutMs = args.number(L"--seconds", 600) * 1000;
    if (port == 0 || args.items.empty())
        return kUsage;
    Host host;
    if (host.start(5000, 2000) != 0)
        return kNoLibrary;
    const int n = host.connectTo(target, port, args.has(L"--raw") ? QOR_TYPE_RAW : QOR_TYPE_FRAMED, L"");
    if (n <= 0) {
        std::fprintf(stderr, "fnConnectToSocketServerW: %d\n", n);
        return kConnectFailed;
    }
    bool connected = false;
    if (!host.runUntil(
            [&](const Notification &note) {
                if (note.connection != n)
                    return false;
                connected = note.code == QOR_NOTIFY_CONNECTED;
                return note.code == QOR_NOTIFY_CONNECTED || note.code == QOR_NOTIFY_CONNECT_FAILED;
            },
            timeoutMs) ||
        !connected)
        return kConnectFailed;

    for (const auto &item : args.items) {
        const bool isFile = item.first == L"--file";
        const unsigned length = isFile ? 0 : static_cast<unsigned>(WideCharToMultiByte(CP_ACP, 0, item.second.c_str(), -1,
                                                                                        nullptr, 0, nullptr, nullptr) - 1);
        const int rc = isFile ? host.send(n, item.second.c_str(), 0, L"", 0) : host.send(n, L"", 0, item.second.c_str(), length);
        if (rc != 0) {
            std::fprintf(stderr, "fnSendDataW: %d\n", rc);
            return kTransferFailed;
        }
        bool sent = false;
        if (!host.runUntil(
                [&](const Notification &note) {
                    if (note.connection != n)
                        return false;
                    sent = note.code == QOR_NOTIFY_SEND_DONE;
                    return note.code == QOR_NOTIFY_SEND_DONE || note.code == QOR_NOTIFY_SEND_FAILED ||
                           note.code == QOR_NOTIFY_FILE_OPEN_FAILED || note.code == QOR_NOTIFY_FILE_READ_FAILED ||
                           note.code == QOR_NOTIFY_CLOSED_BY_PEER;
                },
                timeoutMs))
            return kTimeOut;
        if (!sent)
            return kTransferFailed;
    }
    host.close(n);
    return kDone;
}

int demoCommand()
{
    Host first, second;
    if (first.start(10000, 8000) != 0 || second.start(10000, 8000) != 0)
        return kNoLibrary;
    const int again = first.init(first.window(), 10000, 8000, 1000, 3);
    HWND control = FindWindowW(L"TransferControlWindow", L"TransferControlWindow");
    std::printf("two applications registered; registering the first again: %d\n", again);
    std::printf("control window: %s\n", control != nullptr ? "running" : "missing");
    return again == -1 && control != nullptr ? kDone : kTransferFailed;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2 || std::wcscmp(argv[1], L"--help") == 0) {
        usage();
        return argc < 2 ? kUsage : kDone;
    }
    Arguments args;
    if (!parse(argc, argv, args)) {
        usage();
        return kUsage;
    }
    int rc = kUsage;
    if (std::wcscmp(argv[1], L"listen") == 0)
        rc = listenCommand(args);
    else if (std::wcscmp(argv[1], L"send") == 0)
        rc = sendCommand(args);
    else if (std::wcscmp(argv[1], L"demo") == 0)
        rc = demoCommand();
    if (rc == kUsage)
        usage();
    return rc;
}
