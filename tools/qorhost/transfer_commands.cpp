// listen, send and demo: TCP transfers between hosts of QORtrans.dll.
#include <cstdio>
#include <map>
#include <string>

#include "commands.h"
#include "host.h"
#include "notification_names.h"
#include "progress.h"
#include "qortrans.h"

namespace qorhost {

namespace {

std::wstring incomingPath(const std::wstring &dir, HWND owner, uint16_t connection, long random)
{
    wchar_t path[1100];
    _snwprintf(path, 1099, L"%s\\incoming_%I64u_%d_%ld.tmp", dir.c_str(),
               static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(owner)))),
               static_cast<int>(connection), random);
    path[1099] = L'\0';
    return path;
}

bool endsSend(uint16_t code)
{
    return code == QOR_NOTIFY_SEND_DONE || code == QOR_NOTIFY_SEND_FAILED || code == QOR_NOTIFY_FILE_OPEN_FAILED ||
           code == QOR_NOTIFY_FILE_READ_FAILED || code == QOR_NOTIFY_CLOSED_BY_PEER;
}

int listenCommand(const Arguments &args)
{
    const unsigned port = args.number(L"--port", 0);
    const std::wstring dir = args.get(L"--dir");
    const unsigned count = args.number(L"--count", 1);
    const DWORD timeoutMs = args.number(L"--seconds", 600) * 1000;
    const bool echo = args.has(L"--echo");
    if (port == 0 || port > 65535)
        return usageError("listen needs --port between 1 and 65535");
    if (dir.empty())
        return usageError("listen needs --dir");
    Host host;
    if (host.start(static_cast<int>(args.number(L"--receive-timeout", 5000)), 2000) != 0)
        return kNoLibrary;
    host.setStatusPrinting(args.has(L"--status"));
    Progress progress(host, args.has(L"--progress"));
    const int rc = host.listen(host.window(), port, dir.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "fnServerStartListenW: %d\n", rc);
        host.serverShutdown(host.window(), port); // a failed start keeps the port entry
        return kConnectFailed;
    }
    std::printf("listening on port %u\n", port);
    std::fflush(stdout);

    std::map<uint16_t, long> randomOf; // connection -> the random number of its reception
    unsigned received = 0, echoesPending = 0, accepted = 0, closed = 0;
    int failure = kDone;
    const bool finished = host.runUntil(
        [&](const Notification &n) {
            progress.notify(n);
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
                std::printf("received %s %ld bytes\n", narrow(path).c_str(), static_cast<long>(n.value));
                std::fflush(stdout);
                ++received;
                if (echo) {
                    if (host.send(n.connection, path.c_str(), 0, L"", 0) == 0)
                        ++echoesPending;
                    else
                        failure = kFailed;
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
                failure = kFailed;
                break;
            default:
                if (notificationName(n.code) == nullptr) {
                    std::printf("instruction %u value %ld\n", n.code, static_cast<long>(n.value));
                    std::fflush(stdout);
                    ++received;
                }
                break;
            }
            return failure != kDone || (received >= count && echoesPending == 0 && (!echo || closed >= accepted));
        },
        timeoutMs, [&] { progress.tick(); });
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
    if (port == 0 || port > 65535)
        return usageError("send needs --port between 1 and 65535");
    if (args.items.empty())
        return usageError("send needs at least one --file or --instruction");
    for (const auto &item : args.items)
        if (item.second.empty()) // an instruction of length 0 would make the library send a file
            return usageError("%s needs a non-empty value", narrow(item.first).c_str());
    Host host;
    if (host.start(5000, 2000) != 0)
        return kNoLibrary;
    host.setStatusPrinting(args.has(L"--status"));
    Progress progress(host, args.has(L"--progress"));
    const auto tick = [&] { progress.tick(); };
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
            return kFailed;
        }
        bool sent = false;
        if (!host.runUntil(
                [&](const Notification &note) {
                    progress.notify(note);
                    if (note.connection != n)
                        return false;
                    sent = note.code == QOR_NOTIFY_SEND_DONE;
                    return endsSend(note.code);
                },
                timeoutMs, tick)) {
            // The library ends the send with 220 and tells a framed peer; wait for that before
            // the host's shutdown releases the connection.
            host.stopSend(n);
            host.runUntil([&](const Notification &note) { return note.connection == n && endsSend(note.code); }, 5000);
            return kTimeOut;
        }
        if (!sent)
            return kFailed;
    }
    host.close(n);
    return kDone;
}

int demoCommand(const Arguments &)
{
    Host first, second;
    if (first.start(10000, 8000) != 0 || second.start(10000, 8000) != 0)
        return kNoLibrary;
    const int again = first.init(first.window(), 10000, 8000, 1000, 3);
    HWND control = FindWindowW(L"TransferControlWindow", L"TransferControlWindow");
    std::printf("two applications registered; registering the first again: %d\n", again);
    std::printf("control window: %s\n", control != nullptr ? "running" : "missing");
    return again == -1 && control != nullptr ? kDone : kFailed;
}

const Option kProgress{L"--progress", OptionKind::Flag, "print a progress line to stderr, at most 4 times a second"};
const Option kStatus{L"--status", OptionKind::Flag,
                         "after each notification print the connection's status words and byte counters"};
const Option kSeconds{L"--seconds", OptionKind::Number, "give up after S seconds (default 600): exit code 1"};

} // namespace

const std::vector<Command> &transferCommands()
{
    static const std::vector<Command> commands = {
        {L"listen", "--port P --dir D [--count N] [--seconds S] [--echo] [--receive-timeout MS] [--progress] [--status]",
         "listen on TCP port P and receive files and instructions into directory D",
         {{L"--port", OptionKind::Number, "TCP port to listen on"},
          {L"--dir", OptionKind::Text, "receive directory (incoming_*.tmp files stay there)"},
          {L"--count", OptionKind::Number, "end after N receptions, files or instructions (default 1)"},
          kSeconds,
          {L"--echo", OptionKind::Flag, "send every received file back; end when the peers have closed"},
          {L"--receive-timeout", OptionKind::Number, "idle time in ms that ends an incomplete reception (default 5000)"},
          kProgress,
          kStatus},
         &listenCommand},
        {L"send", "--port P [--host H] [--raw] [--seconds S] [--progress] [--status] (--file F | --instruction TEXT)...",
         "connect to H:P (framed, or raw with --raw), send the items in order, close",
         {{L"--host", OptionKind::Text, "peer host name or IPv4 address (default 127.0.0.1)"},
          {L"--port", OptionKind::Number, "peer TCP port"},
          {L"--raw", OptionKind::Flag, "raw connection: bare bytes, no frame header"},
          {L"--file", OptionKind::Text, "a file to send (repeatable)", true},
          {L"--instruction", OptionKind::Text, "an instruction text to send (repeatable)", true},
          kSeconds,
          kProgress,
          kStatus},
         &sendCommand},
        {L"demo", "", "register two applications, show the control window, unregister", {}, &demoCommand},
    };
    return commands;
}

} // namespace qorhost
