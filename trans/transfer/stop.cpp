// Stopping a transfer on this side: the worker notices the status value at its next check and
// ends the transfer (with the abort signal to the peer on framed connections). The check and
// the setting are one step under the table lock (tables.h): a stop that meets the end of the
// transfer must not leave 240 or 340 behind with no worker to reset it.
#include "qortrans.h"
#include "trans/core/tables.h"

using namespace qortrans;

extern "C" int __stdcall fnStopSendData(unsigned int nConnection)
{
    uint16_t number;
    if (fnConnectionNumber(nConnection, number))
        fnStopSendSide(number);
    return 0;
}

extern "C" int __stdcall fnStopReceiveData(unsigned int nConnection)
{
    uint16_t number;
    if (fnConnectionNumber(nConnection, number))
        fnStopReceiveSide(number);
    return 0;
}
