// The sender of TCP connections: a send runs on the connection's sender thread, kept for the
// connection's life (connection_worker.h), or, for a short instruction, starts on the host's own
// thread. Its decisions (pieces, the frame header with the first piece, the announced length,
// the byte counters, the XON wait and the pauses of a paced raw send, stop and abort, which
// endings send the abort signal) are the send loop of tcp_send_loop; this file is its port on the
// data socket: on the worker, overlapped WSASend, one write at a time, each waited for in periods
// of the send time-out so a stop is noticed while a slow peer holds a write; on the host's
// thread, a plain send() of what the non-blocking socket takes at once; and the status texts and
// notifications of each ending.
//
// Why the host's thread: under Wine, waking the worker and its first wait cost about as much as
// the rest of a short instruction's way to the peer. A send there never waits: a write the socket
// cannot take whole at once hands the send over to the worker (with what it took, and no stop
// looked at in between), which goes on from the bytes already written (the loop's resumed send),
// so the bytes on the wire, the counters and the notifications are those of a send run by the
// worker alone.
//
// A frame carries exactly the length its header announced: the size is taken once, from the open
// file, and the payload is read up to that size and no further. Bytes that a growing file gains
// meanwhile stay behind; a file that shrinks ends the send with the abort signal, since the peer
// would otherwise take the next bytes on the line for the rest of the payload.
//
// The entry can be released (peer close, host shutdown) and claimed again while the worker runs.
// The worker checks the generation it was started for before every step that touches the entry or
// its socket, and issues socket calls under the table lock, under which a release closes the
// socket: it never writes to a later occupant's socket or resets its state. Every send ends with
// exactly one final notification, posted after the send state was reset.
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "qortrans.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/connection_worker.h"
#include "trans/serial/com_server.h"
#include "trans/transfer/abort_signal.h"
#include "trans/transfer/frame.h"
#include "trans/transfer/tcp_send_loop.h"
#include "trans/transfer/transfer.h"
#include "trans/core/field_sizes.h"

namespace qortrans {

namespace {


class SocketSender : public TcpSendPort {
public:
    // `event` null: on the host's thread (see the top of this file).
    SocketSender(const SenderParameters &p, HANDLE event)
        : number_(p.number), generation_(p.generation), e_(connectionTable[p.number]), owner_(fnOwnerWindow(p.number)),
          socket_(static_cast<SOCKET>(e_.sData)), framed_(e_.nType == QOR_TYPE_ACCEPTED || e_.nType == QOR_TYPE_FRAMED),
          memory_(p.instruction), memoryLength_(p.instructionLength), resumed_(p.resumed),
          wireBytesWritten_(p.wireBytesWritten), event_(event),
          wake_(event != nullptr ? fnRecordHandle(e_.hSendEvent) : nullptr), onHostThread_(event == nullptr)
    {
        wmemcpy(path_, e_.szSendFile, 1024);
        temporary_ = e_.bDeleteSendFile != 0;
    }
    // False when the send was handed over (on the host's thread only): the worker goes on with
    // it from wireBytesWritten(), and the instruction's bytes are its now.
    bool run();
    uint32_t wireBytesWritten() const { return wireBytesWritten_; }
    // The worker could not take over the send run() handed over: it ends here, as a failed write.
    void endUntakenSend();

    uint64_t now() override { return GetTickCount64(); }
    // A pause (XON, byte delay, trigger, device drain) ends early once the send is stopped or its
    // connection released; a wake-up for anything else (the event is named, another process's
    // connection of the same number sets it too) sleeps on.
    void sleep(uint32_t ms) override
    {
        if (wake_ == nullptr) {
            Sleep(ms);
            return;
        }
        const ULONGLONG deadline = GetTickCount64() + ms;
        for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
            if (WaitForSingleObject(wake_, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0)
                return;
            ResetEvent(wake_);
            if (sendStatus() != QOR_SEND_SENDING)
                return;
        }
    }
    uint16_t sendStatus() override { return alive() ? e_.nSendStatus : 0; }
    int receiveByte(uint8_t &byte) override
    {
        // The read handler leaves this connection's reads to the sender while it waits; the socket
        // is non-blocking, so no data returns at once.
        TableLock lock;
        if (!alive())
            return -1;
        return recv(socket_, reinterpret_cast<char *>(&byte), 1, 0);
    }
    int comServerQuery(bool drainTest) override { return fnComServerQueryStatus(number_, drainTest); }
    int readFile(unsigned char *into, uint32_t max) override
    {
        if (memory_ != nullptr) {
            const uint32_t n = max < memoryLength_ - memoryOffset_ ? max : memoryLength_ - memoryOffset_;
            std::memcpy(into, memory_ + memoryOffset_, n);
            memoryOffset_ += n;
            return static_cast<int>(n);
        }
        const int n = _read(file_, into, max);
        if (n < 0)
            readError_ = errno;
        return n;
    }
    TcpWriteStart startWrite(const unsigned char *data, uint32_t count, uint32_t &bytes) override
    {
        return onHostThread_ ? writeAtOnce(data, count, bytes) : startOverlappedWrite(data, count, bytes);
    }
    // The write's own event, or the connection's send event: a stop, an abort and the release set
    // it, and the loop then looks at the status as it does when a period has passed, so a write
    // that a peer holds up ends at once.
    TcpWriteWait waitWrite(uint32_t ms) override
    {
        const HANDLE handles[2] = {event_, wake_};
        const DWORD w = WaitForMultipleObjects(wake_ != nullptr ? 2 : 1, handles, FALSE, ms);
        if (w == WAIT_OBJECT_0)
            return TcpWriteWait::kSignalled;
        if (w == WAIT_OBJECT_0 + 1) {
            ResetEvent(wake_); // the status says what it was for
            return TcpWriteWait::kTimedOut;
        }
        return w == WAIT_TIMEOUT ? TcpWriteWait::kTimedOut : TcpWriteWait::kFailed;
    }
    bool writeResult(uint32_t &bytes) override
    {
        DWORD written = 0, flags = 0;
        if (!WSAGetOverlappedResult(socket_, &overlapped_, &written, FALSE, &flags))
            return false;
        bytes = written;
        return true;
    }
    bool cancelWrite(uint32_t &bytes) override
    {
        // The write is cancelled and completed before its buffer and event go away. One that
        // completed first reports success and its count.
        CancelIo(reinterpret_cast<HANDLE>(socket_));
        DWORD written = 0, flags = 0;
        const bool completed = WSAGetOverlappedResult(socket_, &overlapped_, &written, TRUE, &flags) != FALSE;
        bytes = completed ? written : 0;
        return completed;
    }
    void account(uint32_t sentBytes, uint32_t writes) override
    {
        sent_ = sentBytes;
        TableLock lock;
        if (!alive())
            return;
        e_.nSentBytes = sentBytes;
        e_.nSendWrites = writes;
    }
    void clearTriggerMark(uint32_t index) override
    {
        TableLock lock;
        if (alive())
            e_.nTriggerMark[index] = 0;
    }
    void ended(TcpSendOutcome outcome, uint32_t sentBytes) override;
    void sendAbortSignal(const unsigned char *headerLeft, uint32_t count) override;

private:
    bool alive() const { return fnIsSameConnection(number_, generation_); }
    // The start is posted at once; the one notification that ends the send is posted by end(),
    // after the send state was reset, so a host that sends again on it finds the connection free.
    void setFinal(uint32_t code, uint32_t value) { final_.set(owner_, code, number_, static_cast<LPARAM>(value)); }
    bool open();
    void postBegin();
    void end();
    void writeWhole(const unsigned char *data, uint32_t count);
    TcpWriteStart startOverlappedWrite(const unsigned char *data, uint32_t count, uint32_t &bytes);
    TcpWriteStart writeAtOnce(const unsigned char *data, uint32_t count, uint32_t &bytes);

    const uint16_t number_;
    const uint32_t generation_;
    ConnectionEntry &e_;
    const HWND owner_;
    const SOCKET socket_;
    const bool framed_;
    wchar_t path_[1024];
    bool temporary_ = false;
    // An instruction sent from memory (no file behind it); the worker owns the bytes.
    const unsigned char *memory_;
    const uint32_t memoryLength_;
    uint32_t memoryOffset_ = 0;
    const bool resumed_;         // begun on the host's thread, see SenderParameters
    uint32_t wireBytesWritten_;  // on the host's thread: counts what send() took

    const HANDLE event_; // the overlapped write's, the sender thread's (connection_worker.h)
    // The connection's send event ("QORtransferFDWriteEvent%d"), the sender thread's own, which
    // outlives the record's field (connection_worker.h); null on the host's thread.
    const HANDLE wake_;
    const bool onHostThread_;
    uint32_t periodMs_ = 100; // of a write's wait, from the send time-out
    bool finished_ = false;   // end() has run
    bool beginPending_ = false; // on the host's thread: the 200 waits for the first write
    WSAOVERLAPPED overlapped_ = {};
    std::unique_ptr<unsigned char[]> pieces_; // the worker's pieces, sized to the file (buffers_)
    TcpSendStorage<kTcpPieceMin> small_;      // the host's thread's one piece
    TcpSendBuffers buffers_ = {};
    int file_ = -1;
    uint64_t fileSize_ = 0; // taken once when the file is opened; a frame announces it
    int readError_ = 0;
    uint32_t sent_ = 0;     // mirrors nSentBytes, kept for the notification after a release
    PendingNotification final_;
};

namespace {

// The largest piece a send of `size` bytes needs: no piece is larger than the file, so a small
// file does not take the room of the largest pieces (255 connections sending at once).
uint32_t pieceCapacityFor(uint64_t size)
{
    uint32_t capacity = kTcpPieceMin;
    while (capacity < kTcpPieceMax && capacity < size)
        capacity *= 2;
    return capacity;
}

} // namespace

bool SocketSender::open()
{
    int openError = 0;
    if (memory_ != nullptr) {
        fileSize_ = memoryLength_;
    } else {
        // The size comes from the handle that is read, so it is the size of the very file that is
        // sent.
        file_ = _wopen(path_, _O_RDONLY | _O_BINARY);
        openError = errno;
        LARGE_INTEGER size = {};
        if (file_ >= 0 && (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(file_)), &size) || size.QuadPart < 0))
            size.QuadPart = 0;
        fileSize_ = static_cast<uint64_t>(size.QuadPart);
    }
    if (onHostThread_) {
        buffers_ = small_.buffers();
    } else {
        // A raw file that grows while it is sent goes on in pieces of this size.
        const uint32_t capacity = pieceCapacityFor(fileSize_);
        pieces_.reset(new (std::nothrow) unsigned char[capacity + kFrameHeaderSize + 2 * static_cast<size_t>(capacity)]);
        if (pieces_ != nullptr)
            buffers_ = TcpSendBuffers{pieces_.get(), pieces_.get() + capacity, capacity};
    }
    if ((event_ == nullptr && !onHostThread_) || buffers_.read == nullptr) {
        TableLock lock;
        if (alive()) {
            fnSetStatus(L"Fehler beim Senden (Event erzeugen) an Nr. %d nach %d Bytes!", static_cast<int>(number_), 0);
            setFinal(QOR_NOTIFY_SEND_FAILED, 0);
        }
        return false;
    }
    if (memory_ != nullptr && resumed_)
        return true; // its start was made on the host's thread
    TableLock lock;
    if (!alive())
        return false;
    e_.nBytesToSend = fnRecordedSize(fileSize_);
    if (file_ < 0 && memory_ == nullptr) {
        fnSetStatus(L"Fehler %d beim Senden (Datei öffnen) an Nr. %d nach %d Bytes!", openError, static_cast<int>(number_), 0);
        setFinal(QOR_NOTIFY_FILE_OPEN_FAILED, 0);
        return false;
    }
    // The entry shows the file as open; the worker reads through its own handle, which a release
    // of the entry cannot close under it.
    if (file_ >= 0)
        e_.hSendFile = _dup(file_);
    fnBeginSendStatus(number_); // 240 when the host stopped it before it began
    e_.nSentBytes = 0;
    e_.nSendWrites = 0;
    fnSetStatus(L"Sende Daten an Nr. %d...", static_cast<int>(number_));
    // On the host's thread the 200 follows the first write, under the same hold of the table lock:
    // the bytes leave one request sooner, and no notification of a reply can come before it (the
    // read handler takes that lock).
    if (onHostThread_)
        beginPending_ = true;
    else
        fnNotifyApplication(owner_, fnNotifyWParam(QOR_NOTIFY_SEND_BEGIN, number_), 0);
    return true;
}

void SocketSender::postBegin()
{
    if (!beginPending_)
        return;
    beginPending_ = false;
    fnNotifyApplication(owner_, fnNotifyWParam(QOR_NOTIFY_SEND_BEGIN, number_), 0);
}

TcpWriteStart SocketSender::writeAtOnce(const unsigned char *data, uint32_t count, uint32_t &bytes)
{
    TableLock lock;
    if (!alive())
        return TcpWriteStart::kFailed;
    const int n = send(socket_, reinterpret_cast<const char *>(data), static_cast<int>(count), 0);
    const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    postBegin();
    if (n == SOCKET_ERROR) {
        bytes = 0;
        return error == WSAEWOULDBLOCK ? TcpWriteStart::kHandOver : TcpWriteStart::kFailed;
    }
    bytes = static_cast<uint32_t>(n);
    wireBytesWritten_ += bytes;
    // The socket's buffer is full when it took only part: the rest would wait.
    return bytes < count ? TcpWriteStart::kHandOver : TcpWriteStart::kCompleted;
}

TcpWriteStart SocketSender::startOverlappedWrite(const unsigned char *data, uint32_t count, uint32_t &bytes)
{
    overlapped_ = WSAOVERLAPPED{};
    overlapped_.hEvent = event_;
    ResetEvent(event_);
    WSABUF buffer;
    buffer.len = static_cast<ULONG>(count);
    buffer.buf = reinterpret_cast<char *>(const_cast<unsigned char *>(data));
    DWORD written = 0;
    int issued;
    int error = 0;
    {
        TableLock lock;
        if (!alive())
            return TcpWriteStart::kFailed; // the loop then finds the entry released
        issued = WSASend(socket_, &buffer, 1, &written, 0, &overlapped_, nullptr);
        if (issued != 0)
            error = WSAGetLastError();
    }
    if (issued == 0) {
        bytes = written;
        return TcpWriteStart::kCompleted;
    }
    return error == WSA_IO_PENDING ? TcpWriteStart::kPending : TcpWriteStart::kFailed;
}

void SocketSender::ended(TcpSendOutcome outcome, uint32_t sentBytes)
{
    const int sent = static_cast<int>(sentBytes);
    const int number = static_cast<int>(number_);
    TableLock lock;
    postBegin();
    if (!alive())
        return; // end() reports a send whose entry was released
    switch (outcome) {
    case TcpSendOutcome::kComplete:
        // A stop that came after the last byte was handed over did not give the send up: the
        // connection closes gracefully, so the peer reads the whole frame.
        fnMarkTransferAbandoned(number_, false);
        fnSetStatus(L"%d Bytes an Nr. %d gesendet!", sent, number);
        setFinal(QOR_NOTIFY_SEND_DONE, sentBytes);
        break;
    case TcpSendOutcome::kStopped:
    case TcpSendOutcome::kAborted:
        fnSetStatus(L"Versand an Nr. %d nach %d Bytes abgebrochen!", number, sent);
        setFinal(QOR_NOTIFY_SEND_FAILED, sentBytes);
        break;
    case TcpSendOutcome::kComServerFailed:
        // Every byte went to the device server: a host that sends again duplicates them there.
        // The 220 carries the whole count, and the text says it (docs/calling.md).
        fnSetStatus(L"%d Bytes an Nr. %d übergeben, aber vom COM-Server nicht bestätigt!", sent, number);
        setFinal(QOR_NOTIFY_SEND_FAILED, sentBytes);
        break;
    case TcpSendOutcome::kWriteFailed:
    case TcpSendOutcome::kFileShortened:
    case TcpSendOutcome::kTooLarge:
        fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", number, sent);
        setFinal(QOR_NOTIFY_SEND_FAILED, sentBytes);
        break;
    case TcpSendOutcome::kReadFailed:
        fnSetStatus(L"Fehler %d beim Senden (Lesen aus Datei) an Nr. %d nach %d Bytes!", readError_, number, sent);
        setFinal(QOR_NOTIFY_FILE_READ_FAILED, sentBytes);
        break;
    case TcpSendOutcome::kGone:
    case TcpSendOutcome::kHandedOver:
        break;
    }
}

void SocketSender::sendAbortSignal(const unsigned char *headerLeft, uint32_t count)
{
    unsigned char signal[kFrameHeaderSize + kAbortSignalSize];
    if (count > kFrameHeaderSize)
        count = kFrameHeaderSize;
    std::memcpy(signal, headerLeft, count);
    std::memcpy(signal + count, kAbortSignal, kAbortSignalSize);
    const uint32_t size = count + static_cast<uint32_t>(kAbortSignalSize);
    {
        TableLock lock;
        if (!alive())
            return;
        fnNoteAbortSignalSent(number_);
        if (onHostThread_) {
            // Only a stop from another thread of the host before the first write (the socket has
            // room then), a broken connection, or a hand-over that the worker could not take
            // (a release and a new claim of the number meanwhile) end a send here early.
            send(socket_, reinterpret_cast<const char *>(signal), static_cast<int>(size), 0);
            return;
        }
    }
    // The signal must reach the peer, or it takes the next frame for the rest of this one; a
    // peer whose window is full takes it only once it reads again. So the send's ending is
    // reported first (a stop is not held up by such a peer) and the signal is written as any
    // piece is; the connection's next send waits in the worker's slot until it is out or the
    // connection is gone.
    end();
    writeWhole(signal, size);
}

void SocketSender::writeWhole(const unsigned char *data, uint32_t count)
{
    for (uint32_t done = 0; done < count;) {
        uint32_t bytes = 0;
        switch (startOverlappedWrite(data + done, count - done, bytes)) {
        case TcpWriteStart::kCompleted:
            break;
        case TcpWriteStart::kPending:
            for (bool waiting = true; waiting;) {
                const TcpWriteWait w = waitWrite(periodMs_);
                if (w == TcpWriteWait::kSignalled) {
                    if (!writeResult(bytes))
                        return;
                    waiting = false;
                } else if (w == TcpWriteWait::kFailed || !alive()) {
                    uint32_t ignored = 0;
                    cancelWrite(ignored);
                    return;
                }
            }
            break;
        default:
            return;
        }
        if (bytes == 0)
            return;
        done += bytes;
    }
}

void SocketSender::end()
{
    if (finished_)
        return;
    finished_ = true;
    postBegin();
    if (file_ >= 0)
        _close(file_);
    delete[] memory_;
    {
        TableLock lock;
        if (alive()) {
            fnResetSendState(number_);
        } else {
            // The entry was released under the send (the peer closed or reset the connection, the
            // host shut down): the send still ends with its one notification.
            if (!final_.valid) {
                fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_),
                            static_cast<int>(sent_));
                setFinal(QOR_NOTIFY_SEND_FAILED, sent_);
            }
            // The release could not delete a file this worker still held open; it goes now.
            if (temporary_)
                DeleteFileW(path_);
        }
    }
    final_.post();
}

void SocketSender::endUntakenSend()
{
    ended(TcpSendOutcome::kWriteFailed, sent_);
    if (framed_) {
        // The peer gets the header whole, then the signal that gives the frame up.
        unsigned char header[kFrameHeaderSize] = {};
        const uint32_t left = wireBytesWritten_ < kFrameHeaderSize ? kFrameHeaderSize - wireBytesWritten_ : 0;
        fnBuildFrameHeader(header, fileSize_, e_.nSendDataType);
        sendAbortSignal(header + (kFrameHeaderSize - left), left);
    }
    end();
}

bool SocketSender::run()
{
    if (!open()) {
        end();
        return true;
    }
    TcpSendSettings settings;
    bool started = false;
    {
        TableLock lock;
        if (alive()) {
            settings.framed = framed_;
            settings.dataType = e_.nSendDataType;
            settings.fileSize = fileSize_;
            settings.waitForXon = e_.nType == QOR_TYPE_RAW && e_.bWaitForXon != 0;
            settings.xon = e_.cXon;
            settings.sendTimeoutMs = e_.nSendTimeout;
            periodMs_ = fnTcpWritePeriodMs(e_.nSendTimeout);
            settings.byteDelayMs = e_.nByteDelay;
            settings.triggers = e_.bTriggers != 0;
            for (uint32_t j = 0; j < kTcpTriggerCount; ++j) {
                settings.triggerMark[j] = e_.nTriggerMark[j];
                settings.triggerPause[j] = e_.nTriggerPause[j];
            }
            settings.comServer = e_.nComServerMode != 0;
            settings.drainLimitMs = fnComServerTimeoutMs(e_);
            settings.resumed = resumed_;
            settings.wireBytesWritten = resumed_ ? wireBytesWritten_ : 0;
            started = true;
        }
    }
    if (started && fnRunTcpSend(*this, settings, buffers_).outcome == TcpSendOutcome::kHandedOver) {
        postBegin(); // made by the write that handed over; the worker does not post it again
        return false;
    }
    end();
    return true;
}

// One send, on the connection's sender thread.
void socketSendJob(const void *block, HANDLE scratch)
{
    SenderParameters parameters;
    std::memcpy(&parameters, block, sizeof parameters);
    SocketSender *sender;
    {
        // The sender copies the entry's socket and file name: read under the lock that a release
        // takes to clear them.
        TableLock lock;
        sender = new SocketSender(parameters, scratch);
    }
    sender->run();
    delete sender;
}

// Hands the send to the connection's sender thread, if the send's connection is still there.
bool runOnWorker(const SenderParameters &parameters)
{
    TableLock lock;
    if (!fnIsSameConnection(parameters.number, parameters.generation))
        return false;
    connectionTable[parameters.number].hSendEvent =
        fnHandleToRecord(fnConnectionWorkerEvent(parameters.number, ConnectionWorkerRole::kSender));
    return fnRunOnConnectionWorker(parameters.number, ConnectionWorkerRole::kSender, &socketSendJob, &parameters,
                                   sizeof parameters);
}

// Whether a send may start on the host's thread (see the top of this file): an instruction that
// fits the first piece, no pacing, XON wait or device server (they wait by design), and the
// worker idle, so that everything it posted comes before this send's notifications.
bool startsOnHostThread(uint16_t number, const unsigned char *instruction, uint32_t length)
{
    const ConnectionEntry &e = connectionTable[number];
    const bool framed = e.nType == QOR_TYPE_ACCEPTED || e.nType == QOR_TYPE_FRAMED;
    const bool plainRaw = e.nType == QOR_TYPE_RAW && e.nByteDelay == 0 && e.bTriggers == 0 && e.bWaitForXon == 0;
    return instruction != nullptr && length <= kTcpPieceMin && (framed || plainRaw) && e.nComServerMode == 0 &&
           fnConnectionWorkerIdle(number, ConnectionWorkerRole::kSender);
}

} // namespace

bool fnStartSocketSender(uint16_t number, uint32_t generation, const unsigned char *instruction, uint32_t length)
{
    SenderParameters parameters{number, generation, instruction, length, false, 0};
    std::unique_ptr<SocketSender> here;
    if (startsOnHostThread(number, instruction, length))
        here.reset(new (std::nothrow) SocketSender(parameters, nullptr));
    if (here == nullptr) {
        if (runOnWorker(parameters))
            return true;
        delete[] instruction;
        return false;
    }
    if (here->run())
        return true;
    // Handed over. The worker was idle and is there, so this fails only when the connection was
    // released and its number taken again meanwhile; the send has begun (its 200 is posted), so
    // it ends with its own notification either way.
    parameters.resumed = true;
    parameters.wireBytesWritten = here->wireBytesWritten();
    if (!runOnWorker(parameters))
        here->endUntakenSend();
    return true;
}

} // namespace qortrans
