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
#include "trans/serial/com_server_block.h"

namespace qortrans {

namespace {

struct ComServerResetParameters {
    char szHost[256];
    uint16_t nPort;
    uint16_t nControlPort;
    uint16_t nComServerMode;
};

bool isComServer(uint16_t mode) { return mode == 1 || mode == 2; }

// Request "0" and read the 30-byte block, each with one call. The control socket carries time
// limits (set when it was connected), so a silent device ends the exchange as a failure.
int readBlock(const ConnectionEntry &e, uint8_t block[kComServerBlockSize])
{
    if (e.sControl == 0 || e.sControl == kNoSocket)
        return -1;
    const SOCKET s = static_cast<SOCKET>(e.sControl);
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

int fnComServerApplySettings(uint16_t number)
{
    const ConnectionEntry &e = connectionTable[number];
    if (!isComServer(e.nComServerMode))
        return 0;
    uint8_t block[kComServerBlockSize];
    if (readBlock(e, block) != 0)
        return -1;
    ComServerSettings settings;
    settings.nComServerMode = e.nComServerMode;
    settings.nBaudRate = e.nBaudRate;
    settings.nDataBits = e.nDataBits;
    settings.nStopBits = e.nStopBits;
    settings.nParity = e.nParity;
    settings.nHandshake = e.nHandshake;
    settings.cXon = e.cXon;
    settings.cXoff = e.cXoff;
    fnApplyComServerSettings(block, settings);
    const int sent = send(static_cast<SOCKET>(e.sControl), reinterpret_cast<const char *>(block),
                          static_cast<int>(kComServerBlockSize), 0);
    return sent == static_cast<int>(kComServerBlockSize) ? 0 : -1;
}

int fnComServerQueryStatus(uint16_t number, bool drainTest)
{
    const ConnectionEntry &e = connectionTable[number];
    if (!isComServer(e.nComServerMode))
        return 0;
    uint8_t block[kComServerBlockSize];
    if (readBlock(e, block) != 0)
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
