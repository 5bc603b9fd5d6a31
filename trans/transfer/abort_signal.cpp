#include "trans/transfer/abort_signal.h"

#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/transfer/frame.h"

namespace qortrans {

namespace {

// How long the abort signal may wait for room in the socket's buffer.
constexpr ULONGLONG kAbortSignalWriteMs = 200;

} // namespace

void fnNoteAbortSignalSent(uint16_t number)
{
    fnMarkTransferAbandoned(number, true);
    fnSetStatus(L"Fehler: Abbruch-Signal gesendet!");
}

void fnSendAbortSignal(SOCKET s)
{
    if (s == INVALID_SOCKET)
        return;
    fnNoteAbortSignalSent(fnGetConnectionIDbySocket(s));
    // The signal goes out whole or the peer takes its first bytes for data. A socket whose buffer
    // is full takes it in part or not at all; the rest is written as the buffer drains, for a
    // short while (this runs on the control thread). Cut short, the connection's close resets it
    // (the transfer is marked given up above), so the peer learns that the frame is gone.
    const char *signal = reinterpret_cast<const char *>(kAbortSignal);
    int left = static_cast<int>(kAbortSignalSize);
    const ULONGLONG deadline = GetTickCount64() + kAbortSignalWriteMs;
    while (left > 0) {
        const int n = send(s, signal, left, 0);
        if (n > 0) {
            signal += n;
            left -= n;
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK || now >= deadline)
            break;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        const ULONGLONG wait = deadline - now;
        timeval limit = {0, static_cast<long>(wait * 1000)};
        select(0, nullptr, &writable, nullptr, &limit);
    }
    if (left > 0)
        fnSetStatus(L"Fehler: Abbruch-Signal nicht vollständig gesendet!");
}

} // namespace qortrans
