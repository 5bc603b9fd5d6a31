#include "trans/serial/com_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/core/workers.h"

namespace qortrans {

namespace {

struct ComServerResetParameters {
    char szHost[256];
    uint16_t nPort;
    uint16_t nControlPort;
    uint16_t nComServerMode;
};

bool isComServer(uint16_t mode) { return mode == 1 || mode == 2; }

// Bytes a device sent after an exchange had ended (the rest of an answer that came too late or
// too long) are no answer to the next request: they are read away before it, without waiting.
// More than kStaleLimit of them is a device that talks on its own: the exchange fails.
constexpr unsigned kStaleLimit = 4096;

bool discardStaleBytes(SOCKET s)
{
    char discard[256];
    for (unsigned total = 0; total <= kStaleLimit;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval now = {0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) != 1)
            return true;
        const int n = recv(s, discard, sizeof discard, 0);
        if (n <= 0)
            return false; // closed or failed: the request could not be answered either
        total += static_cast<unsigned>(n);
    }
    return false;
}

// Request "0" and read the 30-byte block, each with one call. The control socket carries time
// limits (set when it was connected), so a silent device ends the exchange as a failure.
int readBlock(SOCKET s, uint8_t block[kComServerBlockSize])
{
    if (!discardStaleBytes(s))
        return -1;
    if (send(s, "0", 1, 0) != 1)
        return -1;
    if (recv(s, reinterpret_cast<char *>(block), static_cast<int>(kComServerBlockSize), 0) !=
        static_cast<int>(kComServerBlockSize))
        return -1;
    return 0;
}

// The parameters come in a block of their own (new[]), which the thread deletes: the reset is
// started by a release, under the table lock, which must not wait for a gate.
void fnComServerResetThread(void *block)
{
    ComServerResetParameters p;
    std::memcpy(&p, block, sizeof p);
    delete static_cast<ComServerResetParameters *>(block);
    p.szHost[sizeof p.szHost - 1] = '\0';
    wchar_t host[256];
    if (!fnAnsiToWide(p.szHost, host, 256))
        host[0] = L'\0';
    const uint16_t resetPort = static_cast<uint16_t>(p.nControlPort - 10);
    if (!isComServer(p.nComServerMode))
        return;
    Sleep(1000);

    int code = 0;
    int error = 0;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(resetPort));
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *resolved = nullptr;
    if (getaddrinfo(p.szHost, service, &hints, &resolved) != 0 || resolved == nullptr) {
        code = -1;
    } else {
        SOCKET s = socket(resolved->ai_family, resolved->ai_socktype, resolved->ai_protocol);
        if (s == INVALID_SOCKET) {
            code = -2;
            error = WSAGetLastError();
        } else {
            if (connect(s, resolved->ai_addr, static_cast<int>(resolved->ai_addrlen)) != 0) {
                code = -4;
                error = WSAGetLastError();
            }
            closesocket(s);
        }
    }
    if (resolved != nullptr)
        freeaddrinfo(resolved);
    if (code == 0)
        fnSetStatus(L"Reset des COM-Servers %s:%d OK!", host, static_cast<int>(resetPort));
    else
        fnSetStatus(L"Reset des COM-Servers %s:%d fehlgeschlagen: %d/%d", host, static_cast<int>(resetPort), code, error);
}

} // namespace

unsigned fnComServerTimeoutMs(const ConnectionEntry &e)
{
    const unsigned larger = e.nReceiveTimeout > e.nSendTimeout ? e.nReceiveTimeout : e.nSendTimeout;
    return larger != 0 ? larger : 10000;
}

ComServerSettings fnComServerSettingsOf(const ConnectionEntry &e)
{
    ComServerSettings settings;
    settings.nComServerMode = e.nComServerMode;
    settings.nBaudRate = e.nBaudRate;
    settings.nDataBits = e.nDataBits;
    settings.nStopBits = e.nStopBits;
    settings.nParity = e.nParity;
    settings.nHandshake = e.nHandshake;
    settings.cXon = e.cXon;
    settings.cXoff = e.cXoff;
    return settings;
}

int fnComServerApplySettings(SOCKET control, const ComServerSettings &settings)
{
    if (!isComServer(settings.nComServerMode))
        return 0;
    uint8_t block[kComServerBlockSize];
    if (readBlock(control, block) != 0)
        return -1;
    fnApplyComServerSettings(block, settings);
    const int sent = send(control, reinterpret_cast<const char *>(block), static_cast<int>(kComServerBlockSize), 0);
    return sent == static_cast<int>(kComServerBlockSize) ? 0 : -1;
}

int fnComServerQueryStatus(uint16_t number, bool drainTest)
{
    const ConnectionEntry &e = connectionTable[number];
    if (!isComServer(e.nComServerMode))
        return 0;
    if (e.sControl == 0 || e.sControl == kNoSocket)
        return -1;
    uint8_t block[kComServerBlockSize];
    if (readBlock(static_cast<SOCKET>(e.sControl), block) != 0)
        return -1;
    return fnEvaluateComServerStatus(block, drainTest);
}

void fnStartComServerReset(const ConnectionEntry &entry)
{
    if (!isComServer(entry.nComServerMode))
        return;
    ComServerResetParameters *p = new (std::nothrow) ComServerResetParameters;
    HANDLE thread = nullptr;
    if (p != nullptr) {
        std::memcpy(p->szHost, entry.szHost, sizeof p->szHost);
        p->nPort = entry.nPort;
        p->nControlPort = entry.nControlPort;
        p->nComServerMode = entry.nComServerMode;
        thread = fnStartLibraryThread(&fnComServerResetThread, p);
        if (thread == nullptr)
            delete p;
    }
    if (thread != nullptr)
        CloseHandle(thread);
    else
        fnSetStatus(L"Reset des COM-Servers %s:%d fehlgeschlagen: %d/%d", L"", static_cast<int>(static_cast<uint16_t>(entry.nControlPort - 10)), -2, 0);
}

} // namespace qortrans
