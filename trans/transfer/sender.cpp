// The sender worker of TCP connections: one thread per send. Framed connections get the frame
// header and the DLE-escaped file in chunks of 1024 bytes, the header in one write with the first
// chunk (data sockets send without delay, so a header on its own would be a packet of its own
// that a small frame's payload then waits behind); raw connections get the bare bytes,
// paced by the XON wait, the byte delay and the trigger pauses. Writes are overlapped, one at a
// time, so a stop request is noticed while a slow peer holds a write.
//
// A frame carries exactly the length its header announced: the size is taken once, from the open
// file, and the payload is read up to that size and no further. Bytes that a growing file gains
// meanwhile stay behind; a file that shrinks ends the send with the abort signal, since the peer
// would otherwise take the next bytes on the line for the rest of the payload.
//
// The entry can be released (peer close, host shutdown) and claimed again while the worker runs.
// The worker checks the generation it was started for before every step that touches the entry or
// its socket, and issues socket calls under the table lock, under which a release closes the
// socket: it never writes to a later occupant's socket or resets its state.
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "qortrans.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"
#include "trans/serial/com_server.h"
#include "trans/transfer/abort_signal.h"
#include "trans/transfer/frame.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

namespace {

constexpr unsigned kChunkSize = 1024;

struct SenderParameters {
    uint16_t number;
    uint32_t generation;
};
SenderParameters senderBlock;

class SocketSender {
public:
    explicit SocketSender(const SenderParameters &p)
        : number_(p.number), generation_(p.generation), e_(connectionTable[p.number]), owner_(fnOwnerWindow(p.number)),
          socket_(static_cast<SOCKET>(e_.sData)), framed_(e_.nType == QOR_TYPE_ACCEPTED || e_.nType == QOR_TYPE_FRAMED)
    {
        wmemcpy(path_, e_.szSendFile, 1024);
        temporary_ = e_.bDeleteSendFile != 0;
    }
    void run();

private:
    enum class Step { kNext, kComplete, kEnded };

    bool alive() const { return fnIsSameConnection(number_, generation_); }
    bool stopRequested() const
    {
        return !alive() || e_.nSendStatus == QOR_SEND_STOPPED || e_.nSendStatus == QOR_SEND_ABORTED;
    }
    // The start is posted at once; the one notification that ends the send is posted by end(),
    // after the send state was reset, so a host that sends again on it finds the connection free.
    void notify(uint32_t code, LPARAM value)
    {
        if (code == QOR_NOTIFY_SEND_BEGIN) {
            fnNotifyApplication(owner_, fnNotifyWParam(code, number_), value);
        } else {
            final_.set(owner_, code, number_, value);
        }
    }
    uint32_t sentBytes() const { return sent_; }

    bool open();
    void waitForXon();
    Step fetchChunk();
    Step writeWaiting();
    void complete();
    void end();
    void sendAbortSignal();

    const uint16_t number_;
    const uint32_t generation_;
    ConnectionEntry &e_;
    const HWND owner_;
    const SOCKET socket_;
    const bool framed_;
    wchar_t path_[1024];
    bool temporary_ = false;

    HANDLE event_ = nullptr;
    int file_ = -1;
    uint64_t fileSize_ = 0;       // taken once when the file is opened; a frame announces it
    uint64_t payloadLeft_ = 0;    // framed: bytes of the announced payload not read yet
    bool endOfFile_ = false;
    unsigned char read_[kChunkSize];
    unsigned char header_[kFrameHeaderSize];
    bool headerWaiting_ = false; // framed: the header goes out with the first chunk
    unsigned char escaped_[kFrameHeaderSize + 2 * kChunkSize];
    const unsigned char *waitingData_ = nullptr;
    size_t waiting_ = 0;
    size_t offset_ = 0;
    uint64_t bytesRead_ = 0; // header included
    uint32_t doubles_ = 0;
    uint32_t headerDiscount_ = 0;
    uint32_t sent_ = 0;     // mirrors nSentBytes, kept for the notifications after a release
    uint32_t writes_ = 0;
    bool triggerFlag_[5] = {};
    PendingNotification final_;
};

bool SocketSender::open()
{
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) {
        fnSetStatus(L"Fehler beim Senden (Event erzeugen) an Nr. %d nach %d Bytes!", static_cast<int>(number_), 0);
        notify(QOR_NOTIFY_SEND_FAILED, 0);
        return false;
    }
    // The size comes from the handle that is read, so it is the size of the very file that is sent.
    file_ = _wopen(path_, _O_RDONLY | _O_BINARY);
    LARGE_INTEGER size = {};
    if (file_ >= 0 && (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(file_)), &size) || size.QuadPart < 0))
        size.QuadPart = 0;
    fileSize_ = static_cast<uint64_t>(size.QuadPart);
    TableLock lock;
    if (!alive())
        return false;
    e_.nBytesToSend = fnRecordedSize(fileSize_);
    if (file_ < 0) {
        fnSetStatus(L"Fehler %d beim Senden (Datei öffnen) an Nr. %d nach %d Bytes!", errno, static_cast<int>(number_), 0);
        notify(QOR_NOTIFY_FILE_OPEN_FAILED, 0);
        return false;
    }
    // The entry shows the file as open; the worker reads through its own handle, which a release
    // of the entry cannot close under it.
    e_.hSendFile = _dup(file_);
    e_.nSendStatus = QOR_SEND_SENDING;
    e_.nSentBytes = 0;
    e_.nSendWrites = 0;
    fnSetStatus(L"Sende Daten an Nr. %d...", static_cast<int>(number_));
    notify(QOR_NOTIFY_SEND_BEGIN, 0);
    return true;
}

void SocketSender::waitForXon()
{
    if (e_.nType != QOR_TYPE_RAW || !e_.bWaitForXon)
        return;
    // The read handler leaves this connection's reads to the sender while it waits.
    while (alive() && e_.nSendStatus == QOR_SEND_SENDING) {
        char byte = 0;
        int got = 0;
        {
            TableLock lock;
            if (!alive())
                return;
            got = recv(socket_, &byte, 1, 0); // the socket is non-blocking: no data returns at once
        }
        if (got == 1 && static_cast<uint8_t>(byte) == e_.cXon)
            return;
        Sleep(100);
    }
}

SocketSender::Step SocketSender::fetchChunk()
{
    size_t chunk = kChunkSize;
    if (e_.nType == QOR_TYPE_RAW && (e_.bTriggers || e_.nByteDelay > 0)) {
        // Every write has completed before the next chunk is fetched, so nothing is left to flush
        // before a pause: the bytes are with the socket already.
        if (e_.nByteDelay > 0) {
            chunk = 1;
            Sleep(e_.nByteDelay);
        }
        for (int j = 0; j < 5; ++j) {
            const uint32_t mark = e_.nTriggerMark[j];
            if (mark == 0)
                continue;
            if (!triggerFlag_[j] && bytesRead_ <= mark && mark <= bytesRead_ + chunk) {
                chunk = static_cast<size_t>(mark - bytesRead_);
                triggerFlag_[j] = true;
                for (int k = 0; k < j; ++k)
                    triggerFlag_[k] = false;
            } else if (triggerFlag_[j]) {
                Sleep(e_.nTriggerPause[j]);
                triggerFlag_[j] = false;
                e_.nTriggerMark[j] = 0;
            }
        }
    }
    if (framed_) {
        if (payloadLeft_ == 0) {
            endOfFile_ = true; // the announced length is sent, whatever the file holds beyond it
            if (headerWaiting_) {
                // An empty frame: the header is all there is.
                headerWaiting_ = false;
                std::memcpy(escaped_, header_, kFrameHeaderSize);
                waitingData_ = escaped_;
                waiting_ = kFrameHeaderSize;
                offset_ = 0;
            }
            return Step::kNext;
        }
        if (chunk > payloadLeft_)
            chunk = static_cast<size_t>(payloadLeft_);
    }
    const int n = chunk > 0 ? _read(file_, read_, static_cast<unsigned>(chunk)) : 0;
    if (n < 0) {
        const int error = errno;
        TableLock lock;
        if (alive()) {
            fnSetStatus(L"Fehler %d beim Senden (Lesen aus Datei) an Nr. %d nach %d Bytes!", error,
                        static_cast<int>(number_), static_cast<int>(sent_));
            notify(QOR_NOTIFY_FILE_READ_FAILED, sent_);
            sendAbortSignal();
        }
        return Step::kEnded;
    }
    if (n == 0 && chunk > 0 && framed_) {
        // The file got shorter than the header announced.
        TableLock lock;
        if (alive()) {
            fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_), static_cast<int>(sent_));
            notify(QOR_NOTIFY_SEND_FAILED, sent_);
            sendAbortSignal();
        }
        return Step::kEnded;
    }
    if (n == 0 && chunk > 0)
        endOfFile_ = true;
    bytesRead_ += static_cast<uint64_t>(n);
    if (framed_) {
        payloadLeft_ -= static_cast<uint64_t>(n);
        const size_t prefix = headerWaiting_ ? kFrameHeaderSize : 0;
        if (headerWaiting_)
            std::memcpy(escaped_, header_, kFrameHeaderSize);
        headerWaiting_ = false;
        doubles_ = static_cast<uint32_t>(fnEscapeDle(read_, static_cast<size_t>(n), escaped_ + prefix) -
                                         static_cast<size_t>(n));
        waitingData_ = escaped_;
        waiting_ = prefix + static_cast<size_t>(n) + doubles_;
    } else {
        waitingData_ = read_;
        waiting_ = static_cast<size_t>(n);
    }
    offset_ = 0;
    return Step::kNext;
}

SocketSender::Step SocketSender::writeWaiting()
{
    WSAOVERLAPPED overlapped = {};
    overlapped.hEvent = event_;
    ResetEvent(event_);
    WSABUF buffer;
    buffer.len = static_cast<ULONG>(waiting_);
    buffer.buf = reinterpret_cast<char *>(const_cast<unsigned char *>(waitingData_ + offset_));
    DWORD written = 0;
    int issued;
    {
        TableLock lock;
        if (!alive())
            return Step::kEnded;
        issued = WSASend(socket_, &buffer, 1, &written, 0, &overlapped, nullptr);
    }
    const bool pending = issued != 0 && WSAGetLastError() == WSA_IO_PENDING;
    if (issued != 0 && !pending) {
        if (alive()) {
            fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_), static_cast<int>(sent_));
            notify(QOR_NOTIFY_SEND_FAILED, sent_);
            sendAbortSignal();
        }
        return Step::kEnded;
    }
    if (pending) {
        // The wait's limit is only the period at which a stop is noticed; a write never times out.
        const DWORD period = e_.nSendTimeout > 0 ? e_.nSendTimeout : 100;
        for (;;) {
            const DWORD w = WaitForSingleObject(event_, period);
            if (w == WAIT_OBJECT_0)
                break;
            if (w == WAIT_TIMEOUT && !stopRequested())
                continue;
            // Stop, abort, release or a failed wait: the write is cancelled and completed before its
            // buffer and event go away.
            CancelIo(reinterpret_cast<HANDLE>(socket_));
            DWORD ignored = 0, flags = 0;
            WSAGetOverlappedResult(socket_, &overlapped, &ignored, TRUE, &flags);
            if (w == WAIT_TIMEOUT)
                return alive() ? Step::kComplete : Step::kEnded;
            if (alive()) {
                fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_), static_cast<int>(sent_));
                notify(QOR_NOTIFY_SEND_FAILED, sent_);
                sendAbortSignal();
            }
            return Step::kEnded;
        }
        DWORD flags = 0;
        if (!WSAGetOverlappedResult(socket_, &overlapped, &written, FALSE, &flags)) {
            if (alive()) {
                fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_), static_cast<int>(sent_));
                notify(QOR_NOTIFY_SEND_FAILED, sent_);
                sendAbortSignal();
            }
            return Step::kEnded;
        }
    }
    // Accounting: payload bytes only, without the header and the escape doubles.
    if (!framed_ || writes_ > 0)
        headerDiscount_ = 0;
    sent_ = sent_ + written - headerDiscount_ - doubles_;
    doubles_ = 0;
    ++writes_;
    waiting_ -= written;
    offset_ = waiting_ == 0 ? 0 : offset_ + written;
    TableLock lock;
    if (!alive())
        return Step::kEnded;
    e_.nSentBytes = sent_;
    e_.nSendWrites = writes_;
    return Step::kNext;
}

void SocketSender::sendAbortSignal()
{
    if (!framed_)
        return;
    TableLock lock;
    if (!alive())
        return;
    // A send that ends before its first chunk went out still shows the peer its frame's header
    // ahead of the abort signal, as when the header had a write of its own.
    if (headerWaiting_) {
        headerWaiting_ = false;
        send(socket_, reinterpret_cast<const char *>(header_), static_cast<int>(kFrameHeaderSize), 0);
    }
    fnSendAbortSignal(socket_);
}

void SocketSender::complete()
{
    const uint16_t status = e_.nSendStatus;
    if (!alive())
        return;
    if (status == QOR_SEND_STOPPED || status == QOR_SEND_ABORTED) {
        fnSetStatus(L"Versand an Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number_), static_cast<int>(sent_));
        notify(QOR_NOTIFY_SEND_FAILED, sent_);
        if (status == QOR_SEND_STOPPED)
            sendAbortSignal();
        return;
    }
    bool success = true;
    if (e_.nComServerMode != 0) {
        success = fnComServerQueryStatus(number_, false) == 0;
        while (success) {
            if (stopRequested()) {
                success = false;
                break;
            }
            const int drained = fnComServerQueryStatus(number_, true);
            if (drained == 0)
                break;
            if (drained != -3) {
                success = false;
                break;
            }
            Sleep(e_.nSendTimeout);
        }
    }
    if (!alive())
        return;
    if (success) {
        fnSetStatus(L"%d Bytes an Nr. %d gesendet!", static_cast<int>(sent_), static_cast<int>(number_));
        notify(QOR_NOTIFY_SEND_DONE, sent_);
    } else {
        fnSetStatus(L"Versand an Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number_), static_cast<int>(sent_));
        notify(QOR_NOTIFY_SEND_FAILED, sent_);
    }
}

void SocketSender::end()
{
    if (event_ != nullptr)
        CloseHandle(event_);
    if (file_ >= 0)
        _close(file_);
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
                notify(QOR_NOTIFY_SEND_FAILED, sent_);
            }
            // The release could not delete a file this worker still held open; it goes now.
            if (temporary_)
                DeleteFileW(path_);
        }
    }
    final_.post();
}

void SocketSender::run()
{
    if (!open()) {
        end();
        return;
    }
    if (e_.nComServerMode != 0)
        fnComServerQueryStatus(number_, false); // its result is not used
    waitForXon();
    if (framed_) {
        if (!fnBuildFrameHeader(header_, fileSize_, e_.nSendDataType)) {
            // A file of 2 GiB or more cannot be announced in the header.
            fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_), 0);
            notify(QOR_NOTIFY_SEND_FAILED, 0);
            end();
            return;
        }
        headerWaiting_ = true;
        headerDiscount_ = kFrameHeaderSize;
        payloadLeft_ = fileSize_;
    }
    for (;;) {
        if (endOfFile_ && waiting_ == 0) {
            complete();
            break;
        }
        if (stopRequested()) {
            complete();
            break;
        }
        if (waiting_ == 0 && fetchChunk() == Step::kEnded)
            break;
        if (waiting_ == 0)
            continue;
        const Step step = writeWaiting();
        if (step == Step::kEnded)
            break;
        if (step == Step::kComplete) {
            complete();
            break;
        }
    }
    end();
}

void fnSocketSendThread(void *block)
{
    SenderParameters parameters;
    fnTakeWorkerParameters(kSendGate, block, &parameters, sizeof parameters);
    SocketSender *sender = new SocketSender(parameters);
    sender->run();
    delete sender;
}

} // namespace

bool fnStartSocketSender(uint16_t number)
{
    const SenderParameters parameters{number, fnConnectionGeneration(number)};
    return fnStartWorker(kSendGate, &senderBlock, &parameters, sizeof parameters, &fnSocketSendThread);
}

} // namespace qortrans
