// Two real serial ports as Wine sees them: a socat pty pair whose ends are mapped as two COM
// ports of the test prefix. The fixture starts socat through the shell (Wine starts Unix programs
// with CreateProcess, without a handle to wait on), waits until both ports can be opened and
// stops socat again at the end; socat is also bounded by a time limit, so a test program that
// dies leaves nothing running for long.
#pragma once

#include <windows.h>

#include <string>

#include "qortrans.h"

namespace qortest {

// Every argument of a serial open, with the defaults of a plain 9600 8N1 port without handshake.
struct SerialOpenSettings {
    std::wstring port;
    unsigned baudRate = 9600, dataBits = 8, stopBits = 0, parity = 0, handshake = 0;
    std::wstring xon = L"<17>", xoff = L"<19>";
    unsigned inQueue = 4096, outQueue = 4096;
    std::wstring receiveDir;
    unsigned textConversion = 0;
    std::wstring lineEnd, startMarker, endMarker, fileHeader, fileTrailer;
    unsigned filterMode = 0;
    std::wstring filterChars;
    unsigned waitForXon = 0, sendXon = 0;
    int receiveTimeout = 0, sendTimeout = 0;
};

// Calls the open export (the DLL's or the linked core's) with every setting.
int openSerialPort(PFN_fnOpenSerialPortW open, HWND owner, const SerialOpenSettings &s);

class SerialPair {
public:
    // Maps the pair as COM<first> and COM<second>; every test program uses numbers of its own, so
    // programs that run at the same time do not share ports.
    SerialPair(int first, int second);
    ~SerialPair();
    SerialPair(const SerialPair &) = delete;
    SerialPair &operator=(const SerialPair &) = delete;

    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }

    // Names to open the ports with, "\\.\COMn" (COM ports above 9 need the device prefix).
    std::wstring first() const { return name(first_); }
    std::wstring second() const { return name(second_); }
    std::string firstA() const;
    std::string secondA() const;

private:
    static std::wstring name(int n);
    bool runShell(const std::string &script);

    int first_, second_;
    std::string unixDir_;
    std::wstring dosDir_;
    bool ready_ = false;
    std::string error_;
};

// A port opened by the test itself (the far end of a library connection): overlapped I/O with
// plain waits, so the test can write what a peer would and read what the library wrote.
class RawPort {
public:
    explicit RawPort(const std::wstring &name);
    ~RawPort();
    RawPort(const RawPort &) = delete;
    RawPort &operator=(const RawPort &) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    bool write(const std::string &bytes);
    // Reads what arrives within `ms` (stops early once `atLeast` bytes are there).
    std::string read(DWORD ms, size_t atLeast = ~size_t{0});

private:
    HANDLE handle_;
};

} // namespace qortest
