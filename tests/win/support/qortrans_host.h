// A host application of QORtrans.dll for the tests: the DLL loaded with LoadLibrary and bound with
// GetProcAddress, and registered applications with their own windows on the test's thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qortrans.h"
#include "win/support/host_window.h"

namespace qortest {

// The exports of QORtrans.dll, bound once per test program.
struct TransferLibrary {
    HMODULE module = nullptr;
    PFN_fnInitTransferControl init = nullptr;
    PFN_fnShutdownTransferControl shutdown = nullptr;
    PFN_fnConnectToSocketServerW connectW = nullptr;
    PFN_fnConnectToSocketServerA connectA = nullptr;
    PFN_fnServerStartListenW listenW = nullptr;
    PFN_fnServerStartListenA listenA = nullptr;
    PFN_fnServerShutdown serverShutdown = nullptr;
    PFN_fnCloseSocketServerConnect close = nullptr;
    PFN_fnSendDataW sendW = nullptr;
    PFN_fnSendDataA sendA = nullptr;
    PFN_fnStopSendData stopSend = nullptr;
    PFN_fnStopReceiveData stopReceive = nullptr;
    PFN_fnConvertFile convertFile = nullptr;
    PFN_fnGetQORConnectionStatus connectionStatus = nullptr;
    PFN_fnGetQORListenStatus listenStatus = nullptr;
    PFN_fnGetQORConnConnectStatus connectStatus = nullptr;
    PFN_fnGetQORConnSendStatus sendStatus = nullptr;
    PFN_fnGetQORConnRcvStatus receiveStatus = nullptr;
    PFN_fnGetQORConnSentBytes sentBytes = nullptr;
    PFN_fnGetQORConnRcvdBytes receivedBytes = nullptr;
    PFN_fnGetQORConnBytesToSend bytesToSend = nullptr;

    // QORtrans.dll, loaded on first use; every pointer is then bound.
    static TransferLibrary &get();
    // The same exports from the transfer core linked into the test program itself, for tests that
    // also look at what no export shows (the status text, the tables). Runs the load-time work once.
    static TransferLibrary &linked();
    bool complete() const;
};

// The full name of an incoming file: "<dir>\\incoming_<owner>_<connection>_<random>.tmp", the owner
// window's handle sign-extended to 64 bits and printed unsigned, `random` from notification 300.
// Written out here apart from the library's and the header's own code, as a check of both.
std::wstring incomingName(const std::wstring &dir, HWND owner, int connection, int random);

// The status text of the linked transfer core (see TransferLibrary::linked).
std::wstring linkedStatusText();

// Every setting of a connect call, with the defaults of a plain framed connection.
struct ConnectSettings {
    std::wstring host = L"127.0.0.1";
    unsigned port = 0;
    unsigned controlPort = 0;
    unsigned comServerMode = 0;
    std::wstring receiveDir;
    unsigned type = QOR_TYPE_FRAMED;
    unsigned textConversion = 0;
    std::wstring lineEnd, startMarker, endMarker, fileHeader, fileTrailer;
    unsigned filterMode = 0;
    std::wstring filterChars;
    unsigned waitForXon = 0, sendXon = 0;
    std::wstring xon, xoff, reserved20;
    unsigned baudRate = 9600, dataBits = 8, stopBits = 0, parity = 0, handshake = 0;
    unsigned reserved26 = 0, reserved27 = 0;
    unsigned receiveTimeout = 0, sendTimeout = 0, byteDelay = 0;
    std::wstring trigger[5], insert[5];
    unsigned pause[5] = {};
};

// A registered application: a host window of its own and its registration.
class TransferApp {
public:
    explicit TransferApp(TransferLibrary &lib = TransferLibrary::get(), int receiveTimeout = 3000,
                         int sendTimeout = 2000, int reconnectInterval = 500, int reconnectAttempts = 0);
    ~TransferApp(); // unregisters
    TransferApp(const TransferApp &) = delete;
    TransferApp &operator=(const TransferApp &) = delete;

    int registration() const { return registration_; }
    HWND hwnd() const { return host_.hwnd(); }
    HostWindow &host() { return host_; }
    TransferLibrary &lib() { return lib_; }

    int connect(const ConnectSettings &settings);
    int connect(unsigned port, unsigned type = QOR_TYPE_FRAMED);
    int listen(unsigned port, const std::wstring &receiveDir);

    // Waits for a notification (pumping this thread's messages).
    bool waitFor(uint16_t code, Notification *out = nullptr, DWORD timeoutMs = 20000, int connection = -1)
    {
        return host_.waitFor(code, out, timeoutMs, connection);
    }
    // The ordered waits of HostWindow.
    ::testing::AssertionResult waitForSendDone(int connection, Notification *done = nullptr, DWORD timeoutMs = 20000)
    {
        return host_.waitForSendDone(connection, done, timeoutMs);
    }
    ::testing::AssertionResult waitForReceiveDone(int connection, Notification *done = nullptr, DWORD timeoutMs = 20000)
    {
        return host_.waitForReceiveDone(connection, done, timeoutMs);
    }
    ::testing::AssertionResult waitForNext(int connection, uint16_t code, const std::vector<uint16_t> &watched,
                                           Notification *out = nullptr, DWORD timeoutMs = 20000)
    {
        return host_.waitForNext(connection, code, watched, out, timeoutMs);
    }

private:
    TransferLibrary &lib_;
    HostWindow host_;
    int registration_;
};

} // namespace qortest
