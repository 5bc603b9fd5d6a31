// The status exports: plain reads of the tables, without locks or side effects, callable from any
// thread at any time. A number above 255 reads as a free entry.
#include <cstring>

#include "qortrans.h"
#include "trans/core/tables.h"

using namespace qortrans;

namespace {

const ConnectionEntry *entryOf(unsigned int argument)
{
    // Only the low 16 bits count: 65541 (0x10005) reads entry 5, while 256 lies outside the table
    // and gives null.
    uint16_t number;
    return fnConnectionNumber(argument, number) ? &connectionTable[number] : nullptr;
}

} // namespace

// Returns the caller's own buffer, filled with a copy of the entry, or null when no buffer was
// passed.
extern "C" ConnectionEntry *__stdcall fnGetQORConnectionStatus(ConnectionEntry *pBuffer, unsigned int nConnection)
{
    if (pBuffer == nullptr)
        return nullptr;
    const ConnectionEntry *e = entryOf(nConnection);
    if (e != nullptr)
        std::memcpy(pBuffer, e, sizeof *pBuffer);
    else
        std::memset(pBuffer, 0, sizeof *pBuffer);
    return pBuffer;
}

// The port alone selects the entry, then its owner decides: 1 when hwndApp matches, 2 when it
// differs, 0 when no entry has the port.
extern "C" int __stdcall fnGetQORListenStatus(HWND hwndApp, unsigned int nPort)
{
    const uint16_t port = static_cast<uint16_t>(nPort & 0xFFFFu);
    for (int i = 0; i < kListenEntries; ++i)
        if (listenTable[i].nPort == port)
            return listenTable[i].hwndApp == hwndApp ? 1 : 2;
    return 0;
}

extern "C" unsigned int __stdcall fnGetQORConnConnectStatus(unsigned int n)
{
    const ConnectionEntry *e = entryOf(n);
    return e ? e->nConnectStatus : 0;
}

// Stays 0 between fnClaimSendSide and fnBeginSendStatus, so 0 does not prove that a new send would
// be accepted.
extern "C" unsigned int __stdcall fnGetQORConnSendStatus(unsigned int n)
{
    const ConnectionEntry *e = entryOf(n);
    return e ? e->nSendStatus : 0;
}

extern "C" unsigned int __stdcall fnGetQORConnRcvStatus(unsigned int n)
{
    const ConnectionEntry *e = entryOf(n);
    return e ? e->nReceiveStatus : 0;
}

// fnResetSendState clears this count together with the status, so the total is gone once the send
// side is reset.
extern "C" unsigned int __stdcall fnGetQORConnSentBytes(unsigned int n)
{
    const ConnectionEntry *e = entryOf(n);
    return e ? e->nSentBytes : 0;
}

extern "C" unsigned int __stdcall fnGetQORConnRcvdBytes(unsigned int n)
{
    const ConnectionEntry *e = entryOf(n);
    return e ? e->nReceivedBytes : 0;
}

// Cleared by the same reset as the sent count, which may fall between two separate calls.
extern "C" unsigned int __stdcall fnGetQORConnBytesToSend(unsigned int n)
{
    const ConnectionEntry *e = entryOf(n);
    return e ? e->nBytesToSend : 0;
}
