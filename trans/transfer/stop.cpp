// Stopping a transfer on this side: the worker notices the status value at its next check and
// ends the transfer (with the abort signal to the peer on framed connections).
#include "qortrans.h"
#include "trans/core/tables.h"

using namespace qortrans;

extern "C" int __stdcall fnStopSendData(unsigned int nConnection)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return 0;
    ConnectionEntry &e = connectionTable[number];
    if (e.nSendStatus != 0) {
        fnMarkTransferAbandoned(number, true);
        e.nSendStatus = QOR_SEND_STOPPED;
        if (e.hSendEvent != 0)
            SetEvent(fnRecordHandle(e.hSendEvent));
    }
    return 0;
}

extern "C" int __stdcall fnStopReceiveData(unsigned int nConnection)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return 0;
    ConnectionEntry &e = connectionTable[number];
    if (e.nReceiveStatus != 0) {
        fnMarkTransferAbandoned(number, true);
        e.nReceiveStatus = QOR_RECEIVE_STOPPED;
        if (e.hReceiveEvent != 0)
            SetEvent(fnRecordHandle(e.hReceiveEvent));
    }
    return 0;
}
