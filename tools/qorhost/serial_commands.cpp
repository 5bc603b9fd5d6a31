// serial-send and serial-receive: one file over a local COM port. A serial line has no framing:
// the receiver ends the file when the line has been silent for --receive-timeout ms, so start
// the receiver first and the sender afterwards.
#include <cstdio>
#include <string>

#include "commands.h"
#include "host.h"
#include "notification_names.h"
#include "progress.h"
#include "qortrans.h"
#include "result_texts.h"
#include "stream_file.h"

namespace qorhost {

namespace {

// Serves as the size of both queues that openPort() passes; serialOpenResultText() gives 16384 as
// the upper limit for one.
constexpr unsigned kQueueSize = 4096;

} // namespace

// Adds the device prefix to COM followed by two or more digits, in upper or lower case. Anything
// else comes back unchanged, so a path that already has the prefix is not given a second one.
std::wstring comDevicePath(const std::wstring &port)
{
    // The size test comes first because it also guards the three index reads. COM1 has 4
    // characters and is returned as it is, since Windows opens COM1 to COM9 by their plain names;
    // COM12 has 5 and goes on to get the prefix.
    if (port.size() < 5 || (port[0] != L'C' && port[0] != L'c') || (port[1] != L'O' && port[1] != L'o') ||
        (port[2] != L'M' && port[2] != L'm'))
        return port;
    // One character that is not a digit, such as the colon in COM12:, makes the whole text count
    // as some other name, which is left alone.
    for (size_t i = 3; i < port.size(); ++i)
        if (port[i] < L'0' || port[i] > L'9')
            return port;
    return L"\\\\.\\" + port;
}

namespace {

// Opens the port with the line settings of the arguments: the connection number, or 0 after the
// failure was printed.
int openPort(Host &host, const Arguments &args, bool sendXon, bool waitForXon)
{
    const std::wstring port = comDevicePath(args.get(L"--com"));
    // The defaults given here must stay equal to the ones that lineOptions() prints: 9600 baud, 8
    // data bits, and 0 for stop bits, parity and handshake. The caller's two XON choices are
    // passed on as 1 or 0.
    const int n = host.openSerial(host.window(), port.c_str(), args.number(L"--baud", 9600), args.number(L"--data-bits", 8),
                                  args.number(L"--stop-bits", 0), args.number(L"--parity", 0),
                                  args.number(L"--handshake", 0), L"<17>", L"<19>", kQueueSize, kQueueSize, L"", 0, L"",
                                  L"", L"", L"", L"", 0, L"", waitForXon ? 1 : 0, sendXon ? 1 : 0,
                                  static_cast<int>(args.number(L"--receive-timeout", 2000)),
                                  static_cast<int>(args.number(L"--send-timeout", 5000)));
    // The export signals failure by 0 or a negative number. fail() is used only for its message
    // here: the 0 returned next tells the command to end with kConnectFailed.
    if (n <= 0) {
        fail(0, "cannot open %s: %s (fnOpenSerialPortW %d)", narrow(port).c_str(), serialOpenResultText(n).c_str(), n);
        return 0;
    }
    if (!args.quiet) {
        std::printf("opened %s as connection %d\n", narrow(port).c_str(), n);
        // Without the flush, a program that reads stdout through a pipe would see this line only
        // when the buffer fills or qorhost ends.
        std::fflush(stdout);
    }
    return n;
}

// Checks the two options that both commands need. The callers write "if (rc) return rc", so this
// depends on kDone being 0.
int checkCommon(const Arguments &args, const char *command)
{
    if (args.get(L"--com").empty())
        return usageError("%s needs --com (for example COM1)", command);
    if (args.get(L"--file").empty())
        return usageError("%s needs --file", command);
    return kDone;
}

int serialSendCommand(const Arguments &args)
{
    if (const int rc = checkCommon(args, "serial-send"))
        return rc;
    // "-" is read into a temporary file before the port is opened.
    const StreamFile input(args.get(L"--file"), StreamFile::Input);
    if (!input.ok())
        return kFailed;
    const DWORD timeoutMs = args.number(L"--seconds", 600) * 1000;
    Host host;
    if (host.start(5000, 5000) != 0)
        return kNoLibrary;
    if (!host.hasSerial())
        return fail(kNoLibrary, "QORtrans.dll has no serial exports");
    host.setPrinting(!args.quiet);
    host.setStatusPrinting(args.has(L"--status"));
    Progress progress(host, args.has(L"--progress") && !args.quiet);
    const int n = openPort(host, args, false, args.has(L"--wait-xon"));
    if (n == 0)
        return kConnectFailed;
    const std::string file = fileName(args.get(L"--file"));
    int result = kDone;
    const int rc = host.send(n, input.path(), 0, L"", 0);
    if (rc != 0) {
        result = fail(kFailed, "cannot send %s: %s (fnSendDataW %d)", file.c_str(), sendResultText(rc).c_str(), rc);
    } else {
        Notification end = {};
        const auto ends = [&](const Notification &note) {
            return note.connection == n &&
                   (note.code == QOR_NOTIFY_SEND_DONE || note.code == QOR_NOTIFY_SEND_FAILED ||
                    note.code == QOR_NOTIFY_FILE_OPEN_FAILED || note.code == QOR_NOTIFY_FILE_READ_FAILED);
        };
        if (!host.runUntil(
                [&](const Notification &note) {
                    progress.notify(note);
                    if (!ends(note))
                        return false;
                    end = note;
                    return true;
                },
                timeoutMs, [&] { progress.tick(); })) {
            // Also ends an XON wait that never saw its character.
            host.stopSend(n);
            host.runUntil(ends, 10000);
            result = fail(kTimeOut, "sending %s timed out after %u seconds%s", file.c_str(), timeoutMs / 1000,
                          args.has(L"--wait-xon") ? " (no XON from the peer?)" : "");
        } else if (end.code != QOR_NOTIFY_SEND_DONE) {
            result = fail(kFailed, "sending %s failed after %ld bytes: %s", file.c_str(), static_cast<long>(end.value),
                          end.code == QOR_NOTIFY_FILE_OPEN_FAILED   ? "the file cannot be opened (900)"
                          : end.code == QOR_NOTIFY_FILE_READ_FAILED ? "the file cannot be read (920)"
                                                                    : "the port failed or the send was stopped (220)");
        }
    }
    host.closeSerial(n);
    return result;
}

int serialReceiveCommand(const Arguments &args)
{
    if (const int rc = checkCommon(args, "serial-receive"))
        return rc;
    // The notifications go to the standard output, so the file cannot.
    if (const int rc = refuseStandardStream(args, L"--file", "serial-receive"))
        return rc;
    const DWORD timeoutMs = args.number(L"--seconds", 600) * 1000;
    Host host;
    if (host.start(5000, 5000) != 0)
        return kNoLibrary;
    if (!host.hasSerial())
        return fail(kNoLibrary, "QORtrans.dll has no serial exports");
    host.setPrinting(!args.quiet);
    host.setStatusPrinting(args.has(L"--status"));
    Progress progress(host, args.has(L"--progress") && !args.quiet);
    const int n = openPort(host, args, args.has(L"--send-xon"), false);
    if (n == 0)
        return kConnectFailed;
    const std::wstring file = args.get(L"--file");
    int result = kDone;
    const int rc = host.serialReceive(n, file.c_str());
    if (rc != 0) {
        result = fail(kFailed, "cannot receive into %s: %s (fnSerialRcvFileW %d)", narrow(file).c_str(),
                      serialReceiveResultText(rc).c_str(), rc);
    } else {
        std::printf("waiting for data on connection %d\n", n);
        std::fflush(stdout);
        bool received = false;
        Notification end = {};
        // The end of a reception is 310 (a file), 320 or 910 (failed), or the code of a recognised
        // instruction from the instructions configuration.
        const auto ends = [&](const Notification &note) {
            return note.connection == n &&
                   (note.code == QOR_NOTIFY_RECEIVE_DONE || note.code == QOR_NOTIFY_RECEIVE_FAILED ||
                    note.code == QOR_NOTIFY_FILE_WRITE_FAILED || notificationName(note.code) == nullptr);
        };
        if (!host.runUntil(
                [&](const Notification &note) {
                    progress.notify(note);
                    if (!ends(note))
                        return false;
                    end = note;
                    if (note.code == QOR_NOTIFY_RECEIVE_DONE) {
                        std::printf("received %s %ld bytes\n", narrow(file).c_str(), static_cast<long>(note.value));
                        received = true;
                    } else if (notificationName(note.code) == nullptr) {
                        std::printf("instruction %u value %ld\n", note.code, static_cast<long>(note.value));
                        received = true;
                    }
                    std::fflush(stdout);
                    return true;
                },
                timeoutMs, [&] { progress.tick(); })) {
            host.stopReceive(n);
            host.runUntil(ends, 10000);
            result = fail(kTimeOut, "no complete file within %u seconds", timeoutMs / 1000);
        } else if (!received) {
            result = fail(kFailed, "reception into %s failed after %ld bytes: %s", narrow(file).c_str(),
                          static_cast<long>(end.value),
                          end.code == QOR_NOTIFY_FILE_WRITE_FAILED ? "the file cannot be written (910)"
                                                                   : "the port failed or the reception was stopped (320)");
        }
    }
    host.closeSerial(n);
    return result;
}

std::vector<Option> lineOptions(bool sender)
{
    std::vector<Option> o = {
        {L"--com", OptionKind::Text, "the COM port, for example COM1 or COM12 (\\\\.\\ is added for COM10 and above)"},
        {L"--file", OptionKind::Text, sender ? "the file to send, - for standard input" : "the file to receive into (created or truncated)"},
        {L"--baud", OptionKind::Number, "baud rate (default 9600)"},
        {L"--data-bits", OptionKind::Number, "data bits, 5 to 8 (default 8)"},
        {L"--stop-bits", OptionKind::Number, "0 one, 1 one and a half, 2 two (default 0)"},
        {L"--parity", OptionKind::Number, "0 none, 1 odd, 2 even, 3 mark, 4 space (default 0)"},
        {L"--handshake", OptionKind::Number, "bit set: 1 XON/XOFF, 2 RTS/CTS, 4 DTR/DSR (default 0)"},
        {L"--receive-timeout", OptionKind::Number,
         sender ? "ms per read while waiting for XON (default 2000)" : "ms of silence that end the file (default 2000)"},
        {L"--send-timeout", OptionKind::Number, "ms; sets the chunk size and the wait per write (default 5000)"},
        {L"--seconds", OptionKind::Number, "give up after S seconds (default 600): exit code 1"},
        {L"--progress", OptionKind::Flag, "print a progress line to stderr, at most 4 times a second"},
        {L"--status", OptionKind::Flag, "after each notification print the connection's status words and byte counters"},
    };
    if (sender)
        o.push_back({L"--wait-xon", OptionKind::Flag, "wait for the XON character (17) from the peer before sending"});
    else
        o.push_back({L"--send-xon", OptionKind::Flag, "send the XON character (17) when ready to receive"});
    return o;
}

} // namespace

const std::vector<Command> &serialCommands()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The usage strings repeat the option names and have to be changed together with
    // lineOptions().
    static const std::vector<Command> commands = {
        {L"serial-send", "--com C --file F [--baud B] [--data-bits N] [--stop-bits N] [--parity N] [--handshake N] "
                         "[--wait-xon] [--send-timeout MS] [--seconds S] [--progress] [--status]",
         "open COM port C and send file F as bare bytes", lineOptions(true), &serialSendCommand},
        {L"serial-receive", "--com C --file F [--baud B] [--data-bits N] [--stop-bits N] [--parity N] [--handshake N] "
                            "[--send-xon] [--receive-timeout MS] [--seconds S] [--progress] [--status]",
         "open COM port C and receive one file into F; the file ends after --receive-timeout ms of silence",
         lineOptions(false), &serialReceiveCommand},
    };
    return commands;
}

} // namespace qorhost
