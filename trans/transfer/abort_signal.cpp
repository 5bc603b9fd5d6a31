/*
 * Records the transfer as abandoned before the abort bytes go out, so the entry and the status
 * text end up the same whether or not send succeeds.
 */
#include "trans/transfer/abort_signal.h"

#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/transfer/frame.h"

namespace qortrans {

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
    send(s, reinterpret_cast<const char *>(kAbortSignal), static_cast<int>(kAbortSignalSize), 0);
}

} // namespace qortrans
