// Receiving on TCP connections. The read handler runs on the control thread for every read event
// of a data socket: it starts a reception when the connection is idle, reads, recognises the abort
// signal, removes the framing and appends the payload to the incoming file. The receive worker
// watches the reception, decides when it has ended and hands the result to the host.
//
// A framed reception never reads past its frame: the 16-byte header first (collected across reads
// if it comes in pieces), then at most the rest of the payload (plus the second half of a DLE pair
// split at its end). Bytes of a following frame stay in the socket; when the reception ends, the
// read events are asked for again and those bytes start the next reception. Raw connections have
// no frames and end by silence.
//
// While a send is claimed, the peer's bytes stay in the socket as well (a peer may answer as soon
// as it has this side's whole frame, before the sender has ended): only an abort signal is taken
// out then. The end of the send asks for the read events again. An abort signal ends the reception
// it interrupts at its last byte; what followed it in the same read is kept aside and starts the
// next reception, ahead of what still waits in the socket.
#include "trans/transfer/receiver.h"

#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "qortrans.h"
#include "trans/convert/convert_file.h"
#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"
#include "trans/policy/policy_hooks.h"
#include "trans/serial/com_server.h"
#include "trans/tcp/tcp.h"
#include "trans/transfer/abort_signal.h"
#include "trans/transfer/frame.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

namespace {

constexpr int kReadSize = 1024;
constexpr int kCreateAttempts = 10;
constexpr DWORD kPeerCloseWaitMs = 60000;

// What a reception needs beyond the fixed record.
struct Reception {
    DleUnescapeState unescape;
    unsigned char header[kFrameHeaderSize];
    size_t headerBytes;
    bool headerDone;
    bool headerValid;      // the header scanned; nBytesToReceive is the announced length
    uint32_t generation;   // of the entry when the reception started
    ULONGLONG discardUntil; // after this side gave up a reception, see discardIfQuiet
    uint32_t discardGeneration; // the connection the discarding belongs to
    HANDLE finished;       // set when the worker is done (manual reset; created on first use)
    volatile LONG workerRunning;
    volatile LONG peerClosed;
    volatile DWORD lastReadTick; // when the read handler last handled a read event
    // Bytes read after an abort signal, for the next reception (read handler only).
    unsigned char carry[kReadSize];
    size_t carryLength;
    uint32_t carryGeneration;
    bool heldForSend;          // a read event came during a send; its bytes wait in the socket
    uint32_t heldGeneration;
};
Reception receptions[kConnectionEntries];

struct ReceiverParameters {
    uint16_t number;
    uint32_t generation;
};
ReceiverParameters receiverBlock;

bool isFramed(const ConnectionEntry &e) { return e.nType == QOR_TYPE_ACCEPTED || e.nType == QOR_TYPE_FRAMED; }

// The bytes kept aside for the connection's next reception (none once the entry was released).
size_t carried(uint16_t number)
{
    Reception &r = receptions[number];
    if (r.carryLength != 0 && r.carryGeneration != fnConnectionGeneration(number))
        r.carryLength = 0;
    return r.carryLength;
}

// Puts bytes back in front of what is kept aside; they come from its front, or the carry was empty.
void keepAside(uint16_t number, const unsigned char *bytes, size_t n)
{
    Reception &r = receptions[number];
    const size_t kept = carried(number);
    if (n == 0 || n + kept > sizeof r.carry)
        return;
    std::memmove(r.carry + n, r.carry, kept);
    std::memcpy(r.carry, bytes, n);
    r.carryLength = n + kept;
    r.carryGeneration = fnConnectionGeneration(number);
}

// One read for a reception: what was kept aside first, then the socket.
int takeBytes(uint16_t number, SOCKET s, unsigned char *out, int size)
{
    Reception &r = receptions[number];
    const size_t kept = carried(number);
    if (kept == 0)
        return recv(s, reinterpret_cast<char *>(out), size, 0);
    const size_t n = kept < static_cast<size_t>(size) ? kept : static_cast<size_t>(size);
    std::memcpy(out, r.carry, n);
    std::memmove(r.carry, r.carry + n, kept - n);
    r.carryLength = kept - n;
    return static_cast<int>(n);
}

// Asks the control thread to handle a read of the bytes kept aside: the socket reports no event
// for them.
void postCarriedRead(uint16_t number)
{
    HWND control = fnControlWindow();
    const uint32_t s = connectionTable[number].sData;
    if (control != nullptr && s != 0 && s != kNoSocket)
        PostMessageW(control, WM_TRANSFER_SOCKET, static_cast<WPARAM>(s), WSAMAKESELECTREPLY(FD_READ, 0));
}

bool waitingBytes(SOCKET s)
{
    u_long available = 0;
    return ioctlsocket(s, FIONREAD, &available) == 0 && available > 0;
}

// A framed reception is complete once its header was read and the announced payload written,
// with no DLE pair left open at its end.
bool framedComplete(uint16_t number)
{
    const ConnectionEntry &e = connectionTable[number];
    const Reception &r = receptions[number];
    return r.headerDone && r.headerValid && e.nReceivedBytes >= e.nBytesToReceive && !r.unescape.pendingPairHalf;
}

void fnSocketReceiveThread(void *block);

// Creates the incoming file and starts the worker. Runs under the table lock. False when the
// file could not be created (reported here).
bool startReception(uint16_t number)
{
    ConnectionEntry &e = connectionTable[number];
    Reception &r = receptions[number];
    const unsigned long long owner = static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(e.hwndApp)));
    int random = 0;
    int fd = -1;
    int error = 0;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        random = std::rand();
        const int n = _snwprintf(e.szReceiveFile, 1023, L"%s\\incoming_%I64u_%d_%d.tmp", e.szReceiveDir, owner,
                                 static_cast<int>(number), random);
        e.szReceiveFile[1023] = L'\0';
        e.bDeleteReceiveFile = 1;
        if (n < 0) {
            error = ENAMETOOLONG;
            break;
        }
        fd = _wopen(e.szReceiveFile, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error != EEXIST)
            break;
    }
    if (fd < 0) {
        if (isFramed(e))
            fnSendAbortSignal(static_cast<SOCKET>(e.sData));
        e.szReceiveFile[0] = L'\0'; // nothing of ours to delete
        fnResetReceiveState(number);
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", error);
        fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_FILE_OPEN_FAILED, number), 0);
        return false;
    }
    e.hReceiveFile = fd;
    e.nReceiveDataType = 1;
    e.nReceivedBytes = 0;
    e.nReceiveBlocks = 0;
    std::memset(e.abLastReceived, 0, sizeof e.abLastReceived);
    e.nLastReceived = 0;
    e.nBytesToReceive = 0;
    r.unescape = DleUnescapeState{};
    r.headerBytes = 0;
    r.headerDone = false;
    r.headerValid = false;
    r.generation = fnConnectionGeneration(number);
    InterlockedExchange(&r.peerClosed, 0);
    if (r.finished == nullptr)
        r.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(r.finished);
    e.hReceiveEvent = fnHandleToRecord(fnCreateConnectionEvent(L"QORtransferFDReadEvent", number));
    e.nReceiveStatus = QOR_RECEIVE_RECEIVING;
    fnMarkTransferAbandoned(number, false);
    fnSetStatus(L"Empfange Datei incoming_%I64u_%d_%d.tmp von Nr. %d...", owner, static_cast<int>(number), random,
                static_cast<int>(number));
    fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_RECEIVE_BEGIN, number), random);
    const ReceiverParameters parameters{number, r.generation};
    InterlockedExchange(&r.workerRunning, 1);
    if (!fnStartWorker(kReceiveGate, &receiverBlock, &parameters, sizeof parameters, &fnSocketReceiveThread)) {
        InterlockedExchange(&r.workerRunning, 0);
        SetEvent(r.finished);
        fnSetStatus(L"Konnte Empfangsevent für Nr. %d nicht erzeugen!", static_cast<int>(number));
        fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_RECEIVE_FAILED, number), 0);
        fnResetReceiveState(number);
        return false;
    }
    return true;
}

// Once this side has given up a reception and sent the abort signal (stop, incomplete data, an
// incoming file that cannot be created or written), what the peer had already sent is read and
// dropped until the line has been quiet for the receive time-out, so those bytes neither wedge the
// connection nor start a reception in the middle of a frame.
void startDiscarding(uint16_t number)
{
    receptions[number].discardUntil = GetTickCount64() + connectionTable[number].nReceiveTimeout;
    receptions[number].discardGeneration = fnConnectionGeneration(number);
}

bool discardIfQuiet(uint16_t number, SOCKET s, int &got)
{
    Reception &r = receptions[number];
    if (r.discardUntil == 0)
        return false;
    if (GetTickCount64() >= r.discardUntil || r.discardGeneration != fnConnectionGeneration(number)) {
        r.discardUntil = 0;
        return false;
    }
    char drop[kReadSize];
    got = recv(s, drop, sizeof drop, 0);
    if (got > 0)
        startDiscarding(number);
    return true;
}

// A read event while a send is claimed. The bytes stay in the socket for the reception that the
// end of the send lets start; only an abort signal is taken out now (the peer gave up the frame
// being sent). Once bytes were left, no further read is made, so the socket reports no more read
// events until they are asked for again. Returns the bytes taken.
int holdForSend(uint16_t number, SOCKET s)
{
    Reception &r = receptions[number];
    const uint32_t generation = fnConnectionGeneration(number);
    if (r.heldForSend && r.heldGeneration == generation)
        return 0;
    if (isFramed(connectionTable[number]) && carried(number) == 0) {
        unsigned char peek[kReadSize];
        const int got = recv(s, reinterpret_cast<char *>(peek), sizeof peek, MSG_PEEK);
        if (got > 0) {
            const size_t end = fnAbortSignalEnd(nullptr, 0, peek, static_cast<size_t>(got));
            if (end != 0) {
                const int taken = recv(s, reinterpret_cast<char *>(peek), static_cast<int>(end), 0);
                fnSetStatus(L"Fehler: Abbruch-Signal empfangen!");
                fnSignalSendAbort(number);
                return taken > 0 ? taken : 0;
            }
            // The first bytes of a signal whose rest is on its way: look again when it comes.
            if (static_cast<size_t>(got) < kAbortSignalSize && std::memcmp(peek, kAbortSignal, static_cast<size_t>(got)) == 0)
                return 0;
        }
    }
    r.heldForSend = true;
    r.heldGeneration = generation;
    return 0;
}

// One read of the handler (steps after the lookups). Returns the raw bytes read, 0 when nothing
// was read.
int processRead(uint16_t number, SOCKET s)
{
    ConnectionEntry &e = connectionTable[number];
    Reception &r = receptions[number];
    const bool framed = isFramed(e);
    int got = 0;
    // Under the lock: the worker that ends a reception starts the discarding under it too, so a read
    // never slips between its decision and the reset that follows.
    TableLock lock;
    if (discardIfQuiet(number, s, got))
        return got > 0 ? got : 0;

    if (e.nReceiveStatus == 0 && (e.nSendStatus != 0 || fnIsSendSideClaimed(number)))
        return holdForSend(number, s);
    // The reception before has been reset but its worker has not posted its final notification
    // yet: the next reception waits, its bytes in the socket, so that the host hears of the end
    // of one reception before the begin of the next (a host finds the file of a 310 by the random
    // number of the 300 before it). The worker asks for the read events again when it is done.
    if (e.nReceiveStatus == 0 && r.workerRunning)
        return 0;
    if (e.nReceiveStatus == 0) {
        // A read event with nothing waiting (one asked for again after a reception) starts nothing.
        if (carried(number) == 0 && !waitingBytes(s))
            return 0;
        if (!startReception(number)) {
            startDiscarding(number);
            int ignored = 0;
            discardIfQuiet(number, s, ignored);
            return 0;
        }
    }

    int readSize = kReadSize;
    const bool receiving = e.nReceiveStatus != 0;
    // The worker has closed the incoming file and is delivering: what arrives now belongs to the
    // next reception and waits in the socket until the read events are asked for again.
    if (receiving && e.hReceiveFile <= 0)
        return 0;
    // A stopped or aborted reception takes nothing more: what follows is the peer's next frame, or
    // on a stop the rest that the discarding drops.
    if (e.nReceiveStatus == QOR_RECEIVE_STOPPED || e.nReceiveStatus == QOR_RECEIVE_ABORTED)
        return 0;
    if (framed && receiving) {
        if (!r.headerDone) {
            readSize = static_cast<int>(kFrameHeaderSize - r.headerBytes);
        } else if (r.headerValid) {
            const uint32_t remaining = e.nBytesToReceive > e.nReceivedBytes ? e.nBytesToReceive - e.nReceivedBytes : 0;
            const uint32_t needed = remaining + (r.unescape.pendingPairHalf ? 1u : 0u);
            readSize = needed < static_cast<uint32_t>(kReadSize) ? static_cast<int>(needed) : kReadSize;
            if (readSize == 0)
                return 0; // the frame is complete; what follows waits for the next reception
        }
    }
    unsigned char previousTail[64];
    const uint32_t previousTailLength = e.nLastReceived <= 64 ? e.nLastReceived : 64;
    std::memcpy(previousTail, e.abLastReceived, previousTailLength);

    unsigned char raw[kReadSize];
    got = takeBytes(number, s, raw, readSize);
    if (got > 0) {
        const size_t keep = got < 64 ? static_cast<size_t>(got) : 64;
        std::memcpy(e.abLastReceived, raw + got - keep, keep);
        e.nLastReceived = static_cast<uint32_t>(keep);

        const size_t abortEnd =
            framed ? fnAbortSignalEnd(previousTail, previousTailLength, raw, static_cast<size_t>(got)) : 0;
        if (abortEnd != 0) {
            // The signal ends the reception here; what follows it belongs to the next one.
            keepAside(number, raw + abortEnd, static_cast<size_t>(got) - abortEnd);
            fnSetStatus(L"Fehler: Abbruch-Signal empfangen!");
            fnSignalSendAbort(number);
            fnSignalReceiveAbort(number);
            return got;
        }
        unsigned char payload[kReadSize];
        size_t payloadLength = 0;
        if (framed && receiving && !r.headerDone) {
            std::memcpy(r.header + r.headerBytes, raw, static_cast<size_t>(got));
            r.headerBytes += static_cast<size_t>(got);
            if (r.headerBytes == kFrameHeaderSize) {
                r.headerDone = true;
                const FrameHeaderScan scan = fnScanFrameHeader(r.header, kFrameHeaderSize);
                if (scan.fields >= 1 && scan.length >= 0) {
                    e.nBytesToReceive = static_cast<uint32_t>(scan.length);
                    r.headerValid = true;
                }
                if (scan.fields >= 2)
                    e.nReceiveDataType = static_cast<uint16_t>(scan.dataType);
            }
        } else if (framed) {
            payloadLength = fnUnescapeDle(r.unescape, raw, static_cast<size_t>(got), payload);
        } else {
            std::memcpy(payload, raw, static_cast<size_t>(got));
            payloadLength = static_cast<size_t>(got);
        }
        // Listening policy: past the largest reception nothing more is written.
        if (receiving && fnPolicyCutsReception(number, static_cast<uint32_t>(payloadLength)))
            payloadLength = 0;
        if (payloadLength > 0) {
            const int written = e.hReceiveFile > 0
                                    ? _write(e.hReceiveFile, payload, static_cast<unsigned>(payloadLength))
                                    : -1;
            if (written != static_cast<int>(payloadLength)) {
                const int error = written < 0 && e.hReceiveFile > 0 ? errno : (written < 0 ? EBADF : ENOSPC);
                fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", error, e.szReceiveFile);
                fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_FILE_WRITE_FAILED, number),
                                    e.nReceivedBytes);
                if (framed) {
                    fnSendAbortSignal(s);
                    startDiscarding(number);
                }
                if (e.hReceiveEvent != 0)
                    SetEvent(fnRecordHandle(e.hReceiveEvent));
                fnResetReceiveState(number);
                return got;
            }
            e.nReceivedBytes += static_cast<uint32_t>(written);
        }
    }
    ++e.nReceiveBlocks;
    r.lastReadTick = GetTickCount();
    // A framed reception with a known length wakes its worker only when the frame is complete:
    // a wake-up per read costs the control thread and the worker three server round trips under
    // Wine, more than the read itself. Receptions that end by silence are woken by every read.
    const bool byLength = framed && receiving && r.headerDone && r.headerValid;
    if (e.hReceiveEvent != 0 && (!byLength || framedComplete(number)))
        SetEvent(fnRecordHandle(e.hReceiveEvent));
    return got > 0 ? got : 0;
}

void fnSocketReceiveThread(void *block)
{
    ReceiverParameters p;
    fnTakeWorkerParameters(kReceiveGate, block, &p, sizeof p);
    const uint16_t number = p.number;
    ConnectionEntry &e = connectionTable[number];
    Reception &r = receptions[number];
    const HWND owner = fnOwnerWindow(number);

    // The worker waits on a handle of its own: a release closes the entry's handle.
    HANDLE event = nullptr;
    {
        TableLock lock;
        if (fnIsSameConnection(number, p.generation) && e.hReceiveEvent != 0)
            DuplicateHandle(GetCurrentProcess(), fnRecordHandle(e.hReceiveEvent), GetCurrentProcess(), &event, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
    }
    // The reception is gone when the entry was released or claimed again, or when the read handler
    // reset it after a write error (which has already reported it).
    auto gone = [&]() { return !fnIsSameConnection(number, p.generation) || e.nReceiveStatus == 0; };

    bool silent = event == nullptr || gone();
    uint32_t lastBlocks = 0;
    DWORD wait = e.nReceiveTimeout;
    while (!silent) {
        const DWORD w = WaitForSingleObject(event, wait);
        if (gone()) {
            silent = true;
            break;
        }
        if (r.peerClosed)
            break;
        if (w != WAIT_OBJECT_0 && e.nReceiveBlocks == lastBlocks)
            break; // idle
        ResetEvent(event);
        if (e.nReceiveStatus == QOR_RECEIVE_STOPPED || e.nReceiveStatus == QOR_RECEIVE_ABORTED)
            break;
        if (e.nReceiveBlocks < lastBlocks) {
            silent = true;
            break;
        }
        // The named event can be set by another process's connection of the same number: only
        // the entry's own state says the reception is complete.
        if (isFramed(e) && framedComplete(number))
            break;
        lastBlocks = e.nReceiveBlocks;
        // Not every read wakes the worker: the idle time counts from the last read.
        const DWORD since = GetTickCount() - r.lastReadTick;
        wait = since < e.nReceiveTimeout ? e.nReceiveTimeout - since : 0;
    }

    if (!silent) {
        {
            TableLock lock;
            if (gone()) {
                silent = true;
            } else {
                if (e.hReceiveFile > 0)
                    _close(e.hReceiveFile);
                e.hReceiveFile = -1;
            }
        }
    }
    PendingNotification notice;
    if (!silent) {
        const uint16_t status = e.nReceiveStatus;
        // A framed reception whose header never arrived whole is incomplete too.
        const bool incomplete = e.nReceivedBytes < e.nBytesToReceive ||
                                (isFramed(e) && (!r.headerDone || (r.headerValid && !framedComplete(number))));
        if (incomplete || status == QOR_RECEIVE_STOPPED || status == QOR_RECEIVE_ABORTED) {
            if (status != QOR_RECEIVE_ABORTED && status != 0 && isFramed(e) && !r.peerClosed) {
                TableLock lock;
                if (!gone()) {
                    fnSendAbortSignal(static_cast<SOCKET>(e.sData));
                    startDiscarding(number);
                }
            }
            fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number),
                        static_cast<int>(e.nReceivedBytes));
            fnPolicyReportReceptionEnd(number);
            notice.set(owner, QOR_NOTIFY_RECEIVE_FAILED, number, e.nReceivedBytes);
        } else if (e.nComServerMode != 0 && fnComServerQueryStatus(number, false) != 0) {
            fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number),
                        static_cast<int>(e.nReceivedBytes));
            notice.set(owner, QOR_NOTIFY_RECEIVE_FAILED, number, e.nReceivedBytes);
        } else if (fnConvertFileOnDisk(number, e.szReceiveFile) != 0) {
            fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes bei der Konvertierung abgebrochen!",
                        static_cast<int>(number), static_cast<int>(e.nReceivedBytes));
            notice.set(owner, QOR_NOTIFY_RECEIVE_FAILED, number, e.nReceivedBytes);
        } else {
            fnDeliverReception(number, notice);
        }
        TableLock lock;
        if (fnIsSameConnection(number, p.generation))
            fnResetReceiveState(number);
    }
    notice.post();
    if (event != nullptr)
        CloseHandle(event);
    InterlockedExchange(&r.workerRunning, 0);
    if (r.finished != nullptr)
        SetEvent(r.finished);
    // Bytes of a following frame may wait in the socket; the control thread asks for them.
    HWND control = fnControlWindow();
    if (control != nullptr && fnIsSameConnection(number, p.generation))
        PostMessageW(control, WM_TRANSFER_REARM_READ, number, static_cast<LPARAM>(p.generation));
}

} // namespace

void fnHandleReadEvent(SOCKET s)
{
    const uint16_t number = fnGetConnectionIDbySocket(s);
    if (number == 0) {
        fnSetStatus(L"Fehler in fnGetConnectionIDbySocket!");
        return;
    }
    const ConnectionEntry &e = connectionTable[number];
    if (e.nConnectStatus != QOR_CONNECT_CONNECTED) {
        fnSetStatus(L"Fehler: Nr. %d nicht empfangsbereit, da nicht verbunden!", static_cast<int>(number));
        return;
    }
    // The host is closing the connection: nothing more is received on it.
    if (e.hCloseEvent != 0)
        return;
    // While a raw send waits for XON, the sender reads the socket itself.
    if (e.nType == QOR_TYPE_RAW && e.nSendStatus != 0 && e.bWaitForXon)
        return;
    // Bytes kept aside get no event from the socket: one read at a time, each asking for the next.
    if (processRead(number, s) > 0 && carried(number) != 0)
        postCarriedRead(number);
}

void fnAskForReadEvents(uint16_t number)
{
    HWND control = fnControlWindow();
    if (control != nullptr)
        PostMessageW(control, WM_TRANSFER_REARM_READ, number, static_cast<LPARAM>(fnConnectionGeneration(number)));
}

void fnRearmReadEvents(uint16_t number, uint32_t generation)
{
    if (!fnIsSameConnection(number, generation))
        return;
    const ConnectionEntry &e = connectionTable[number];
    if (e.sData == 0 || e.sData == kNoSocket)
        return;
    receptions[number].heldForSend = false;
    const long events = e.nType == QOR_TYPE_ACCEPTED ? kListenEvents : kOutboundEvents;
    WSAAsyncSelect(static_cast<SOCKET>(e.sData), fnControlWindow(), WM_TRANSFER_SOCKET, events);
    if (carried(number) != 0)
        postCarriedRead(number);
}

void fnFinishReceptionOnPeerClose(uint16_t number, SOCKET s)
{
    Reception &r = receptions[number];
    // What the peer sent during a send of this side waits in the socket (see holdForSend). The
    // send cannot go on once the entry is released, so it ends first, as a stop (220, the abort
    // signal to a peer that may still read), and what the peer sent is then received like any
    // other frame instead of going with the socket.
    if (r.heldForSend && r.heldGeneration == fnConnectionGeneration(number) && fnIsSendSideClaimed(number)) {
        ConnectionEntry &e = connectionTable[number];
        {
            TableLock lock;
            if (e.nSendStatus != 0 && e.nSendStatus != QOR_SEND_ABORTED)
                e.nSendStatus = QOR_SEND_STOPPED;
        }
        // A stop is seen before the next piece, or within the send time-out while a write waits.
        const ULONGLONG deadline = GetTickCount64() + 2ull * e.nSendTimeout + 2000;
        while (fnIsSendSideClaimed(number) && GetTickCount64() < deadline)
            Sleep(5);
        r.heldForSend = false;
    }
    // Read what the peer sent before it closed. A reception that has just ended may still be
    // handing over its file; what follows it is read once that is done.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        if (processRead(number, s) > 0)
            continue;
        if (r.workerRunning && connectionTable[number].nReceiveStatus == 0 && r.finished != nullptr &&
            WaitForSingleObject(r.finished, kPeerCloseWaitMs) == WAIT_OBJECT_0)
            continue;
        break;
    }
    if (r.workerRunning && r.finished != nullptr) {
        InterlockedExchange(&r.peerClosed, 1);
        const ConnectionEntry &e = connectionTable[number];
        if (e.hReceiveEvent != 0)
            SetEvent(fnRecordHandle(e.hReceiveEvent));
        WaitForSingleObject(r.finished, kPeerCloseWaitMs);
    }
}

} // namespace qortrans
