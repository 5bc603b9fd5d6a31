// The host side of qorhost: QORtrans.dll bound with GetProcAddress like any host binds it, a
// window of its own whose message loop runs on the main thread, and the notifications it receives.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "qortrans.h"

namespace qorhost {

struct Notification {
    uint16_t code;
    uint16_t connection;
    LPARAM value;
    std::string label = {}; // what the command knows it means, printed instead of the code's name
};

class Host {
public:
    Host();
    ~Host(); // unregisters and unloads
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Loads the DLL and registers the window: 0, or the failing step's result (the reason was
    // printed to stderr).
    int start(int receiveTimeout, int sendTimeout, int reconnectInterval = 1000, int reconnectAttempts = 0);
    HWND window() const { return window_; }

    // Runs the message loop until `handle` returns true for a notification or `timeoutMs` passes.
    // Every notification is printed as it arrives when printing is on. `idle`, if given, runs at
    // least every 100 ms (the progress display uses it).
    bool runUntil(const std::function<bool(const Notification &)> &handle, DWORD timeoutMs,
                  const std::function<void()> &idle = nullptr);
    void setPrinting(bool on) { printing_ = on; }
    // Runs on every notification before it is printed and handled; it may set its label.
    void setLabeller(const std::function<void(Notification &)> &labeller) { labeller_ = labeller; }
    // Runs before a notification line is printed (the progress display ends its line there).
    void setBeforePrint(const std::function<void()> &hook) { beforePrint_ = hook; }
    // With status printing on, each printed notification is followed by the status words and
    // byte counters of its connection as the status exports report them at that moment.
    void setStatusPrinting(bool on) { statusPrinting_ = on; }

    // The exports, bound.
    PFN_fnInitTransferControl init = nullptr;
    PFN_fnShutdownTransferControl shutdown = nullptr;
    PFN_fnConnectToSocketServerW connect = nullptr;
    PFN_fnServerStartListenW listen = nullptr;
    PFN_fnServerShutdown serverShutdown = nullptr;
    PFN_fnCloseSocketServerConnect close = nullptr;
    PFN_fnSendDataW send = nullptr;
    PFN_fnGetQORConnRcvdBytes receivedBytes = nullptr;
    PFN_fnGetQORConnSentBytes sentBytes = nullptr;
    PFN_fnGetQORConnBytesToSend bytesToSend = nullptr;
    PFN_fnGetQORConnConnectStatus connectStatus = nullptr;
    PFN_fnGetQORConnSendStatus sendStatus = nullptr;
    PFN_fnGetQORConnRcvStatus receiveStatus = nullptr;
    PFN_fnGetQORConnectionStatus connectionStatus = nullptr;
    PFN_fnStopSendData stopSend = nullptr;
    PFN_fnStopReceiveData stopReceive = nullptr;
    // The serial exports are bound when the DLL has them; null otherwise (hasSerial()).
    PFN_fnOpenSerialPortW openSerial = nullptr;
    PFN_fnCloseSerialPort closeSerial = nullptr;
    PFN_fnSerialRcvFileW serialReceive = nullptr;
    bool hasSerial() const { return openSerial && closeSerial && serialReceive; }
    // The file services, bound when the DLL has them.
    PFN_fnCopyFileW copyFile = nullptr;
    PFN_fnConnectUNCW connectShares = nullptr;
    PFN_fnConvertFile convertFile = nullptr;

    // The announced length of the connection's running reception (0 when none is known), read
    // from a copy of its connection entry: no smaller export reports it.
    uint32_t bytesToReceive(uint16_t connection);

    // A connect with every setting at its default: only host, port and type given.
    int connectTo(const std::wstring &host, unsigned port, unsigned type, const std::wstring &receiveDir);

    // The text conversion settings of a connection (byte notation, as the connect call takes them).
    struct Conversion {
        std::wstring lineEnd, startMarker, endMarker, filterChars;
        unsigned filterMode = 0;
    };
    // A framed connect whose text conversion is on with `conversion`.
    int connectConverting(const std::wstring &host, unsigned port, const Conversion &conversion);

private:
    static LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
    void print(const Notification &n) const;

    HMODULE module_ = nullptr;
    HWND window_ = nullptr;
    bool registered_ = false;
    bool printing_ = true;
    bool statusPrinting_ = false;
    std::function<void()> beforePrint_;
    std::function<void(Notification &)> labeller_;
    ConnectionEntry *entry_ = nullptr; // one buffer for fnGetQORConnectionStatus, 27252 bytes
    std::deque<Notification> queue_;
};

} // namespace qorhost
