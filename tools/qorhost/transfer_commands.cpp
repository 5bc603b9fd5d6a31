// listen, send and demo: TCP transfers between hosts of QORtrans.dll.
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "commands.h"
#include "host.h"
#include "listen_policy.h"
#include "notification_names.h"
#include "progress.h"
#include "qortrans.h"
#include "result_texts.h"
#include "stream_file.h"

namespace qorhost {

namespace {

// Asks the library to rebuild the name of a received file from the receive directory, the window,
// the connection and the random number of that reception. All four must be the ones the reception
// ran with; a negative result gives "?".
std::wstring incomingPath(const std::wstring &dir, HWND owner, uint16_t connection, long random)
{
    wchar_t path[1100];
    return qorIncomingFilePathW(path, sizeof path / sizeof path[0], dir.c_str(), owner, connection, random) >= 0 ? path
                                                                                                                 : L"?";
}

// The codes after which sendCommand stops waiting for the current item. The peer's close is among
// them, because no further progress of the send can be expected once the connection is gone.
bool endsSend(uint16_t code)
{
    return code == QOR_NOTIFY_SEND_DONE || code == QOR_NOTIFY_SEND_FAILED || code == QOR_NOTIFY_FILE_OPEN_FAILED ||
           code == QOR_NOTIFY_FILE_READ_FAILED || code == QOR_NOTIFY_CLOSED_BY_PEER;
}

// A reception ends with 310, a configured instruction code, 320, 910, or 900 when the incoming
// file cannot be created; a send (the echo) with 210, 220, 900 or 920.
const char *receptionFailure(uint16_t code)
{
    // Null for other codes. The one caller prints the result with %s and is reached only with
    // these three codes, so a new code that falls through to it there needs a text here as well.
    switch (code) {
    case QOR_NOTIFY_RECEIVE_FAILED: return "the reception failed or was stopped (320)";
    case QOR_NOTIFY_FILE_WRITE_FAILED: return "the incoming file cannot be written (910)";
    case QOR_NOTIFY_FILE_OPEN_FAILED: return "the incoming file cannot be created in the receive directory (900)";
    default: return nullptr;
    }
}

// A path whose attributes cannot be read counts as no directory, and so does an existing plain
// file.
bool isDirectory(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Checks the arguments, prepares the policy, starts the host and then does all the work in one
// notification handler, which runUntil calls until enough receptions have ended or the time is up.
// The labeller set on the host sees a notification first and marks what the policy caused; the
// handler reads that mark to decide what counts.
int listenCommand(const Arguments &args)
{
    const unsigned port = args.number(L"--port", 0);
    const std::wstring dir = args.get(L"--dir");
    const unsigned count = args.number(L"--count", 1);
    const DWORD timeoutMs = args.number(L"--seconds", 600) * 1000;
    const bool echo = args.has(L"--echo");
    // A missing --port arrives here as the default 0 and is refused by the same test.
    if (port == 0 || port > 65535)
        return usageError("listen needs --port between 1 and 65535");
    if (dir.empty())
        return usageError("listen needs --dir");
    // With a count of 0 the end condition ended >= count would hold at the very first
    // notification, and the listener would stop without having waited for a reception.
    if (count == 0)
        return usageError("listen needs --count of at least 1");
    // This form relies on kDone being 0: only a refusal enters the branch and leaves the command.
    if (const int rc = refuseStandardStream(args, L"--dir", "listen"))
        return rc;
    if (const int rc = refuseStandardStream(args, L"--policy", "listen"))
        return rc;
    // The library creates no directory: without this check every reception would fail with 900.
    if (!isDirectory(dir))
        return fail(kFailed, "cannot listen: the receive directory %s does not exist", narrow(dir).c_str());
    const std::wstring policyFile = args.get(L"--policy");
    PolicyPlace policyPlace;
    if (!policyPlace.prepare(policyFile))
        return kFailed; // a file named in the arguments that cannot be used, like any other
    const PolicyInForce policy = readListenPolicy(policyFile, port, args.quiet);
    IdleCloseLog idleLog;
    PolicyStopLog stopLog;
    // Written and cleared by the labeller alone. It links a stopped reception to the close that
    // follows it on the same connection, which carries no reason of its own.
    std::map<uint16_t, bool> stoppedByPolicy; // connection -> its reception was stopped by the policy
    // Declared after the policy, the logs and the map, which the labeller below captures by
    // reference, so the host is destroyed before them.
    Host host;
    // An idle close by the policy reaches the host as a peer's close would, a reception it stopped
    // as any failed one (and the close after it as a close): the log tells them apart.
    const char *const kStoppedLabel = "stopped by the listening policy: ";
    // Set before the start, so that no notification can pass unlabelled. A policy that neither
    // closes idle connections nor stops receptions needs no labels, and the logs are then not
    // consulted.
    if (policy.idleCloseMs != 0 || policy.stopsReceptions)
        host.setLabeller([&](Notification &n) {
            unsigned long ms = 0;
            std::string reason;
            if (n.code == QOR_NOTIFY_RECEIVE_FAILED && policy.stopsReceptions &&
                stopLog.stoppedByPolicy(n.connection, port, reason)) {
                // The handler recognises a stopped reception by this prefix, so the reason may
                // only be added behind it.
                n.label = kStoppedLabel + reason;
                stoppedByPolicy[n.connection] = true;
            } else if (n.code == QOR_NOTIFY_CLOSED_BY_PEER && stoppedByPolicy[n.connection]) {
                // lParam 0: the library's own close (a peer that left first shows its statuses).
                stoppedByPolicy[n.connection] = false;
                if (n.value == 0)
                    n.label = "closed by the listening policy after the stopped reception";
            } else if (n.code == QOR_NOTIFY_CLOSED_BY_PEER && n.value == 0 && policy.idleCloseMs != 0 &&
                       idleLog.closedForIdleness(n.connection, port, ms)) {
                n.label = "closed by the listening policy after " + std::to_string(ms) + " ms without data";
            }
        });
    // The library reads its policy at registration, from the current directory.
    policyPlace.enter();
    const int started = host.start(static_cast<int>(args.number(L"--receive-timeout", 5000)), 2000);
    // Comes before the result is looked at, so that a failed start undoes enter() as well, and
    // before --dir is handed to listen().
    policyPlace.leave();
    if (started != 0)
        return kNoLibrary;
    host.setPrinting(!args.quiet);
    host.setStatusPrinting(args.has(L"--status"));
    Progress progress(host, args.has(L"--progress") && !args.quiet);
    const int rc = host.listen(host.window(), port, dir.c_str());
    if (rc != 0) {
        host.serverShutdown(host.window(), port); // a failed start keeps the port entry
        return fail(kConnectFailed, "cannot listen on port %u: %s (fnServerStartListenW %d)", port,
                    listenResultText(rc).c_str(), rc);
    }
    std::printf("listening on port %u\n", port);
    // Standard output is buffered when it goes to a pipe or file. The flush lets a script that
    // waits for this line see it before the first peer connects.
    std::fflush(stdout);

    // One failed reception or echo is reported and counted; the listener goes on serving the
    // other peers and ends after --count receptions, whatever their outcome.
    std::map<uint16_t, long> randomOf;   // connection -> the random number of its reception
    std::map<uint16_t, std::wstring> echoing; // connection -> the file its running echo sends
    // A failed reception raises both ended and failures, a failed echo only failures, and a
    // reception the policy stopped only stopped. The pair accepted and closed matters only for the
    // end condition with --echo.
    unsigned ended = 0, accepted = 0, closed = 0, failures = 0, stopped = 0;
    // Call it only for a connection that is in echoing, as operator[] would otherwise add an empty
    // name. The message needs the entry, so the erase comes after it; without the erase the loop
    // would wait for this echo until the time-out.
    const auto echoFailed = [&](uint16_t connection, const char *why) {
        fail(0, "echo of %s on connection %u failed: %s", narrow(echoing[connection]).c_str(), connection, why);
        echoing.erase(connection);
        ++failures;
    };
    // False means that the time ran out before the handler returned true.
    const bool finished = host.runUntil(
        [&](const Notification &n) {
            progress.notify(n);
            switch (n.code) {
            case QOR_NOTIFY_ACCEPTED:
                ++accepted;
                break;
            case QOR_NOTIFY_PEER_REFUSED:
                std::printf("refused a peer from %s (listening policy; QORtransError.txt names its port)\n",
                            refusedAddress(n.value).c_str());
                std::fflush(stdout);
                break;
            case QOR_NOTIFY_CLOSED_BY_PEER:
                ++closed;
                // A close in the middle of an echo is a failure of that echo. On a connection
                // without a running echo it is the normal end and is only counted.
                if (echoing.count(n.connection) != 0)
                    echoFailed(n.connection, "the peer closed the connection");
                break;
            case QOR_NOTIFY_RECEIVE_BEGIN:
                // Kept until the reception is done, because the value of that later notification
                // is the byte count, while the file name needs this number.
                randomOf[n.connection] = static_cast<long>(n.value);
                break;
            case QOR_NOTIFY_RECEIVE_DONE: {
                const std::wstring path = incomingPath(dir, host.window(), n.connection, randomOf[n.connection]);
                std::printf("received %s %ld bytes\n", narrow(path).c_str(), static_cast<long>(n.value));
                std::fflush(stdout);
                // The reception counts as ended before its echo starts, so a failed echo does not
                // take it back. With --count 1 and a failed echo the summary says 1 failed and 1
                // ended.
                ++ended;
                if (echo) {
                    const int sent = host.send(n.connection, path.c_str(), 0, L"", 0);
                    // Zero means that the send has started; how it ends is told by a later
                    // notification. Only a started echo is recorded, since the loop waits for
                    // every entry in echoing to go.
                    if (sent == 0) {
                        echoing[n.connection] = path;
                    } else {
                        fail(0, "echo of %s on connection %u failed: %s (fnSendDataW %d)", narrow(path).c_str(),
                             n.connection, sendResultText(sent).c_str(), sent);
                        ++failures;
                    }
                }
                break;
            }
            case QOR_NOTIFY_SEND_DONE:
                echoing.erase(n.connection);
                break;
            case QOR_NOTIFY_SEND_FAILED:
                // Once the peer's close has already failed this echo, its entry is gone, and a 220
                // that follows is not counted a second time.
                if (echoing.count(n.connection) != 0)
                    echoFailed(n.connection, "the send failed or was stopped (220)");
                break;
            case QOR_NOTIFY_FILE_READ_FAILED:
                if (echoing.count(n.connection) != 0)
                    echoFailed(n.connection, "the file cannot be read (920)");
                break;
            case QOR_NOTIFY_FILE_OPEN_FAILED:
                // The code alone does not tell which side failed, so a running echo on the
                // connection decides.
                if (echoing.count(n.connection) != 0) { // 900 ends a send or a reception
                    echoFailed(n.connection, "the file cannot be opened (900)");
                    break;
                }
                [[fallthrough]]; // the incoming file could not be created
            case QOR_NOTIFY_RECEIVE_FAILED:
                // A slow or junk peer that the policy stopped is refused, not a reception of --count.
                if (n.label.rfind(kStoppedLabel, 0) == 0) {
                    ++stopped;
                    break;
                }
                [[fallthrough]];
            case QOR_NOTIFY_FILE_WRITE_FAILED:
                fail(0, "reception on connection %u failed after %ld bytes: %s", n.connection, static_cast<long>(n.value),
                     receptionFailure(n.code));
                ++ended;
                ++failures;
                break;
            default:
                // A code without a name is taken for an instruction the peer sent, which ends a
                // reception just as a file does. Named codes with no case of their own are passed
                // over and count for nothing.
                if (notificationName(n.code) == nullptr) {
                    std::printf("instruction %u value %ld\n", n.code, static_cast<long>(n.value));
                    std::fflush(stdout);
                    ++ended;
                }
                break;
            }
            // Checked after every notification. With --count 2 --echo and two peers, both files
            // received and echoed give ended 2 and an empty map, but while closed is 1 and
            // accepted is 2 the loop goes on until the second peer has left. Without --echo the
            // open connections are not waited for.
            return ended >= count && echoing.empty() && (!echo || closed >= accepted);
        },
        timeoutMs, [&] { progress.tick(); });
    // The port is given up on success and on time-out alike, before any summary is printed.
    host.serverShutdown(host.window(), port);
    if (stopped != 0 && !args.quiet) {
        std::printf("%u receptions stopped by the listening policy (not counted)\n", stopped);
        std::fflush(stdout);
    }
    if (!finished)
        fail(0, "time-out after %u seconds: %u of %u receptions ended", timeoutMs / 1000, ended, count);
    // Failures outrank the time-out: when both happened, both messages appear but the exit code is
    // kFailed. kTimeOut is returned only if nothing that ended had failed.
    if (failures != 0) {
        fail(0, "%u failed (receptions and echoes), %u receptions ended", failures, ended);
        return kFailed;
    }
    return finished ? kDone : kTimeOut;
}

// Checks and prepares every item first, then connects, and sends the items strictly one after
// another, each only when the one before it is done. The first failure ends the command, so later
// items are not sent. The --seconds limit applies to each wait separately: with 10 seconds and two
// items, the connect and each of the two sends may take up to 10.
int sendCommand(const Arguments &args)
{
    const std::wstring target = args.get(L"--host", L"127.0.0.1");
    const unsigned port = args.number(L"--port", 0);
    const unsigned seconds = args.number(L"--seconds", 600);
    const DWORD timeoutMs = seconds * 1000;
    if (port == 0 || port > 65535)
        return usageError("send needs --port between 1 and 65535");
    if (args.items.empty())
        return usageError("send needs at least one --file or --instruction");
    unsigned fromStandardInput = 0;
    for (const auto &item : args.items) {
        if (item.second.empty()) // an instruction of length 0 would make the library send a file
            return usageError("%s needs a non-empty value", narrow(item.first).c_str());
        // The counter moves only for --file with "-", so the second one makes it 2 and is refused.
        // An instruction whose text is "-" is sent as that character.
        if (item.first == L"--file" && item.second == L"-" && ++fromStandardInput > 1)
            return usageError("send reads the standard input once: --file - may be given once");
    }
    // Every file is there, and "-" is read into a temporary file, before anything connects. (A file
    // that cannot be opened when its turn comes still ends its send with 900.)
    std::vector<std::unique_ptr<StreamFile>> files;
    for (const auto &item : args.items) {
        const bool isFile = item.first == L"--file";
        if (isFile && item.second != L"-") {
            const DWORD attributes = GetFileAttributesW(item.second.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return fail(kFailed, "cannot send %s: the file does not exist", narrow(item.second).c_str());
        }
        // An instruction gets a null entry, which keeps files[i] in step with args.items[i]; the
        // send loop depends on that.
        files.push_back(isFile ? std::make_unique<StreamFile>(item.second, StreamFile::Input) : nullptr);
        if (files.back() && !files.back()->ok())
            return kFailed;
    }
    // Declared after files, so on every return the host goes first and the temporary files are
    // deleted only when it no longer uses them.
    Host host;
    if (host.start(5000, 2000) != 0)
        return kNoLibrary;
    host.setPrinting(!args.quiet);
    host.setStatusPrinting(args.has(L"--status"));
    Progress progress(host, args.has(L"--progress") && !args.quiet);
    const auto tick = [&] { progress.tick(); };
    const std::string peer = narrow(target) + ":" + std::to_string(port);
    const int n = host.connectTo(target, port, args.has(L"--raw") ? QOR_TYPE_RAW : QOR_TYPE_FRAMED, L"");
    // A positive result is the connection number and means only that the attempt is under way.
    // Whether it succeeded is told by the notification awaited below.
    if (n <= 0)
        return fail(kConnectFailed, "cannot connect to %s: %s (fnConnectToSocketServerW %d)", peer.c_str(),
                    connectResultText(n).c_str(), n);
    bool connected = false;
    LPARAM failure = 0;
    if (!host.runUntil(
            [&](const Notification &note) {
                if (note.connection != n)
                    return false;
                // Overwritten by every notification for this connection. The one that ends the
                // wait leaves the values used afterwards; failure then holds the reason if the
                // connect failed.
                connected = note.code == QOR_NOTIFY_CONNECTED;
                failure = note.value;
                return note.code == QOR_NOTIFY_CONNECTED || note.code == QOR_NOTIFY_CONNECT_FAILED;
            },
            timeoutMs))
        return fail(kTimeOut, "connect to %s timed out after %u seconds", peer.c_str(), seconds);
    if (!connected)
        return fail(kConnectFailed, "cannot connect to %s: %s", peer.c_str(),
                    notificationValueText(QOR_NOTIFY_CONNECT_FAILED, failure).c_str());

    for (size_t i = 0; i < args.items.size(); ++i) {
        const auto &item = args.items[i];
        const bool isFile = item.first == L"--file";
        // The length counts bytes in the ANSI code page, not characters. Given -1, the function
        // includes the terminating zero, which is taken off again: "abc" gives 4 - 1 = 3. A file
        // is sent with length 0, which is how the library tells the two kinds apart.
        const unsigned length = isFile ? 0 : static_cast<unsigned>(WideCharToMultiByte(CP_ACP, 0, item.second.c_str(), -1,
                                                                                        nullptr, 0, nullptr, nullptr) - 1);
        const int rc = isFile ? host.send(n, files[i]->path(), 0, L"", 0) : host.send(n, L"", 0, item.second.c_str(), length);
        const std::string what = isFile ? fileName(item.second) : "the instruction \"" + narrow(item.second) + "\"";
        if (rc != 0)
            return fail(kFailed, "cannot send %s: %s (fnSendDataW %d)", what.c_str(), sendResultText(rc).c_str(), rc);
        Notification end = {};
        if (!host.runUntil(
                [&](const Notification &note) {
                    progress.notify(note);
                    // Progress has already seen the notification at this point; other connections
                    // and intermediate codes just keep the wait going.
                    if (note.connection != n || !endsSend(note.code))
                        return false;
                    end = note;
                    return true;
                },
                timeoutMs, tick)) {
            // The library ends the send with 220 and tells a framed peer; wait for that before
            // the host's shutdown releases the connection.
            host.stopSend(n);
            // The result is not looked at, because the command reports the time-out either way.
            // The 5000 ms keep a library that does not answer from holding up the exit.
            host.runUntil([&](const Notification &note) { return note.connection == n && endsSend(note.code); }, 5000);
            return fail(kTimeOut, "sending %s timed out after %u seconds", what.c_str(), seconds);
        }
        switch (end.code) {
        case QOR_NOTIFY_SEND_DONE:
            break;
        case QOR_NOTIFY_FILE_OPEN_FAILED:
            return fail(kFailed, "cannot send %s: the file cannot be opened (900)", what.c_str());
        case QOR_NOTIFY_FILE_READ_FAILED:
            return fail(kFailed, "cannot send %s: the file cannot be read after %ld bytes (920)", what.c_str(),
                        static_cast<long>(end.value));
        case QOR_NOTIFY_CLOSED_BY_PEER:
            return fail(kFailed, "cannot send %s: the peer closed the connection", what.c_str());
        // Of the codes endsSend accepts only 220 is left for this branch. A code added there would
        // get this text too unless it has a case of its own.
        default:
            return fail(kFailed, "sending %s failed after %ld bytes: the send failed or the peer aborted it (220)",
                        what.c_str(), static_cast<long>(end.value));
        }
    }
    // -1 only says that the peer closed first (a listener that has what it wanted may).
    const int closedRc = host.close(n);
    if (closedRc < -1)
        return fail(kFailed, "cannot close the connection: %s (fnCloseSocketServerConnect %d)",
                    closeResultText(closedRc).c_str(), closedRc);
    return kDone;
}

// Runs two hosts within one process. It succeeds only if registering the first window a second
// time is answered with -1 and the control window can be found.
int demoCommand(const Arguments &)
{
    Host first, second;
    // The second host is not started when the first one fails.
    if (first.start(10000, 8000) != 0 || second.start(10000, 8000) != 0)
        return kNoLibrary;
    const int again = first.init(first.window(), 10000, 8000, 1000, 3);
    // Looked up by class and title while both hosts are still alive, as they are destroyed only
    // when the function returns.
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
    // Built on the first call and kept to the end of the program, so references to its entries
    // stay valid. The trailing true marks the repeatable options, which sendCommand reads from
    // args.items in the order given.
    static const std::vector<Command> commands = {
        {L"listen", "--port P --dir D [--count N] [--seconds S] [--echo] [--receive-timeout MS] [--policy FILE] [--progress] "
         "[--status]",
         "listen on TCP port P and receive files and instructions into directory D",
         {{L"--port", OptionKind::Number, "TCP port to listen on"},
          {L"--dir", OptionKind::Text, "receive directory, which must exist (incoming_*.tmp files stay there)"},
          {L"--count", OptionKind::Number,
           "end after N (at least 1) receptions have ended, files, instructions or failures (default 1); exit 3 "
           "if any failed. Receptions that the listening policy stopped (a slow or junk peer) are not counted"},
          kSeconds,
          {L"--echo", OptionKind::Flag,
           "send every received file back on its connection; end when the peers have closed. For peers that "
           "send one item, read the echo and close (a test peer, a device, a host that waits for its file); "
           "not for qorhost send, which closes after its last item without reading. A connection is "
           "half-duplex: a peer that sends on while its echo runs makes both fail (each failure is reported)"},
          {L"--receive-timeout", OptionKind::Number, "idle time in ms that ends an incomplete reception (default 5000)"},
          {L"--policy", OptionKind::Text,
           "listening policy file to use instead of QORtransPolicy.cfg of the current directory (see "
           "docs/listen-policy.md); the policy in force is printed before listening"},
          kProgress,
          kStatus},
         &listenCommand},
        {L"send", "--port P [--host H] [--raw] [--seconds S] [--progress] [--status] (--file F | --instruction TEXT)...",
         "connect to H:P (framed, or raw with --raw), send the items in order, close",
         {{L"--host", OptionKind::Text, "peer host name or IPv4 address (default 127.0.0.1)"},
          {L"--port", OptionKind::Number, "peer TCP port"},
          {L"--raw", OptionKind::Flag,
           "raw connection: bare bytes, no frame header. For devices and raw peers only: a framed "
           "listener (qorhost listen) takes the first 16 bytes for a frame header and drops them"},
          {L"--file", OptionKind::Text, "a file to send, - for standard input (repeatable)", true},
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
