/*
 * Maps numeric results to short phrases for qorhost's messages and prints such messages to stderr.
 * The result codes have one function per operation because the same number differs in meaning: -2
 * is an unresolved host name for a connect but a running send for a close. A caller puts the
 * phrase into its own message and hands that to fail(), which prints it and passes the exit code
 * through. The functions share no state, and a code without an entry gets a general or empty text.
 */
#include "result_texts.h"

#include <cstdarg>
#include <cstdio>

#include "qortrans.h"

namespace qorhost {

namespace {

std::string numbered(const char *text, int rc) { return std::string(text) + " (" + std::to_string(rc) + ")"; }

// The parameter is ignored because the messages built by the callers print the code themselves, as
// in "(fnSendDataW %d)".
std::string unexpected(int) { return "unexpected result"; }

} // namespace

std::string winsockErrorText(int error)
{
    const char *text = nullptr;
    switch (error) {
    case 10004: text = "interrupted"; break;
    case 10013: text = "permission denied"; break;
    case 10024: text = "too many open sockets"; break;
    case 10035: text = "operation would block"; break;
    case 10038: text = "not a socket"; break;
    case 10048: text = "address already in use"; break;
    case 10049: text = "address not available"; break;
    case 10050: text = "network is down"; break;
    case 10051: text = "network unreachable"; break;
    case 10052: text = "connection dropped on reset"; break;
    case 10053: text = "connection aborted"; break;
    case 10054: text = "connection reset by peer"; break;
    case 10055: text = "no buffer space"; break;
    case 10057: text = "not connected"; break;
    case 10058: text = "connection shut down"; break;
    case 10060: text = "connection timed out"; break;
    case 10061: text = "connection refused"; break;
    case 10064: text = "host is down"; break;
    case 10065: text = "host unreachable"; break;
    case 10091: text = "network subsystem unavailable"; break;
    case 10093: text = "Winsock not started"; break;
    case 11001: text = "host not found"; break;
    case 11002: text = "host not found, try again"; break;
    case 11004: text = "no address for the host name"; break;
    // Returns at once instead of going through numbered(), since this text already contains the
    // number.
    default: return "Winsock error " + std::to_string(error);
    }
    return numbered(text, error);
}

std::string notificationValueText(uint16_t code, LPARAM value)
{
    // Cutting to 32 bits keeps a sign-extended 64-bit LPARAM from bringing extra high bits into
    // the shifts below.
    const uint32_t v = static_cast<uint32_t>(value);
    switch (code) {
    case QOR_NOTIFY_CONNECT_FAILED:
        // The high word carries the Winsock error: 0x274D0000 >> 16 is 10061 and reads "connection
        // refused (10061)". A high word of 0 means that no socket error was reported.
        return (v >> 16) != 0 ? winsockErrorText(static_cast<int>(v >> 16)) : "the device server set-up failed";
    case QOR_NOTIFY_ACCEPT_FAILED:
        return (v >> 16) != 0 ? winsockErrorText(static_cast<int>(v >> 16)) : "";
    case QOR_NOTIFY_CLOSED_BY_PEER:
        if (v == 0)
            return "";
        // Two 16-bit numbers share the value. 0x00020001 gives "send status 1, receive status 2".
        return "send status " + std::to_string(v & 0xFFFF) + ", receive status " + std::to_string(v >> 16);
    default:
        return "";
    }
}

std::string initResultText(int rc)
{
    switch (rc) {
    case -1: return "the window is registered already";
    case -2: return "15 applications are registered";
    case -3: return "the control window could not be created (Winsock or window creation failed)";
    default: return unexpected(rc);
    }
}

std::string connectResultText(int rc)
{
    switch (rc) {
    // 0 is a failure here because a started connect returns a positive connection number; the
    // caller tests for n <= 0.
    case 0: return "no free connection number";
    case -1: return "a setting does not fit its field or the text conversion settings are invalid";
    case -2: return "the host name cannot be resolved";
    case -3: return "the socket cannot be created";
    case -4: return "the socket's linger option cannot be set";
    case -5: return "the socket cannot be bound to the control window";
    case -6: return "the connect failed at once";
    default: return unexpected(rc);
    }
}

std::string listenResultText(int rc)
{
    // Success is 0 and has no case, so ask only after a nonzero result; 0 would read "unexpected
    // result".
    switch (rc) {
    case -1: return "the port is taken in the listen table, all listen entries are in use, or the directory is too long";
    case -2: return "the listening socket cannot be created";
    case -3: return "the socket cannot be bound to the control window";
    case -4: return "the port cannot be bound: another program uses it (address already in use)";
    case -5: return "listen() failed";
    default: return unexpected(rc);
    }
}

std::string sendResultText(int rc)
{
    switch (rc) {
    case -1: return "the connection is busy or closed, or the path or instruction is too long";
    case -9: return "a temporary file cannot be created, written or read";
    default: return unexpected(rc);
    }
}

std::string closeResultText(int rc)
{
    switch (rc) {
    // sendCommand accepts -1 as a peer that closed first and asks for a text only from -2
    // downwards.
    case -1: return "the connection is not open";
    case -2: return "a send is in progress";
    case -3: return "a reception is in progress";
    default: return unexpected(rc);
    }
}

std::string serialOpenResultText(int rc)
{
    switch (rc) {
    // As for a connect, success is a positive connection number, so 0 belongs to the failures.
    case 0: return "no free connection number";
    case -1: return "a setting does not fit or a queue size is above 16384";
    case -2: return "the port cannot be opened";
    case -3: return "the port's time-outs cannot be set";
    case -4: return "the port state cannot be read";
    case -5: return "the port state cannot be set (baud rate, data bits, parity or stop bits refused)";
    default: return unexpected(rc);
    }
}

std::string serialReceiveResultText(int rc)
{
    switch (rc) {
    case -1: return "the port is busy or not open, or the path is too long";
    case -9: return "the file cannot be created";
    default: return unexpected(rc);
    }
}

int fail(int exitCode, const char *format, ...)
{
    // Empties the stdout buffer first, so that the error follows the earlier output when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fputs("qorhost: ", stderr);
    va_list args;
    va_start(args, format);
    // The arguments must match the format as for printf. Wide strings go through narrow() and
    // c_str() before they are passed for a %s.
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Handing the code back allows "return fail(...)". Callers that only want the message pass 0
    // and ignore the result.
    return exitCode;
}

} // namespace qorhost
