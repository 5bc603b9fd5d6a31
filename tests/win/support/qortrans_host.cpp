/*
 * Fills a table of function pointers either from QORtrans.dll or from the transfer core linked
 * into the program, so that TransferApp drives both through the same calls. A TransferApp
 * registers its own window on construction, passes that handle with each call and unregisters on
 * destruction. winsock2.h stands first because windows.h can otherwise bring in the older
 * winsock.h, whose declarations clash with it.
 */
#include <winsock2.h>

#include "win/support/qortrans_host.h"

#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "win/support/dll.h"

namespace qortest {

TransferLibrary &TransferLibrary::get()
{
    // Initialized once, on the first call. A failed load is kept too: later calls do not try
    // again, the pointers stay null and complete() is false.
    static TransferLibrary lib = [] {
        TransferLibrary l;
        l.module = LoadLibraryW(L"QORtrans.dll");
        if (l.module == nullptr)
            return l;
        // The macro makes both the type and the export's name from one word: here
        // PFN_fnInitTransferControl and "fnInitTransferControl". An export that is not found
        // leaves a null pointer, which complete() reports.
        l.init = QOR_BIND(l.module, fnInitTransferControl);
        l.shutdown = QOR_BIND(l.module, fnShutdownTransferControl);
        l.connectW = QOR_BIND(l.module, fnConnectToSocketServerW);
        l.connectA = QOR_BIND(l.module, fnConnectToSocketServerA);
        l.listenW = QOR_BIND(l.module, fnServerStartListenW);
        l.listenA = QOR_BIND(l.module, fnServerStartListenA);
        l.serverShutdown = QOR_BIND(l.module, fnServerShutdown);
        l.close = QOR_BIND(l.module, fnCloseSocketServerConnect);
        l.sendW = QOR_BIND(l.module, fnSendDataW);
        l.sendA = QOR_BIND(l.module, fnSendDataA);
        l.stopSend = QOR_BIND(l.module, fnStopSendData);
        l.stopReceive = QOR_BIND(l.module, fnStopReceiveData);
        l.convertFile = QOR_BIND(l.module, fnConvertFile);
        l.connectionStatus = QOR_BIND(l.module, fnGetQORConnectionStatus);
        l.listenStatus = QOR_BIND(l.module, fnGetQORListenStatus);
        l.connectStatus = QOR_BIND(l.module, fnGetQORConnConnectStatus);
        l.sendStatus = QOR_BIND(l.module, fnGetQORConnSendStatus);
        l.receiveStatus = QOR_BIND(l.module, fnGetQORConnRcvStatus);
        l.sentBytes = QOR_BIND(l.module, fnGetQORConnSentBytes);
        l.receivedBytes = QOR_BIND(l.module, fnGetQORConnRcvdBytes);
        l.bytesToSend = QOR_BIND(l.module, fnGetQORConnBytesToSend);
        return l;
    }();
    return lib;
}

TransferLibrary &TransferLibrary::linked()
{
    static TransferLibrary lib = [] {
        // Must come before any of the functions below is called, as no DLL is loaded here whose
        // loading would do this work.
        qortrans::fnOnProcessAttach(GetModuleHandleW(nullptr));
        TransferLibrary l;
        // The test program's own handle, so that the module test in complete() holds for this
        // table as well.
        l.module = GetModuleHandleW(nullptr);
        // Taking addresses lets the compiler check each signature against its PFN_ type, and a
        // function that is absent fails at link time instead of giving null.
        l.init = &fnInitTransferControl;
        l.shutdown = &fnShutdownTransferControl;
        l.connectW = &fnConnectToSocketServerW;
        l.connectA = &fnConnectToSocketServerA;
        l.listenW = &fnServerStartListenW;
        l.listenA = &fnServerStartListenA;
        l.serverShutdown = &fnServerShutdown;
        l.close = &fnCloseSocketServerConnect;
        l.sendW = &fnSendDataW;
        l.sendA = &fnSendDataA;
        l.stopSend = &fnStopSendData;
        l.stopReceive = &fnStopReceiveData;
        l.convertFile = &fnConvertFile;
        l.connectionStatus = &fnGetQORConnectionStatus;
        l.listenStatus = &fnGetQORListenStatus;
        l.connectStatus = &fnGetQORConnConnectStatus;
        l.sendStatus = &fnGetQORConnSendStatus;
        l.receiveStatus = &fnGetQORConnRcvStatus;
        l.sentBytes = &fnGetQORConnSentBytes;
        l.receivedBytes = &fnGetQORConnRcvdBytes;
        l.bytesToSend = &fnGetQORConnBytesToSend;
        return l;
    }();
    return lib;
}

// Reads the state of the linked core only; a QORtrans.dll loaded through get() has its own.
std::wstring linkedStatusText()
{
    wchar_t text[qortrans::kStatusTextSize];
    qortrans::fnGetStatusText(text, qortrans::kStatusTextSize);
    return text;
}

bool TransferLibrary::complete() const
{
    return module && init && shutdown && connectW && connectA && listenW && listenA && serverShutdown && close &&
           sendW && sendA && stopSend && stopReceive && convertFile && connectionStatus && listenStatus &&
           connectStatus && sendStatus && receiveStatus && sentBytes && receivedBytes && bytesToSend;
}

// Members are initialized in the order of their declaration, so host_ already has its window when
// init receives the handle. Moving registration_ above host_ in the class would break this.
// Without a bound init the result is -100, so a check for 0 fails instead of calling through null.
TransferApp::TransferApp(TransferLibrary &lib, int receiveTimeout, int sendTimeout, int reconnectInterval,
                         int reconnectAttempts)
    : lib_(lib),
      registration_(lib_.init ? lib_.init(host_.hwnd(), receiveTimeout, sendTimeout, reconnectInterval, reconnectAttempts)
                              : -100)
{
}

// Runs before host_ is destroyed, so the window still exists while the library unregisters it. It
// is called whatever registration() returned.
TransferApp::~TransferApp()
{
    if (lib_.shutdown)
        lib_.shutdown(host_.hwnd());
}

int TransferApp::connect(const ConnectSettings &s)
{
    // The arguments go by position and many neighbours share a type, so two swapped ones would
    // still compile. The string pointers point into `s` and are good only while it lives. The five
    // trigger, insert and pause groups go in index order.
    return lib_.connectW(host_.hwnd(), s.host.c_str(), s.port, s.controlPort, s.comServerMode, s.receiveDir.c_str(),
                         s.type, s.textConversion, s.lineEnd.c_str(), s.startMarker.c_str(), s.endMarker.c_str(),
                         s.fileHeader.c_str(), s.fileTrailer.c_str(), s.filterMode, s.filterChars.c_str(),
                         s.waitForXon, s.sendXon, s.xon.c_str(), s.xoff.c_str(), s.reserved20.c_str(), s.baudRate,
                         s.dataBits, s.stopBits, s.parity, s.handshake, s.reserved26, s.reserved27,
                         s.receiveTimeout, s.sendTimeout, s.byteDelay, s.trigger[0].c_str(), s.insert[0].c_str(),
                         s.pause[0], s.trigger[1].c_str(), s.insert[1].c_str(), s.pause[1], s.trigger[2].c_str(),
                         s.insert[2].c_str(), s.pause[2], s.trigger[3].c_str(), s.insert[3].c_str(), s.pause[3],
                         s.trigger[4].c_str(), s.insert[4].c_str(), s.pause[4]);
}

int TransferApp::connect(unsigned port, unsigned type)
{
    // Lives only until this function returns, and so do the strings passed from it.
    ConnectSettings s;
    s.port = port;
    s.type = type;
    return connect(s);
}

int TransferApp::listen(unsigned port, const std::wstring &receiveDir)
{
    return lib_.listenW(host_.hwnd(), port, receiveDir.c_str());
}

std::wstring incomingName(const std::wstring &dir, HWND owner, int connection, int random)
{
    wchar_t name[1024];
    // The handle is cut to 32 bits, then sign-extended: 0x00010A2C prints as 68140, but 0x80000010
    // as 18446744071562067984. Casting straight to unsigned would lose the upper ones.
    _snwprintf(name, 1023, L"%s\\incoming_%I64u_%d_%d.tmp", dir.c_str(),
               static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(owner)))),
               connection, random);
    // _snwprintf writes no terminator when the text fills the count, so a longer name is cut at
    // 1023 characters and ended here.
    name[1023] = L'\0';
    return name;
}

} // namespace qortest
