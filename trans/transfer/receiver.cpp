// Receiving on TCP connections: the Win32 side of the read handler and the receive worker. The
// decisions are in tcp_receive_loop; here are recv, the incoming file, the entry's events, the
// peer's close and the hand-over to the host.
//
// The read handler runs on the control thread for every read event of a data socket and takes up
// to 256 KiB per event, never past the end of a frame: bytes of a following frame stay in the
// socket, and when the reception ends the socket reports them (or, where a read event came and
// found the reception still ending, the read events are asked for again), so those bytes start
// the next reception. While a send is claimed the peer's bytes stay in the socket as well (a peer
// may answer as soon as it has this side's whole frame, before the sender has ended); the end of
// the send asks for the read events again if one came. Bytes read but not taken are kept aside
// (what followed an abort signal in the same read, and what a reception's first read took past
// the header, which holds a short frame whole and may reach into the next one) and are taken
// ahead of what still waits in the socket; the socket reports no event for them, so the control
// thread is asked for a read of its own wherever they stand first. Raw connections have no
// frames and end by silence.
//
// The control thread writes no file: the payload it takes is handed to the reception's worker
// (PendingWrites), which creates the incoming file and writes it outside the table lock. Without
// text conversion the first 1024 payload bytes live in memory and the file is created only once
// it must exist (more payload, a delivery as a file, a pattern that keeps it). A frame that is
// complete within the read event that began its reception, with nothing handed over, nothing to
// convert and no COM server to ask, is delivered by the read handler itself, under the table
// lock, with its one final notification posted after the receive state was reset.
//
// Any other reception is watched by the receive worker, a job on the connection's receiver thread
// (connection_worker.h), which writes what it is handed, decides when the reception has ended and
// hands the result to the host. It waits on its thread's event and works on its own copy of the
// incoming file's name and its own handle of the file, and checks the generation it was started
// for before every step that touches the entry. Its thread holds the connection (tables.h), so
// the number is not given to another connection before the worker is done.
//
// A close event from the peer is believed once a read returns the end of the stream or an error
// (fnBeginPeerClose): until then the peer's frames are received like any others, and a worker or
// a send that holds them back brings the close back when it ends, so the control thread never
// waits for one.
#include "trans/transfer/receiver.h"

#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "qortrans.h"
#include "trans/convert/convert_file.h"
#include "trans/core/connection_runtime.h"
#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/connection_worker.h"
#include "trans/policy/policy_hooks.h"
#include "trans/serial/com_server.h"
#include "trans/tcp/tcp.h"
#include "trans/transfer/abort_signal.h"
#include "trans/transfer/frame.h"
#include "trans/transfer/tcp_receive_loop.h"
#include "trans/transfer/transfer.h"
#include "trans/convert/delivery.h"
#include "trans/core/field_sizes.h"

namespace qortrans {

void (*fnReceiveWorkerHook)(uint16_t number, ReceiveWorkerPoint point) = nullptr;

namespace {

constexpr int kCreateAttempts = 10;
constexpr size_t kPathChars = sizeof ConnectionEntry::szReceiveFile / sizeof(wchar_t);

// The rest of a reception's state, shared with its worker (connection_runtime.h).
ReceptionRuntime &receptionOf(uint16_t number) { return fnConnectionRuntime(number).reception; }

// Payload that the read handler has taken and the receive worker has not written yet. The control
// thread writes no file (a slow disk would hold up every connection behind the table lock): it
// hands the bytes over here, and the worker writes them outside the lock. Written by the read
// handler, swapped out by the worker, both under the table lock.
struct PendingWrites {
    std::vector<unsigned char> bytes;
    // The payload outgrew what the reception keeps in memory: the worker creates the deferred file
    // (its first bytes lead `bytes`).
    bool fileWanted = false;
};

// The receptions' part of a connection (connection_parts.h): the receive loop's parse state
// (tcp_receive_loop.h) and the payload waiting for the worker. Made with the connection, so a
// later occupant of the number starts with its own. Read handler and worker, under the table lock.
struct ReceivePart : ConnectionPart {
    static constexpr ConnectionPartKind kKind = kReceivePart;
    TcpReceiveState state;
    PendingWrites writes;
};

// The part of a connection that the caller found in use (or holds): it has one, as every claimed
// connection has.
ReceivePart &partOf(uint16_t number) { return *fnPartOf<ReceivePart>(number); }
TcpReceiveState &stateOf(uint16_t number) { return partOf(number).state; }
PendingWrites &writesOf(uint16_t number) { return partOf(number).writes; }

// The read handler wakes the worker to write once this much waits, and leaves further bytes in the
// socket once twice as much waits, until the worker has written (it asks for the read events
// again then).
constexpr size_t kWakeWriterBytes = 512 * 1024;
constexpr size_t kPendingWritesLimit = 2 * kWakeWriterBytes;

// The read handler's buffer; it reads under the table lock, one connection at a time.
unsigned char readBuffer[kTcpReadSize];

struct ReceiverParameters {
    uint16_t number;
    uint32_t generation;
    HANDLE event; // the receiver thread's own, valid as long as the thread (connection_worker.h)
};

bool isFramed(const ConnectionEntry &e) { return e.nType == QOR_TYPE_ACCEPTED || e.nType == QOR_TYPE_FRAMED; }

uint32_t carried(uint16_t number)
{
    TableLock lock;
    return fnTcpCarried(stateOf(number));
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

void socketReceiveJob(const void *block, HANDLE scratch);

// Creates the incoming file of a reception whose file was deferred and writes what the reception
// kept of it. Returns 0 or the run-time error number. Under the table lock.
int createDeferredFile(uint16_t number, const wchar_t *path)
{
    ConnectionEntry &e = connectionTable[number];
    ReceptionRuntime &r = receptionOf(number);
    TcpReceiveState &state = stateOf(number);
    const int fd = _wopen(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return errno;
    const uint32_t kept = state.receivedBytes;
    if (kept > 0 && _write(fd, state.firstPayload, kept) != static_cast<int>(kept)) {
        const int error = errno != 0 ? errno : ENOSPC;
        _close(fd);
        DeleteFileW(path);
        return error;
    }
    if (e.hReceiveFile <= 0 && r.fileDeferred)
        e.hReceiveFile = fd;
    else
        _close(fd);
    r.fileDeferred = false;
    return 0;
}

// The reception cannot be watched: it ends at once with 320. Under the table lock.
void failToStartWorker(uint16_t number)
{
    InterlockedExchange(&receptionOf(number).workerRunning, 0);
    fnSetStatus(L"Konnte Empfangsevent für Nr. %d nicht erzeugen!", static_cast<int>(number));
    fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_RECEIVE_FAILED, number), 0);
    fnResetReceiveState(number);
}

// Delivers a completed reception from what it kept in memory (no text conversion): the
// notification is left in `notice`; a deferred file is created where the delivery keeps it
// (`fileless`: it was never created). Under the table lock, before the receive state is reset.
void deliverFromMemory(uint16_t number, const wchar_t *path, bool fileless, PendingNotification &notice)
{
    ConnectionEntry &e = connectionTable[number];
    const TcpReceiveState &state = stateOf(number);
    bool fileStays = false;
    fnDeliverReceivedText(number, state.firstPayload, state.firstPayloadLength, notice, &fileStays);
    if (fileless && fileStays) {
        // Delivered as a file, or kept by its pattern: now it must exist.
        const int error = createDeferredFile(number, path);
        if (error != 0) {
            fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", error);
            notice.set(fnOwnerWindow(number), QOR_NOTIFY_FILE_OPEN_FAILED, number, 0);
        }
    } else if (fileless) {
        e.szReceiveFile[0] = L'\0'; // nothing on disk to delete
    }
}

// After the read event that began a reception: a frame that is already complete, with nothing to
// convert and no COM server to ask, is delivered here on the control thread, which spares the
// hand-over to the receiver thread and back; any other reception is watched by the worker. Under
// the table lock.
void startWorkerOrDeliver(uint16_t number)
{
    ConnectionEntry &e = connectionTable[number];
    ReceptionRuntime &r = receptionOf(number);
    TcpReceiveState &state = stateOf(number);
    r.justBegun = false;
    if (isFramed(e) && e.nReceiveStatus == QOR_RECEIVE_RECEIVING && fnTcpFrameComplete(state) &&
        e.nTextConversion != 1 && e.nComServerMode == 0 && fnReceiveWorkerHook == nullptr &&
        writesOf(number).bytes.empty() && !writesOf(number).fileWanted) {
        if (e.hReceiveFile > 0)
            _close(e.hReceiveFile);
        e.hReceiveFile = -1;
        const bool fileless = r.fileDeferred;
        r.fileDeferred = false;
        wchar_t path[kPathChars];
        std::wmemcpy(path, e.szReceiveFile, kPathChars);
        PendingNotification notice;
        deliverFromMemory(number, path, fileless, notice);
        fnResetReceiveState(number);
        notice.post();
        // The read stopped at the frame's end, so what follows is reported by the socket itself.
        InterlockedExchange(&r.workerRunning, 0);
        r.readEventClean = true;
        return;
    }
    const HANDLE event = fnRecordHandle(e.hReceiveEvent);
    const ReceiverParameters parameters{number, fnConnectionGeneration(number), event};
    // The read of this event did not wake the worker, which had not been given the reception.
    if (event != nullptr)
        SetEvent(event);
    if (event == nullptr || !fnRunOnConnectionWorker(number, ConnectionWorkerRole::kReceiver, &socketReceiveJob,
                                                     &parameters, sizeof parameters))
        failToStartWorker(number);
}

// Creates the incoming file and starts the worker. Runs under the table lock. False when the
// file could not be created or the worker not started (reported here).
bool startReception(uint16_t number)
{
    ConnectionEntry &e = connectionTable[number];
    ReceptionRuntime &r = receptionOf(number);
    const unsigned long long owner = static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(e.hwndApp)));
    int random = 0;
    int fd = -1;
    int error = 0;
    // Without text conversion the file is created only once it must exist: when the payload
    // outgrows what the reception keeps in memory, or when the reception is delivered as a file
    // (an instruction that no pattern recognises, one whose pattern keeps its file). A recognised
    // instruction thus never touches the disk. The name is still drawn free now, and the
    // directory known to exist, so the 300 names a file that can be created.
    bool deferred = false;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0 && !deferred; ++attempt) {
        random = std::rand();
        const int n = _snwprintf(e.szReceiveFile, kPathChars - 1, L"%s\\incoming_%I64u_%d_%d.tmp", e.szReceiveDir,
                                 owner, static_cast<int>(number), random);
        e.szReceiveFile[kPathChars - 1] = L'\0';
        e.bDeleteReceiveFile = 1;
        if (n < 0) {
            error = ENAMETOOLONG;
            break;
        }
        if (e.nTextConversion != 1) {
            const DWORD attributes = GetFileAttributesW(e.szReceiveFile);
            if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
                deferred = true;
                break;
            }
            if (attributes != INVALID_FILE_ATTRIBUTES) {
                error = EEXIST;
                continue;
            }
            // Anything else (no such directory, no access): the creation tells what is wrong.
        }
        fd = _wopen(e.szReceiveFile, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error != EEXIST)
            break;
    }
    if (fd < 0 && !deferred) {
        if (isFramed(e))
            fnSendAbortSignal(static_cast<SOCKET>(e.sData));
        e.szReceiveFile[0] = L'\0'; // nothing of ours to delete
        fnResetReceiveState(number);
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", error);
        fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_FILE_OPEN_FAILED, number), 0);
        return false;
    }
    e.hReceiveFile = fd;
    r.fileDeferred = deferred;
    writesOf(number).bytes.clear();
    writesOf(number).fileWanted = false;
    e.nReceiveDataType = 1;
    e.nReceivedBytes = 0;
    e.nReceiveBlocks = 0;
    std::memset(e.abLastReceived, 0, sizeof e.abLastReceived);
    e.nLastReceived = 0;
    e.nBytesToReceive = 0;
    InterlockedExchange(&r.peerClosed, 0);
    HANDLE event = fnConnectionWorkerEvent(number, ConnectionWorkerRole::kReceiver, !r.readEventClean);
    r.readEventClean = false;
    e.hReceiveEvent = fnHandleToRecord(event);
    e.nReceiveStatus = QOR_RECEIVE_RECEIVING;
    fnMarkTransferAbandoned(number, false);
    fnSetStatus(L"Empfange Datei incoming_%I64u_%d_%d.tmp von Nr. %d...", owner, static_cast<int>(number), random,
                static_cast<int>(number));
    fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_RECEIVE_BEGIN, number), random);
    InterlockedExchange(&r.workerRunning, 1);
    fnPolicyReceptionBegins(number);
    if (event == nullptr) {
        failToStartWorker(number);
        return false;
    }
    r.justBegun = true;
    return true;
}

// The connection as one read event sees it. Used under the table lock.
class SocketReadPort : public TcpReadPort {
public:
    SocketReadPort(uint16_t number, SOCKET s) : number_(number), s_(s), e_(connectionTable[number]) {}

    uint64_t now() override { return GetTickCount64(); }
    uint16_t receiveStatus() override { return e_.nReceiveStatus; }
    bool sendActive() override { return e_.nSendStatus != 0 || fnIsSendSideClaimed(number_); }
    bool previousWorkerRunning() override { return receptionOf(number_).workerRunning != 0; }
    bool fileOpen() override
    {
        return e_.hReceiveFile > 0 || receptionOf(number_).fileDeferred || writesOf(number_).fileWanted;
    }
    bool bytesWaiting() override
    {
        u_long available = 0;
        return ioctlsocket(s_, FIONREAD, &available) == 0 && available > 0;
    }
    int receive(unsigned char *out, uint32_t size) override
    {
        const int n = recv(s_, reinterpret_cast<char *>(out), static_cast<int>(size), 0);
        fnPolicyNoteRead(number_, n);
        return n;
    }
    int peek(unsigned char *out, uint32_t size) override
    {
        return recv(s_, reinterpret_cast<char *>(out), static_cast<int>(size), MSG_PEEK);
    }
    bool startReception() override { return qortrans::startReception(number_); }
    void headerScanned(const FrameHeaderScan &scan) override
    {
        if (scan.fields >= 1 && scan.length >= 0)
            e_.nBytesToReceive = static_cast<uint32_t>(scan.length);
        if (scan.fields >= 2)
            e_.nReceiveDataType = static_cast<uint16_t>(scan.dataType);
        fnPolicyHeaderScanned(number_, scan.fields >= 1 && scan.length >= 0);
    }
    void abortSignalReceived() override
    {
        fnSetStatus(L"Fehler: Abbruch-Signal empfangen!");
        fnSignalSendAbort(number_);
        fnSignalReceiveAbort(number_);
    }
    void frameCutByNextFrame() override
    {
        fnSetStatus(L"Fehler: Rahmen von Nr. %d unvollständig, nächster Rahmen beginnt!", static_cast<int>(number_));
        fnSignalReceiveAbort(number_);
    }
    void abortSignalOutsideTransfer() override { fnSetStatus(L"Fehler: Abbruch-Signal empfangen!"); }
    bool cutByPolicy(uint32_t incoming) override { return fnPolicyCutsReception(number_, incoming); }
    bool store(const unsigned char *bytes, uint32_t n) override
    {
        ReceptionRuntime &r = receptionOf(number_);
        TcpReceiveState &state = stateOf(number_);
        PendingWrites &w = writesOf(number_);
        try {
            if (r.fileDeferred) {
                // The reception keeps the first bytes itself (TcpReceiveState::firstPayload).
                if (state.receivedBytes + n <= kTcpInstructionTextSize)
                    return true;
                // Outgrown: the worker creates the file, with the bytes kept so far first.
                w.bytes.insert(w.bytes.end(), state.firstPayload, state.firstPayload + state.receivedBytes);
                r.fileDeferred = false;
                w.fileWanted = true;
            }
            w.bytes.insert(w.bytes.end(), bytes, bytes + n);
        } catch (...) {
            fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", ENOMEM, e_.szReceiveFile);
            fnNotifyApplication(fnOwnerWindow(number_), fnNotifyWParam(QOR_NOTIFY_FILE_WRITE_FAILED, number_),
                                e_.nReceivedBytes);
            return false;
        }
        if (w.bytes.size() >= kWakeWriterBytes && !r.justBegun && e_.hReceiveEvent != 0)
            SetEvent(fnRecordHandle(e_.hReceiveEvent));
        return true;
    }
    void sendAbortSignal() override { fnSendAbortSignal(s_); }
    void resetReception() override { fnResetReceiveState(number_); }
    void publish(const TcpReceiveProgress &p) override
    {
        e_.nReceivedBytes = p.receivedBytes;
        e_.nReceiveBlocks = p.blocks;
        std::memcpy(e_.abLastReceived, p.tail, p.tailLength);
        e_.nLastReceived = p.tailLength;
        receptionOf(number_).lastReadTick = GetTickCount();
    }
    void wakeWorker() override
    {
        // Not given the reception yet: startWorkerOrDeliver wakes it when it is.
        if (receptionOf(number_).justBegun)
            return;
        if (e_.hReceiveEvent != 0)
            SetEvent(fnRecordHandle(e_.hReceiveEvent));
    }

private:
    const uint16_t number_;
    const SOCKET s_;
    ConnectionEntry &e_;
};

// One read event of the handler (after the lookups). Returns the raw bytes taken.
uint32_t processRead(uint16_t number, SOCKET s)
{
    const ConnectionEntry &e = connectionTable[number];
    // Under the lock: the worker that ends a reception starts the discarding under it too, so a
    // read never slips between its decision and the reset that follows.
    TableLock lock;
    if (fnPolicyClosing(number))
        return 0; // the listening policy closes the connection after its stopped reception
    if (writesOf(number).bytes.size() >= kPendingWritesLimit && receptionOf(number).workerRunning != 0) {
        // The worker has not written what it was handed yet: the rest waits in the socket, and
        // the worker asks for the read events again once it has written.
        receptionOf(number).readLeftWaiting = true;
        return 0;
    }
    SocketReadPort port(number, s);
    const TcpReadSettings settings{isFramed(e), e.nReceiveTimeout};
    const uint32_t taken = fnTcpReadEvent(port, stateOf(number), settings, readBuffer);
    if (receptionOf(number).justBegun)
        startWorkerOrDeliver(number);
    // A read event is often one that a recv of this reception left behind for bytes that a later
    // recv took; only bytes that still wait need asking for again.
    if (taken == 0 && receptionOf(number).workerRunning != 0 && port.bytesWaiting())
        receptionOf(number).readLeftWaiting = true;
    return taken;
}

// The worker's side of PendingWrites: writes what the read handler handed over into the incoming
// file through a handle of its own (a release closes the entry's, not this one), and creates a
// deferred file once its payload outgrew memory.
class PendingWriter {
public:
    PendingWriter(uint16_t number, uint32_t generation, const wchar_t *path, int fd, bool framed)
        : number_(number), generation_(generation), path_(path), fd_(fd), framed_(framed)
    {
    }
    ~PendingWriter() { close(); }
    PendingWriter(const PendingWriter &) = delete;
    PendingWriter &operator=(const PendingWriter &) = delete;

    // Writes what waits. False after a failure, which has been reported and has ended the
    // reception (its state reset, on a framed connection the abort signal sent).
    bool flush();
    // Closes the worker's handle, before the file is converted or delivered by name. True when
    // the worker held the file open (a release could not delete it then).
    bool close()
    {
        if (fd_ < 0)
            return false;
        _close(fd_);
        fd_ = -1;
        return true;
    }

private:
    // `ours`: the file is this reception's, and goes with its reset.
    void fail(int error, bool ours);

    const uint16_t number_;
    const uint32_t generation_;
    const wchar_t *path_;
    int fd_;
    const bool framed_;
    bool failed_ = false;
    std::vector<unsigned char> batch_;
};

bool PendingWriter::flush()
{
    if (failed_)
        return false;
    bool create = false;
    bool rearm = false;
    {
        TableLock lock;
        if (!fnIsSameConnection(number_, generation_))
            return true; // released: nothing is written for anyone
        PendingWrites &w = writesOf(number_);
        batch_.swap(w.bytes); // the handler goes on in the storage written last time
        w.bytes.clear();
        create = w.fileWanted && fd_ < 0;
        ReceptionRuntime &r = receptionOf(number_);
        rearm = r.readLeftWaiting;
        r.readLeftWaiting = false;
    }
    if (create) {
        fd_ = _wopen(path_, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd_ < 0) {
            // Something else took the name since it was drawn: that file is not ours to delete.
            fail(errno, false);
            return false;
        }
        TableLock lock;
        if (fnIsSameConnection(number_, generation_)) {
            // The entry shows the file open, as the host reads the record.
            ConnectionEntry &e = connectionTable[number_];
            if (e.hReceiveFile <= 0)
                e.hReceiveFile = _dup(fd_);
            writesOf(number_).fileWanted = false;
        }
    }
    for (size_t done = 0; done < batch_.size();) {
        const size_t piece = batch_.size() - done < (1u << 20) ? batch_.size() - done : (1u << 20);
        const int n = fd_ >= 0 ? _write(fd_, batch_.data() + done, static_cast<unsigned>(piece)) : -1;
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC, true);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    batch_.clear();
    HWND control = fnControlWindow();
    if (rearm && control != nullptr)
        PostMessageW(control, WM_TRANSFER_REARM_READ, number_, static_cast<LPARAM>(generation_));
    return true;
}

// A write that failed ends the reception as a failed write of the read handler did: 910, the
// abort signal to a framed peer and what it still sends dropped, the receive state reset.
void PendingWriter::fail(int error, bool ours)
{
    failed_ = true;
    batch_.clear();
    TableLock lock;
    if (!fnIsSameConnection(number_, generation_))
        return;
    ConnectionEntry &e = connectionTable[number_];
    fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", error, e.szReceiveFile);
    fnNotifyApplication(fnOwnerWindow(number_), fnNotifyWParam(QOR_NOTIFY_FILE_WRITE_FAILED, number_),
                        e.nReceivedBytes);
    if (framed_) {
        fnSendAbortSignal(static_cast<SOCKET>(e.sData));
        fnTcpStartDiscarding(stateOf(number_), GetTickCount64(), e.nReceiveTimeout);
    }
    writesOf(number_).bytes.clear();
    writesOf(number_).fileWanted = false;
    if (!ours)
        e.szReceiveFile[0] = L'\0';
    fnResetReceiveState(number_);
}

// The reception as its worker sees it.
class SocketReceiveWorker : public TcpReceiveWorkerPort {
public:
    SocketReceiveWorker(uint16_t number, uint32_t generation, HANDLE event, PendingWriter &writer)
        : number_(number), generation_(generation), event_(event), e_(connectionTable[number]), r_(receptionOf(number)),
          state_(stateOf(number)), writer_(writer)
    {
    }

    // Each wait first writes what the read handler handed over (it wakes the worker for that).
    bool wait(uint32_t ms) override
    {
        if (!writer_.flush())
            return true; // the reception has ended; gone() says so
        return WaitForSingleObject(event_, ms) == WAIT_OBJECT_0;
    }
    void resetWake() override { ResetEvent(event_); }
    bool gone() override { return !fnIsSameConnection(number_, generation_) || e_.nReceiveStatus == 0; }
    bool peerClosed() override { return r_.peerClosed != 0; }
    uint16_t receiveStatus() override { return e_.nReceiveStatus; }
    uint32_t blocks() override { return e_.nReceiveBlocks; }
    bool frameComplete() override
    {
        TableLock lock;
        return !gone() && fnTcpFrameComplete(state_);
    }
    uint32_t sinceLastRead() override { return GetTickCount() - r_.lastReadTick; }

private:
    const uint16_t number_;
    const uint32_t generation_;
    const HANDLE event_;
    ConnectionEntry &e_;
    ReceptionRuntime &r_;
    TcpReceiveState &state_;
    PendingWriter &writer_;
};

// One reception, on the connection's receiver thread.
void socketReceiveJob(const void *block, HANDLE)
{
    ReceiverParameters p;
    std::memcpy(&p, block, sizeof p);
    const uint16_t number = p.number;
    // The thread holds the connection, so its part stays while this job runs, even once released.
    if (fnPartOf<ReceivePart>(number) == nullptr)
        return;
    ConnectionEntry &e = connectionTable[number];
    ReceptionRuntime &r = receptionOf(number);
    TcpReceiveState &state = stateOf(number);
    const HWND owner = fnOwnerWindow(number);
    auto alive = [&]() { return fnIsSameConnection(number, p.generation); };

    // The worker waits on the event of its thread (a release only clears the entry's field) and
    // converts and deletes the file by its own copy of the name (a later occupant has its own).
    HANDLE event = nullptr;
    wchar_t path[kPathChars] = {};
    bool framed = false;
    uint32_t receiveTimeout = 0;
    int fileHandle = -1; // the worker's own handle of a file created at the start
    {
        TableLock lock;
        if (alive() && e.hReceiveEvent != 0) {
            event = p.event;
            std::wmemcpy(path, e.szReceiveFile, kPathChars);
            framed = isFramed(e);
            receiveTimeout = e.nReceiveTimeout;
            if (e.hReceiveFile > 0)
                fileHandle = _dup(e.hReceiveFile);
        }
    }
    PendingWriter writer(number, p.generation, path, fileHandle, framed);
    SocketReceiveWorker port(number, p.generation, event, writer);
    const TcpReceiveWorkerSettings settings{framed, receiveTimeout};
    bool silent = event == nullptr || fnRunTcpReceiveWait(port, settings) == TcpReceiveWait::kGone;
    // What the read handler handed over before the end is written before the end is decided.
    if (!silent && !writer.flush())
        silent = true;

    PendingNotification notice;
    TcpReceptionEnding ending{false, false};
    uint32_t received = 0;
    bool fileless = false; // the reception ended with its file never created
    if (!silent) {
        TableLock lock;
        if (port.gone()) {
            silent = true;
        } else {
            if (e.hReceiveFile > 0)
                _close(e.hReceiveFile);
            e.hReceiveFile = -1;
            fileless = r.fileDeferred;
            r.fileDeferred = false;
            received = e.nReceivedBytes;
            // A framed reception whose header never arrived whole is incomplete too.
            const bool incomplete = e.nReceivedBytes < e.nBytesToReceive || (framed && fnTcpFrameIncomplete(state));
            ending = fnTcpReceptionEnding(e.nReceiveStatus, framed, incomplete, r.peerClosed != 0);
            if (ending.sendAbortSignal) {
                fnSendAbortSignal(static_cast<SOCKET>(e.sData));
                fnTcpStartDiscarding(state, GetTickCount64(), e.nReceiveTimeout);
            }
            // Until it is delivered the file is the worker's: a release meanwhile leaves it to the
            // worker to delete, so its name cannot be taken by a later occupant in between.
            if (!ending.failed)
                e.bDeleteReceiveFile = 0;
        }
    }
    // A read that came between the last write and the end above handed over its bytes too; then
    // the worker lets go of the file, so the reset can delete it and the conversion replace it.
    if (!silent && !writer.flush())
        silent = true;
    if (writer.close() && silent)
        DeleteFileW(path); // the release or reset could not delete a file held open here
    if (!silent && ending.failed) {
        TableLock lock;
        if (alive()) {
            fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number),
                        static_cast<int>(received));
            fnPolicyReportReceptionEnd(number);
            notice.set(owner, QOR_NOTIFY_RECEIVE_FAILED, number, received);
            if (fileless)
                e.szReceiveFile[0] = L'\0'; // nothing on disk to delete
            fnResetReceiveState(number);
        }
    } else if (!silent) {
        int converted = 0;
        bool comServerFailed = false;
        if (fnReceiveWorkerHook != nullptr)
            fnReceiveWorkerHook(number, ReceiveWorkerPoint::kBeforeDelivery);
        if (alive() && e.nComServerMode != 0)
            comServerFailed = fnComServerQueryStatus(number, false) != 0;
        int createError = 0;
        if (fileless && !comServerFailed && e.nTextConversion == 1) {
            // The conversion reads the file (the setting is made with the connection, so this
            // is a guard rather than a path).
            TableLock lock;
            createError = alive() ? createDeferredFile(number, path) : 0;
            fileless = createError != 0;
        }
        if (!comServerFailed && createError == 0 && alive())
            converted = fnConvertFileOnDisk(number, path, p.generation);
        TableLock lock;
        if (!alive()) {
            // Released meanwhile: nothing is reported, and the file, never delivered, goes.
            if (!fileless)
                DeleteFileW(path);
        } else {
            e.bDeleteReceiveFile = 1;
            if (comServerFailed) {
                fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number),
                            static_cast<int>(received));
                notice.set(owner, QOR_NOTIFY_RECEIVE_FAILED, number, received);
            } else if (converted != 0) {
                fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes bei der Konvertierung abgebrochen!",
                            static_cast<int>(number), static_cast<int>(received));
                notice.set(owner, QOR_NOTIFY_RECEIVE_FAILED, number, received);
            } else if (createError != 0) {
                fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", createError);
                notice.set(owner, QOR_NOTIFY_FILE_OPEN_FAILED, number, 0);
                e.szReceiveFile[0] = L'\0'; // a file that took the name is not ours to delete
            } else if (e.nTextConversion != 1) {
                // The file holds what the reception kept of its start: no need to read it back.
                deliverFromMemory(number, path, fileless, notice);
            } else {
                fnDeliverReception(number, notice);
            }
            fnResetReceiveState(number);
        }
    }
    fnPolicyFlushLog(); // the policy's reason for a 320 is in the log before it
    notice.post();
    if (fnReceiveWorkerHook != nullptr)
        fnReceiveWorkerHook(number, ReceiveWorkerPoint::kEnd);
    // Bytes of a following frame may wait in the socket, unreported (a read event came while this
    // worker ran, or bytes were kept aside after an abort signal); the control thread asks for
    // them. Otherwise the socket reports the next bytes by itself.
    bool rearm;
    {
        TableLock lock;
        InterlockedExchange(&r.workerRunning, 0);
        rearm = r.readLeftWaiting || fnTcpCarried(state) != 0 || r.peerClosing;
        r.readLeftWaiting = false;
        // A large reception's hand-over storage is given back; a small one is kept for the next.
        PendingWrites &w = writesOf(number);
        w.fileWanted = false;
        if (w.bytes.capacity() > kTcpReadSize)
            std::vector<unsigned char>().swap(w.bytes);
        else
            w.bytes.clear();
    }
    HWND control = fnControlWindow();
    if (rearm && control != nullptr && alive())
        PostMessageW(control, WM_TRANSFER_REARM_READ, number, static_cast<LPARAM>(p.generation));
}

// How long the peer-close handling goes on looking at bytes that wait in the socket while its
// reads give none (fnContinuePeerClose).
constexpr DWORD kUnreadLookMs = 1000;

// A read event takes at most this many reads of bytes kept aside (fnHandleReadEvent).
constexpr uint32_t kCarriedReadsPerEvent = 64;

// After a read of the handler: nothing runs on the connection any more, and it may receive.
// Under the table lock.
bool idleAgain(uint16_t number, uint32_t generation)
{
    const ConnectionEntry &e = connectionTable[number];
    return fnIsSameConnection(number, generation) && e.nConnectStatus == QOR_CONNECT_CONNECTED &&
           e.hCloseEvent == 0 && e.nReceiveStatus == 0 && e.nSendStatus == 0 && !fnIsSendSideClaimed(number) &&
           receptionOf(number).workerRunning == 0;
}

// Whether the peer's stream has ended: a read returns its end (0) or an error. A close event alone
// is not believed: one can arrive for a socket value that a failed accept left behind, for a peer
// that is still sending.
bool peerStreamEnded(SOCKET s)
{
    char byte;
    const int n = recv(s, &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

} // namespace

ConnectionPart *fnMakeReceivePart() { return new (std::nothrow) ReceivePart; }

void fnHandleReadEvent(SOCKET s, uint16_t number, uint32_t generation)
{
    TableLock lock;
    if (!fnIsSameConnection(number, generation) || connectionTable[number].sData != static_cast<uint32_t>(s) ||
        fnPartOf<ReceivePart>(number) == nullptr)
        return;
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
    // Bytes kept aside get no event from the socket. While each read ends its frame at once (the
    // connection idle again after it, as after an instruction delivered by this handler), the
    // next frame aside is taken in the same event: a read event of its own would cost a posted
    // message and its retrieval, and the host would be woken once per frame. Anything else goes one
    // read at a time, each asking for the next, and so does a long run of frames (other
    // connections' events wait behind this one).
    for (uint32_t reads = 1; processRead(number, s) > 0 && carried(number) != 0; ++reads) {
        if (reads == kCarriedReadsPerEvent || !idleAgain(number, generation)) {
            postCarriedRead(number);
            break;
        }
    }
}

void fnSendSideReleased(uint16_t number)
{
    // Only a read event that came during the send left its bytes in the socket unreported; a
    // peer close waits for the send's end to go on.
    TableLock lock;
    const ReceivePart *part = fnPartOf<ReceivePart>(number);
    if (part != nullptr && (part->state.heldForSend || receptionOf(number).peerClosing))
        fnAskForReadEvents(number);
}

void fnAskForReadEvents(uint16_t number)
{
    HWND control = fnControlWindow();
    if (control != nullptr)
        PostMessageW(control, WM_TRANSFER_REARM_READ, number, static_cast<LPARAM>(fnConnectionGeneration(number)));
}

void fnRearmReadEvents(uint16_t number, uint32_t generation)
{
    // Under the table lock from the check to the select: a release closes the socket under the
    // same lock, so the select never reaches a handle value that a host has been given since.
    TableLock lock;
    if (!fnIsSameConnection(number, generation) || fnPartOf<ReceivePart>(number) == nullptr)
        return;
    const ConnectionEntry &e = connectionTable[number];
    if (e.sData == 0 || e.sData == kNoSocket)
        return;
    stateOf(number).heldForSend = false;
    if (receptionOf(number).peerClosing) {
        // The job that held the peer's bytes back has ended: the close goes on from there.
        fnContinuePeerClose(number, generation);
        return;
    }
    const long events = e.nType == QOR_TYPE_ACCEPTED ? kListenEvents : kOutboundEvents;
    WSAAsyncSelect(static_cast<SOCKET>(e.sData), fnControlWindow(), WM_TRANSFER_SOCKET, events);
    if (carried(number) != 0)
        postCarriedRead(number);
}

void fnBeginPeerClose(SOCKET s, uint16_t number, uint32_t generation)
{
    TableLock lock;
    if (!fnIsSameConnection(number, generation) || connectionTable[number].sData != static_cast<uint32_t>(s))
        return;
    ReceptionRuntime &r = receptionOf(number);
    if (!r.peerClosing) {
        // The host hears of the statuses as they stood when the close arrived.
        r.peerClosing = true;
        r.closeSendStatus = connectionTable[number].nSendStatus;
        r.closeReceiveStatus = connectionTable[number].nReceiveStatus;
    }
    fnContinuePeerClose(number, generation);
}

void fnContinuePeerClose(uint16_t number, uint32_t generation)
{
    // On the control thread, under the table lock throughout: nothing here waits. Whatever holds
    // the peer's bytes back (a reception's worker handing over its file, a send of this side) is
    // told and comes back here when it ends (fnRearmReadEvents).
    TableLock lock;
    ConnectionEntry &e = connectionTable[number];
    ReceptionRuntime &r = receptionOf(number);
    if (!fnIsSameConnection(number, generation) || !r.peerClosing || e.sData == 0 || e.sData == kNoSocket ||
        fnPartOf<ReceivePart>(number) == nullptr)
        return;
    TcpReceiveState &state = stateOf(number);
    const SOCKET s = static_cast<SOCKET>(e.sData);
    // Everything the peer sent before its close is received: frame after frame, each delivered or
    // handed to the worker as any read event would.
    bool took = false;
    for (int guard = 0; guard < 1 << 20 && fnIsSameConnection(number, generation); ++guard) {
        if (processRead(number, s) == 0)
            break;
        took = true;
    }
    if (!fnIsSameConnection(number, generation))
        return;
    const bool ended = peerStreamEnded(s);
    u_long waiting = 0;
    const bool bytesWait = state.carry.size() > 0 || (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting > 0);
    const DWORD now = GetTickCount();
    // The second of looks counts from the first look that found bytes no read gave; a read that
    // took some starts it again.
    if (took || !bytesWait)
        r.unreadSince = 0;
    const TcpPeerCloseView view{ended, bytesWait, r.workerRunning != 0, state.heldForSend && fnIsSendSideClaimed(number),
                                r.unreadSince == 0 || now - r.unreadSince < kUnreadLookMs};
    const TcpPeerCloseStep step = fnTcpPeerCloseStep(view);
    if (step == TcpPeerCloseStep::kLookAgain) {
        if (r.unreadSince == 0)
            r.unreadSince = now != 0 ? now : 1;
    } else {
        r.unreadSince = 0;
    }
    switch (step) {
    case TcpPeerCloseStep::kWaitForWorker:
        if (ended) {
            // The reception ends now: complete, it is delivered; cut, it ends with 320.
            InterlockedExchange(&r.peerClosed, 1);
            if (e.hReceiveEvent != 0)
                SetEvent(fnRecordHandle(e.hReceiveEvent));
        }
        return; // its end comes back here
    case TcpPeerCloseStep::kWaitForSend:
        // What the peer sent during a send of this side waits in the socket, ahead of the end of
        // its stream, so the close is not confirmed yet: the send's end comes back here, and what
        // the peer sent is then received like any other frame instead of going with the socket.
        // Only where the socket is at its end already (the bytes wait aside) is the send stopped
        // first (220, the abort signal to a peer that may still read), since it cannot go on once
        // the entry is released.
        if (ended && e.nSendStatus != 0 && e.nSendStatus != QOR_SEND_ABORTED &&
            e.nSendStatus != QOR_SEND_STOPPED) {
            e.nSendStatus = QOR_SEND_STOPPED;
            if (e.hSendEvent != 0)
                SetEvent(fnRecordHandle(e.hSendEvent));
        } else if (ended && e.nSendStatus == 0) {
            fnStopSendSide(number); // claimed, not begun: its worker begins it stopped
        }
        return;
    case TcpPeerCloseStep::kNotThePeers:
        r.peerClosing = false;
        return;
    case TcpPeerCloseStep::kLookAgain:
        // The socket holds bytes that its read did not give (it said it would block): they are the
        // peer's, whose stream goes on, so they are read when the socket gives them; the close is
        // looked at again then, from the control window's queue.
        fnAskForReadEvents(number);
        return;
    case TcpPeerCloseStep::kEnd:
        break;
    }
    // Bytes that wait here at the end of the stream no read takes (none should), nor bytes that
    // no read gave for a whole second: they go with the release.
    r.peerClosing = false;
    fnEndClosedConnection(number, generation, r.closeSendStatus, r.closeReceiveStatus);
}

} // namespace qortrans
